// The program's run (RunProgram, all that main does) in this process, over
// the hidraw provider, ended through its event loop: it returns the loop's
// exit code, and once it has returned no thread that it started runs any
// more, the provider's own included. With no meter, and connected to
// km90-sim so that the meter's channel threads ran too.

#include "ProgramEntry.h"
#include "SimProcess.h"

#include "platform/linux/HidrawProvider.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

constexpr int PollMs = 50;
// Two connect ticks and the identity and settings read, with the
// sanitizers' run time.
constexpr int ConnectTimeoutMs = 15000;
// A joined thread leaves /proc/self/task a moment after the join.
constexpr int ThreadGoneMs = 2000;

int ThreadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

bool WaitForThreadCount(int Expected, int TimeoutMs)
{
    QDeadlineTimer Deadline(TimeoutMs);
    while (ThreadCount() != Expected && !Deadline.hasExpired())
        QTest::qSleep(10);
    return ThreadCount() == Expected;
}

// How the run's event loop is ended: polled from the start of the loop, it
// ends with ExitCode once Ready says so, or at the deadline with
// bTimedOut set. The threads are counted at the last poll.
struct RunPlan
{
    std::function<bool()> Ready;
    int ExitCode = 0;
    bool bTimedOut = false;
    int ThreadsRunning = 0;
};

RunPlan *g_pPlan = nullptr;

// Runs in the constructor of every application object of this process,
// hence of the one the program's run makes.
void PlanTheRun()
{
    RunPlan *const pPlan = g_pPlan;
    if (pPlan == nullptr)
        return;
    auto *const pPoll = new QTimer(QCoreApplication::instance());
    const QDeadlineTimer Deadline(ConnectTimeoutMs);
    QObject::connect(pPoll, &QTimer::timeout, pPoll, [pPlan, Deadline] {
        pPlan->bTimedOut = Deadline.hasExpired();
        if (pPlan->Ready() || pPlan->bTimedOut) {
            pPlan->ThreadsRunning = ThreadCount();
            QCoreApplication::exit(pPlan->ExitCode);
        }
    });
    pPoll->start(PollMs);
}

} // namespace

class tst_e2eentry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void threadsEndWithTheRun_data();
    void threadsEndWithTheRun();
};

void tst_e2eentry::initTestCase()
{
    qAddPreRoutine(PlanTheRun);
}

void tst_e2eentry::cleanup()
{
    g_pPlan = nullptr;
    qunsetenv("KM90_SYSFS_ROOT");
    qunsetenv("KM90_DEV_ROOT");
    // Leaves the next row a provider to start, whatever this one left.
    km90::platform::StopHidrawProvider();
}

void tst_e2eentry::threadsEndWithTheRun_data()
{
    QTest::addColumn<bool>("bMeter");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("no meter") << false << 3;
    QTest::newRow("connected to km90-sim") << true << 0;
}

void tst_e2eentry::threadsEndWithTheRun()
{
    QFETCH(bool, bMeter);
    QFETCH(int, exitCode);

    QTemporaryDir EmptyTree;
    SimProcess Sim;
    RunPlan Plan;
    Plan.ExitCode = exitCode;
    if (bMeter) {
        QVERIFY(Sim.Start());
        qputenv("KM90_SYSFS_ROOT", Sim.SysRoot().toLocal8Bit());
        qputenv("KM90_DEV_ROOT", Sim.DevRoot().toLocal8Bit());
        Plan.Ready = [&Sim] {
            Sim.Collect();
            return Sim.FindConnection() >= 0;
        };
    } else {
        QVERIFY(EmptyTree.isValid());
        QVERIFY(QDir(EmptyTree.path()).mkpath(QStringLiteral("sys")));
        QVERIFY(QDir(EmptyTree.path()).mkpath(QStringLiteral("dev")));
        qputenv("KM90_SYSFS_ROOT", EmptyTree.filePath(QStringLiteral("sys")).toLocal8Bit());
        qputenv("KM90_DEV_ROOT", EmptyTree.filePath(QStringLiteral("dev")).toLocal8Bit());
        Plan.Ready = [] { return true; };
    }
    g_pPlan = &Plan;

    const int ThreadsBefore = ThreadCount();
    char Name[] = "km90";
    char *Argv[] = {Name, nullptr};
    int Argc = 1;
    const int Result = RunProgram(Argc, Argv);

    QVERIFY2(!Plan.bTimedOut, "the program did not connect to km90-sim");
    QCOMPARE(Result, exitCode);
    // The provider's thread at least ran while the loop did.
    QVERIFY(Plan.ThreadsRunning > ThreadsBefore);
    QVERIFY2(WaitForThreadCount(ThreadsBefore, ThreadGoneMs),
             qPrintable(QStringLiteral("%1 threads before the run, %2 after it")
                            .arg(ThreadsBefore)
                            .arg(ThreadCount())));
}

QTEST_APPLESS_MAIN(tst_e2eentry)
#include "tst_e2eentry.moc"
