// Hot-plug soak: the program's window against km90-sim through the hidraw
// provider, cycle after cycle: connect (the window's whole connect routine),
// live events, a setting change whose exchange the meter is unplugged in
// the middle of, the watchdog asking for a new connection, and the meter
// plugged in again. Every cycle must reconnect with the meter's list as the
// first cycle read it (a reply left over from an earlier cycle would put a
// record at the wrong index or fail the list), the interrupted request must
// end with false within its time-outs, and no thread may be left behind.
// Then km90-sim is ended and started again on the same tree, and the
// window must connect to it once more.
//
// KM90_SOAK_CYCLES sets the number of cycles (default 5, for CI);
// scripts/soak.sh runs 1000 under AddressSanitizer, whose LeakSanitizer
// checks at the end that nothing was lost.

#include "AppProtocol.h"
#include "CSimProcess.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"

#include "platform/linux/HidrawProvider.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <csignal>
#include <memory>
#include <thread>

using Access = MainWindowTestAccess;

namespace {

constexpr int DefaultCycles = 5;
constexpr int StartTimeoutMs = 10000;
constexpr int ReconnectTimeoutMs = 5000;
constexpr int EventTimeoutMs = 3000;
constexpr int PlugLineTimeoutMs = 5000;
// The simulator is stopped (SIGSTOP) while the request is written, and
// then told to unplug before it goes on (SIGUSR1, SIGCONT): it reads the
// unplug first, takes the request, and is gone before its reply goes out.
// So the unplug always falls between the request and its reply.
constexpr int UnplugAfterMs = 50;
constexpr int EventsPerCycle = 2;
// The request's time-outs are 200 ms and 1000 ms; a loose bound above.
constexpr qint64 RequestBoundMs = 3000;
constexpr int MinSanctionTime = 10;
constexpr int SanctionTimeSteps = 21;

int Cycles()
{
    bool bOk = false;
    const int Count = qEnvironmentVariableIntValue("KM90_SOAK_CYCLES", &bOk);
    return bOk && Count > 0 ? Count : DefaultCycles;
}

int ThreadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

long ResidentKb()
{
    QFile Status(QStringLiteral("/proc/self/status"));
    if (!Status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &Line : Status.readAll().split('\n')) {
        if (Line.startsWith("VmRSS:"))
            return Line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

struct Record
{
    QString name;
    quint8 type;
};

QList<Record> RecordsOf(const CAppParameterList &List)
{
    QList<Record> Records;
    for (const CAppParameter &Parameter : List)
        Records.append({Parameter.m_Name, Parameter.m_Type});
    return Records;
}

bool operator==(const Record &A, const Record &B)
{
    return A.name == B.name && A.type == B.type;
}

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void plugCycles();
    void restartOnTheSameTree();

private:
    // Ticks the connect timer until the window is connected (the provider
    // may not have seen the meter come back yet); false on time-out.
    bool Reconnect(MainWindow &Window);

    CSimProcess m_Sim;
};

void TestSoak::initTestCase()
{
    QVERIFY(m_Sim.Start(KM90_SIM_EXECUTABLE, {}, StartTimeoutMs));
    qputenv("KM90_SYSFS_ROOT", QFile::encodeName(m_Sim.SysRoot()));
    qputenv("KM90_DEV_ROOT", QFile::encodeName(m_Sim.DevRoot()));
    QVERIFY(km90::platform::StartHidrawProvider());
}

void TestSoak::cleanupTestCase()
{
    km90::platform::StopHidrawProvider();
}

bool TestSoak::Reconnect(MainWindow &Window)
{
    QElapsedTimer Clock;
    Clock.start();
    for (;;) {
        Access::ConnectTick(Window);
        if (Access::IsConnected(Window))
            return true;
        if (Clock.elapsed() > ReconnectTimeoutMs)
            return false;
        QTest::qWait(20);
    }
}

void TestSoak::plugCycles()
{
    const int Count = Cycles();
    auto pWindow = std::make_unique<MainWindow>();
    MainWindow &Window = *pWindow;
    Access::StopTimers(Window);
    CAppDataHandler &Handler = Access::Handler(Window);
    CAppParameterList &List = Access::Parameters(Window);

    QList<Record> FirstRecords;
    int BaseThreads = 0;
    long SettledKb = 0;
    for (int Cycle = 0; Cycle < Count; ++Cycle) {
        // Connect.
        QVERIFY2(Reconnect(Window), qPrintable(QStringLiteral("cycle %1 did not reconnect").arg(Cycle)));
        QCOMPARE(Handler.m_SystemInfo.GetSwVersion(), quint8(23));
        if (Cycle == 0) {
            FirstRecords = RecordsOf(List);
            QVERIFY(List.size() > PARAM_SANCTION_TIME);
            BaseThreads = ThreadCount();
        } else {
            QCOMPARE(RecordsOf(List), FirstRecords);
            QVERIFY2(ThreadCount() <= BaseThreads,
                     qPrintable(QStringLiteral("cycle %1: %2 threads, %3 after the first connect")
                                    .arg(Cycle).arg(ThreadCount()).arg(BaseThreads)));
        }
        if (Cycle == 10)
            SettledKb = ResidentKb();

        // Live events reach the window.
        int Events = 0;
        QObject Counter;
        connect(&Handler, &CAppDataHandler::sig_AsyncEvent, &Counter, [&Events] { ++Events; });
        QTRY_VERIFY_WITH_TIMEOUT(Events >= EventsPerCycle, EventTimeoutMs);

        // A setting change whose reply the unplug cuts off.
        const int Value = MinSanctionTime + Cycle % SanctionTimeSteps;
        QVERIFY(m_Sim.Signal(SIGSTOP));
        std::thread Unplug([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(UnplugAfterMs));
            m_Sim.Signal(SIGUSR1);
            m_Sim.Signal(SIGCONT);
        });
        QElapsedTimer Clock;
        Clock.start();
        const bool bSet = Handler.SetParameter(List, PARAM_SANCTION_TIME, Value);
        const qint64 Took = Clock.elapsed();
        Unplug.join();
        QVERIFY(!bSet);
        QVERIFY2(Took < RequestBoundMs, qPrintable(QStringLiteral("the request took %1 ms").arg(Took)));
        QVERIFY(!m_Sim.WaitForLine(QStringLiteral("km90-sim: unplugged"), PlugLineTimeoutMs).isEmpty());

        // The watchdog sees no alive tick and asks for a new connection.
        QCoreApplication::processEvents();
        Access::WatchdogTick(Window);
        Access::WatchdogTick(Window);
        QVERIFY(Access::IsReconnectRequested(Window));

        // Plugged in again.
        QVERIFY(m_Sim.Signal(SIGUSR1));
        QVERIFY(!m_Sim.WaitForLine(QStringLiteral("km90-sim: plugged in"), PlugLineTimeoutMs).isEmpty());
    }
    QVERIFY(Reconnect(Window));
    if (SettledKb > 0)
        qInfo("%d cycles; resident memory %ld kB after cycle 10, %ld kB at the end", Count, SettledKb,
              ResidentKb());
    pWindow.reset();
}

// km90-sim ended and started again on the same folder removes its tree and
// lays it out again; the running window connects to the new meter as it
// does after an unplug.
void TestSoak::restartOnTheSameTree()
{
    auto pWindow = std::make_unique<MainWindow>();
    MainWindow &Window = *pWindow;
    Access::StopTimers(Window);
    QVERIFY(Reconnect(Window));

    m_Sim.Stop();
    QCoreApplication::processEvents();
    Access::WatchdogTick(Window);
    Access::WatchdogTick(Window);
    QVERIFY(Access::IsReconnectRequested(Window));

    QVERIFY(m_Sim.Start(KM90_SIM_EXECUTABLE, {}, StartTimeoutMs));
    QVERIFY2(Reconnect(Window), "no connection to the simulator started again");
    QCOMPARE(Access::Handler(Window).m_SystemInfo.GetSwVersion(), quint8(23));
    pWindow.reset();
}

int main(int argc, char *argv[])
{
    QApplication Application(argc, argv);
    TestSoak Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "tst_Soak.moc"
