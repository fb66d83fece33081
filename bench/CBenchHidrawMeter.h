// The program's window connected to km90-sim through the hidraw provider,
// as the program runs on Linux: km90-sim a child process (CSimProcess), the
// provider on its tree, the window's connect routine ticked once by hand
// (its timers stopped).
//
// GUI thread only; one at a time (the provider is the process's).
#pragma once

#include "CSimProcess.h"
#include "MainWindow.h"

#include "platform/CfgMgrApi.h"

#include <QStringList>

#include <memory>

class CAppDataHandler;

class CBenchHidrawMeter
{
public:
    CBenchHidrawMeter() = default;
    // The window first (it stops the read thread), then the provider.
    ~CBenchHidrawMeter();

    CBenchHidrawMeter(const CBenchHidrawMeter &) = delete;
    CBenchHidrawMeter &operator=(const CBenchHidrawMeter &) = delete;

    // Starts km90-sim with SimOptions and the provider, and connects the
    // window. False, with the step that failed in Error, when any fails.
    bool Start(const QStringList &SimOptions, QString &Error);

    MainWindow &Window() { return *m_pWindow; }
    CAppDataHandler &Handler();
    CSimProcess &Sim() { return m_Sim; }
    // The meter's HID interface in the device model.
    DEVINST Interface() const { return m_Interface; }

private:
    CSimProcess m_Sim;
    bool m_bProvider = false;
    std::unique_ptr<MainWindow> m_pWindow;
    DEVINST m_Interface = 0;
};
