#pragma once

#include <QThread>

class CUsbHidPipe;

// The read thread of a pipe: runs the pipe's read loop, with no event loop
// of its own. Started and stopped only through CUsbHidPipe.
class CUsbHidPipeReadThread : public QThread
{
    Q_OBJECT

public:
    CUsbHidPipeReadThread() = default;
    ~CUsbHidPipeReadThread() override = default;

    // The pipe whose loop run() executes (not owned). Set by the pipe
    // before every start, while the thread is not running.
    void SetPipe(CUsbHidPipe *pPipe) { m_pPipe = pPipe; }

protected:
    void run() override;

private:
    CUsbHidPipe *m_pPipe = nullptr;
};
