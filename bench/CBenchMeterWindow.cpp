/*
 * Builds the window over the in-process simulated device, which is declared first and so exists
 * before the window. It forwards connect ticks and state queries through MainWindowTestAccess.
 */
#include "CBenchMeterWindow.h"

#include "MainWindowTestAccess.h"

CBenchMeterWindow::CBenchMeterWindow(bool bRealTimers) : m_pWindow(std::make_unique<MainWindow>())
{
    // With the timers stopped, only Connect() runs the connect routine.
    if (!bRealTimers)
        MainWindowTestAccess::StopTimers(*m_pWindow);
    m_pWindow->show();
}

// The window first: it stops the pipe's read thread before the device goes.
CBenchMeterWindow::~CBenchMeterWindow()
{
    m_pWindow.reset();
}

bool CBenchMeterWindow::Connect()
{
    MainWindowTestAccess::ConnectTick(*m_pWindow);
    return IsConnected();
}

bool CBenchMeterWindow::IsConnected() const
{
    return MainWindowTestAccess::IsConnected(*m_pWindow);
}

CAppDataHandler &CBenchMeterWindow::Handler()
{
    return MainWindowTestAccess::Handler(*m_pWindow);
}
