/*
 * Starts km90-sim, exports its two roots and starts the hidraw provider on them. A failure is kept
 * as a message in m_pError instead of being thrown, and the later steps are skipped.
 */
#include "CBenchSimMeter.h"

#include "platform/linux/HidrawProvider.h"

#include <QFile>
#include <QtGlobal>

namespace {
constexpr int StartTimeoutMs = 10000;
}

CBenchSimMeter::CBenchSimMeter(const QStringList &Options)
{
    if (!m_Sim.Start(KM90_SIM_PROGRAM, Options, StartTimeoutMs)) {
        m_pError = "km90-sim did not start";
        return;
    }
    qputenv("KM90_SYSFS_ROOT", QFile::encodeName(m_Sim.SysRoot()));
    qputenv("KM90_DEV_ROOT", QFile::encodeName(m_Sim.DevRoot()));
    m_bProviderStarted = km90::platform::StartHidrawProvider();
    if (!m_bProviderStarted)
        m_pError = "the hidraw provider did not start";
}

CBenchSimMeter::~CBenchSimMeter()
{
    if (m_bProviderStarted)
        km90::platform::StopHidrawProvider();
    // The roots are unset whether or not the provider started, even when km90-sim never started
    // and they were never set.
    qunsetenv("KM90_SYSFS_ROOT");
    qunsetenv("KM90_DEV_ROOT");
}
