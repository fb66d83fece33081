// For the usbhid tests with the simulated meter: km90-sim as a child and
// the hidraw provider on its tree.
#pragma once

#include "UsbHidTestSupport.h"

#include "platform/linux/HidrawProvider.h"

#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace usbhidtest {

// The simulator's first line names its tree, under TSan too.
constexpr int SimStartTimeoutMs = 20000;

// Starts km90-sim with Options in a new folder and the provider on its
// tree; the provider stops and the simulator ends when the object goes.
class CSimProvider
{
public:
    explicit CSimProvider(const std::vector<QByteArray> &Options = {})
    {
        std::vector<QByteArray> Arguments = {KM90_SIM_EXECUTABLE, "--exit-with-parent", "--root",
                                             QFile::encodeName(m_Root.path())};
        Arguments.insert(Arguments.end(), Options.begin(), Options.end());
        m_pSim = std::make_unique<CChildProcess>(Arguments, SIGTERM);
        if (!m_Root.isValid() || !m_pSim->IsStarted())
            return;
        m_FirstLine = m_pSim->ReadLine(SimStartTimeoutMs);
        const QByteArray Sys = SettingIn(m_FirstLine, "KM90_SYSFS_ROOT");
        const QByteArray Dev = SettingIn(m_FirstLine, "KM90_DEV_ROOT");
        if (Sys.isEmpty() || Dev.isEmpty())
            return;
        // The provider reads its roots from the environment when it starts.
        qputenv("KM90_SYSFS_ROOT", Sys);
        qputenv("KM90_DEV_ROOT", Dev);
        m_bStarted = km90::platform::StartHidrawProvider();
        qunsetenv("KM90_SYSFS_ROOT");
        qunsetenv("KM90_DEV_ROOT");
    }

    ~CSimProvider()
    {
        if (m_bStarted)
            km90::platform::StopHidrawProvider();
    }

    CSimProvider(const CSimProvider &) = delete;
    CSimProvider &operator=(const CSimProvider &) = delete;

    // Both the simulator and the provider run.
    bool IsStarted() const { return m_bStarted; }
    // What the simulator said first, for a failure message.
    const QByteArray &FirstLine() const { return m_FirstLine; }
    CChildProcess &Sim() { return *m_pSim; }

    // The next line of the simulator's that starts with Prefix; empty when
    // none comes in time.
    QByteArray WaitForLine(const QByteArray &Prefix, int TimeoutMs = PatienceMs)
    {
        for (;;) {
            const QByteArray Line = m_pSim->ReadLine(TimeoutMs);
            if (Line.isEmpty() || Line.startsWith(Prefix))
                return Line;
        }
    }

private:
    // "KEY=value" out of the simulator's first line.
    static QByteArray SettingIn(const QByteArray &Line, const QByteArray &Key)
    {
        const int Start = Line.indexOf(Key + '=');
        if (Start < 0)
            return QByteArray();
        const int Value = Start + Key.size() + 1;
        int End = Value;
        while (End < Line.size() && Line.at(End) != ' ' && Line.at(End) != ')')
            ++End;
        return Line.mid(Value, End - Value);
    }

    QTemporaryDir m_Root;
    std::unique_ptr<CChildProcess> m_pSim;
    QByteArray m_FirstLine;
    bool m_bStarted = false;
};

} // namespace usbhidtest
