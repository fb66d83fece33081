// The program's window connected to a simulated KM-90 on an in-process
// virtual HID device (tests/app/SimMeterDevice.h): the whole stack from the
// window's connect routine down to the virtual interface, with a meter that
// answers every request at once and sends no event by itself.
//
// GUI thread only; one at a time (the virtual device tree is the process's).
#pragma once

#include "CAppDataHandler.h"
#include "MainWindow.h"
#include "SimMeterDevice.h"

#include <memory>

class CBenchMeterWindow
{
public:
    // bRealTimers: the window's connect and watchdog timers run as in the
    // program; otherwise they are stopped and Connect() ticks by hand.
    explicit CBenchMeterWindow(bool bRealTimers = false);
    ~CBenchMeterWindow();

    CBenchMeterWindow(const CBenchMeterWindow &) = delete;
    CBenchMeterWindow &operator=(const CBenchMeterWindow &) = delete;

    // One connect tick: the window's whole connect routine. Returns whether
    // the window is connected afterwards.
    bool Connect();
    bool IsConnected() const;

    MainWindow &Window() { return *m_pWindow; }
    SimMeterDevice &Device() { return m_Device; }
    CAppDataHandler &Handler();

private:
    SimMeterDevice m_Device;
    std::unique_ptr<MainWindow> m_pWindow;
};
