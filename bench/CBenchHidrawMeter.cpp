/*
 * Brings up km90-sim, points the hidraw provider at its tree through two environment variables,
 * requires the device model to hold exactly one HID interface, then builds the window with its
 * timers stopped and connects it with one tick made by hand. The destructor undoes this in reverse
 * order.
 */
#include "CBenchHidrawMeter.h"

#include "MainWindowTestAccess.h"

#include "platform/DeviceModel.h"
#include "platform/linux/HidrawProvider.h"

#include <QFile>

namespace {
constexpr int SimStartTimeoutMs = 10000;
}

CBenchHidrawMeter::~CBenchHidrawMeter()
{
    m_pWindow.reset();
    // The roots are unset only together with the provider, so they are left set when Start failed
    // before or at the provider's start.
    if (m_bProvider) {
        km90::platform::StopHidrawProvider();
        qunsetenv("KM90_SYSFS_ROOT");
        qunsetenv("KM90_DEV_ROOT");
    }
}

bool CBenchHidrawMeter::Start(const QStringList &SimOptions, QString &Error)
{
    if (!m_Sim.Start(KM90_SIM_PROGRAM, SimOptions, SimStartTimeoutMs)) {
        Error = QStringLiteral("km90-sim did not start");
        return false;
    }
    // These are set before the provider starts, since it looks for interfaces under the roots they
    // name.
    qputenv("KM90_SYSFS_ROOT", QFile::encodeName(m_Sim.SysRoot()));
    qputenv("KM90_DEV_ROOT", QFile::encodeName(m_Sim.DevRoot()));
    m_bProvider = km90::platform::StartHidrawProvider();
    const std::vector<DEVINST> Interfaces = km90::platform::DeviceModel::Instance().GetHidInterfaces(true);
    // Zero interfaces or more than one both fail Start, so the interface kept below is the
    // simulator's meter.
    if (!m_bProvider || Interfaces.size() != 1) {
        Error = QStringLiteral("the hidraw provider did not start or did not find the meter");
        return false;
    }
    m_Interface = Interfaces.front();
    m_pWindow = std::make_unique<MainWindow>();
    // The timers stop before the window is shown, so only ticks made by hand run the connect
    // routine.
    MainWindowTestAccess::StopTimers(*m_pWindow);
    m_pWindow->show();
    MainWindowTestAccess::ConnectTick(*m_pWindow);
    if (!MainWindowTestAccess::IsConnected(*m_pWindow)) {
        Error = QStringLiteral("the window did not connect");
        return false;
    }
    return true;
}

CAppDataHandler &CBenchHidrawMeter::Handler()
{
    return MainWindowTestAccess::Handler(*m_pWindow);
}
