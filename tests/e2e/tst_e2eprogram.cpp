// The real program binary end to end, under a virtual X display, watched
// from outside: what reaches the meter through km90-sim's log, the window
// through the window system. Against km90-sim it connects within two
// connect ticks, a setting changed in its window reaches the meter, after
// an unplug and a replug it connects anew, and closing its window ends it
// with exit code 0; with no meter attached it starts and closes with exit
// code 0 too.

#include "ChildProcess.h"
#include "SimProcess.h"
#include "VirtualDisplay.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int ConnectTickMs = 2000;
constexpr int WatchdogTickMs = 3000;
// Start-up with the sanitizers' run time, then two connect ticks and the
// identity and the settings read.
constexpr int WindowTimeoutMs = 10000;
constexpr int ConnectWithinTwoTicksMs = 2 * ConnectTickMs + 3000;
// A watchdog tick may find the alive event from before the unplug, the
// next asks for the reconnect, the connect tick after it runs it.
constexpr int ReconnectMs = 2 * WatchdogTickMs + ConnectTickMs + 4000;
constexpr int UnpluggedMs = 1000;
constexpr int SimLineTimeoutMs = 5000;
// Ending includes the leak check under AddressSanitizer.
constexpr int ExitTimeoutMs = 15000;

const QString ProgramExecutable = QStringLiteral(KM90_PROGRAM_EXECUTABLE);

} // namespace

class tst_e2eprogram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void againstSimulator();
    void noMeter();

private:
    // Starts the program on the virtual display with the device roots of
    // Environment, and waits for its window.
    bool StartProgram(ChildProcess &Program, const QStringList &Environment, VirtualDisplay::WindowId &Window);
    // Closes the window through the window system and checks the exit.
    void CloseAndCheckExit(ChildProcess &Program, VirtualDisplay::WindowId Window);

    VirtualDisplay m_Display;
};

void tst_e2eprogram::initTestCase()
{
    QVERIFY2(m_Display.Start(), "Xvfb did not start (scripts/install-deps.sh installs it)");
}

bool tst_e2eprogram::StartProgram(ChildProcess &Program, const QStringList &Environment,
                                  VirtualDisplay::WindowId &Window)
{
    const QStringList All = QStringList{QStringLiteral("DISPLAY=") + m_Display.Name(),
                                        QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("WAYLAND_DISPLAY")}
                            + Environment;
    if (!Program.Start(ProgramExecutable, {}, All))
        return false;
    Window = m_Display.WaitForWindow(Program.Pid(), WindowTimeoutMs);
    return Window != 0;
}

void tst_e2eprogram::CloseAndCheckExit(ChildProcess &Program, VirtualDisplay::WindowId Window)
{
    QVERIFY(m_Display.RequestClose(Window));
    QVERIFY2(Program.WaitForExit(ExitTimeoutMs), "the program did not end when its window was closed");
    QVERIFY2(Program.ExitedNormally() && Program.ExitCode() == 0, qPrintable(Program.Describe()));
}

void tst_e2eprogram::againstSimulator()
{
    SimProcess Sim;
    QVERIFY(Sim.Start());
    ChildProcess Program;
    VirtualDisplay::WindowId Window = 0;
    QElapsedTimer SinceStart;
    SinceStart.start();
    QVERIFY(StartProgram(Program, Sim.Environment(), Window));

    // Connected: the identity asked for and the whole settings list read.
    const int Connection = Sim.WaitForConnection(ConnectWithinTwoTicksMs - int(SinceStart.elapsed()));
    QVERIFY2(Connection >= 0, "no connection within two connect ticks");

    // The user picks "Ansi C weighted" by its shortcut; the meter gets the
    // C filter (code 2) and takes it.
    QVERIFY(m_Display.Focus(Window));
    QVERIFY(m_Display.PressAltAnd('c'));
    const int Set = Sim.WaitFor(SimProcess::Exactly(QStringLiteral("km90-sim: got param-set index 1 payload [02]")),
                                SimLineTimeoutMs, Connection);
    QVERIFY2(Set >= 0, "the filter set in the window did not reach the meter");
    QVERIFY(Sim.WaitFor(SimProcess::Exactly(QStringLiteral("km90-sim: sent param-set status 1 payload [02 00]")),
                        SimLineTimeoutMs, Set)
            >= 0);

    // Unplugged for a moment and plugged in again: a new connection.
    QVERIFY(Sim.ToggleAttachment());
    const int Unplugged = Sim.WaitFor(SimProcess::Exactly(QStringLiteral("km90-sim: unplugged")), SimLineTimeoutMs, Set);
    QVERIFY(Unplugged >= 0);
    QTest::qWait(UnpluggedMs);
    QVERIFY(Sim.ToggleAttachment());
    const int Plugged =
        Sim.WaitFor(SimProcess::StartsWith(QStringLiteral("km90-sim: plugged in as ")), SimLineTimeoutMs, Unplugged);
    QVERIFY(Plugged >= 0);
    QVERIFY2(Sim.WaitForConnection(ReconnectMs, Plugged) >= 0, "no new connection after the replug");

    CloseAndCheckExit(Program, Window);
}

// No meter: the device roots name an empty tree. The program runs through
// at least one connect attempt, then its window is closed.
void tst_e2eprogram::noMeter()
{
    QTemporaryDir Root;
    QVERIFY(Root.isValid());
    QVERIFY(QDir(Root.path()).mkpath(QStringLiteral("sys")));
    QVERIFY(QDir(Root.path()).mkpath(QStringLiteral("dev")));
    ChildProcess Program;
    VirtualDisplay::WindowId Window = 0;
    QElapsedTimer SinceStart;
    SinceStart.start();
    QVERIFY(StartProgram(Program,
                         {QStringLiteral("KM90_SYSFS_ROOT=") + Root.filePath(QStringLiteral("sys")),
                          QStringLiteral("KM90_DEV_ROOT=") + Root.filePath(QStringLiteral("dev"))},
                         Window));
    QTest::qWait(qMax(0, ConnectTickMs + ConnectTickMs / 2 - int(SinceStart.elapsed())));
    QVERIFY2(Program.WaitForExit(0) == false, qPrintable(Program.Describe()));
    CloseAndCheckExit(Program, Window);
}

QTEST_GUILESS_MAIN(tst_e2eprogram)
#include "tst_e2eprogram.moc"
