// km90-sim as the program's meter: started as a child process (CSimProcess)
// and its tree handed to the hidraw provider, which runs while the object
// lives. GUI thread; one at a time (the provider is the process's).
#pragma once

#include "CSimProcess.h"

#include <QStringList>

class CBenchSimMeter
{
public:
    // Starts km90-sim with Options, then the provider on its tree.
    explicit CBenchSimMeter(const QStringList &Options = {});
    // Stops the provider and forgets the tree's roots; km90-sim ends with
    // the CSimProcess.
    ~CBenchSimMeter();

    CBenchSimMeter(const CBenchSimMeter &) = delete;
    CBenchSimMeter &operator=(const CBenchSimMeter &) = delete;

    // Null when both run, else what did not start.
    const char *Error() const { return m_pError; }
    CSimProcess &Process() { return m_Sim; }

private:
    CSimProcess m_Sim;
    const char *m_pError = nullptr;
    bool m_bProviderStarted = false;
};
