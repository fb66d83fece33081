// Idle cost: the window connected to a meter that sends nothing but its
// alive tick once a second, with the window's own connect and watchdog
// timers running as in the program, for 10 seconds: the process's CPU time
// and the read thread's wake-ups (its voluntary context switches: each
// sleep it goes into again after waking), beside the reports it was sent;
// then a silent stretch with no report at all, shorter than the watchdog
// allows, in which the read thread must not wake once.

#include "BenchStats.h"
#include "CBenchMeterWindow.h"
#include "CBenchTargets.h"

#include "AppProtocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

constexpr int IdleMs = 10000;
constexpr int SilentMs = 2500; // below two watchdog ticks: the connection stands
constexpr int AlivePeriodMs = 1000;
constexpr int ConnectWaitMs = 10000;
constexpr double TargetCorePercent = 0.5;
// Qt names a QThread after its class, cut to the kernel's 15 characters.
const QByteArray ReadThreadName = "CUsbHidPipeRead";

// The CPU time of every thread of the process.
double ProcessCpuSeconds()
{
    return double(std::clock()) / CLOCKS_PER_SEC;
}

// The read thread's task folder in /proc; empty when there is none.
QString ReadThreadTask()
{
    const QDir Tasks(QStringLiteral("/proc/self/task"));
    for (const QString &Tid : Tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile Comm(Tasks.filePath(Tid + QStringLiteral("/comm")));
        if (Comm.open(QIODevice::ReadOnly) && Comm.readAll().trimmed() == ReadThreadName)
            return Tasks.filePath(Tid);
    }
    return QString();
}

long VoluntarySwitches(const QString &Task)
{
    QFile Status(Task + QStringLiteral("/status"));
    if (!Status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &Line : Status.readAll().split('\n')) {
        if (Line.startsWith("voluntary_ctxt_switches:"))
            return Line.mid(Line.indexOf(':') + 1).trimmed().toLong();
    }
    return -1;
}

} // namespace

static void IdleConnected(benchmark::State &State)
{
    CBenchMeterWindow Meter(true);
    const QDeadlineTimer Deadline(ConnectWaitMs);
    while (!Meter.IsConnected() && !Deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const QString Task = ReadThreadTask();
    if (!Meter.IsConnected() || Task.isEmpty()) {
        State.SkipWithError("the window did not connect, or its read thread was not found");
        return;
    }

    // The meter's alive tick, once a second.
    std::mutex Mutex;
    std::condition_variable Stop;
    bool bStop = false;
    std::atomic<long> Sent{0};
    std::thread Alive([&] {
        std::unique_lock<std::mutex> Lock(Mutex);
        do {
            Meter.Device().InjectEvents({{EV_SYS_ALIVE, 0}});
            ++Sent;
        } while (!Stop.wait_for(Lock, std::chrono::milliseconds(AlivePeriodMs), [&] { return bStop; }));
    });

    double Cpu = 0;
    long Wakeups = 0;
    long Reports = 0;
    for (auto _ : State) {
        const long SentBefore = Sent.load();
        const long SwitchesBefore = VoluntarySwitches(Task);
        const double CpuBefore = ProcessCpuSeconds();
        QEventLoop Loop;
        QTimer::singleShot(IdleMs, &Loop, &QEventLoop::quit);
        Loop.exec();
        Cpu = ProcessCpuSeconds() - CpuBefore;
        Wakeups = VoluntarySwitches(Task) - SwitchesBefore;
        Reports = Sent.load() - SentBefore;
        State.SetIterationTime(IdleMs / 1000.0);
    }
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        bStop = true;
    }
    Stop.notify_all();
    Alive.join();

    const long SilentBefore = VoluntarySwitches(Task);
    QEventLoop Silent;
    QTimer::singleShot(SilentMs, &Silent, &QEventLoop::quit);
    Silent.exec();
    const long SilentWakeups = VoluntarySwitches(Task) - SilentBefore;

    const double CorePercent = 100.0 * Cpu / (IdleMs / 1000.0);
    State.counters["cpu_percent_of_core"] = CorePercent;
    State.counters["read_thread_wakeups"] = double(Wakeups);
    State.counters["reports"] = double(Reports);
    State.counters["silent_wakeups"] = double(SilentWakeups);
    State.counters["still_connected"] = Meter.IsConnected() ? 1 : 0;
    CBenchTargets::Record("5 idle, 10 s connected", Fixed(CorePercent, 3) + " % of a core, " + std::to_string(Wakeups) +
                              " wake-ups for " + std::to_string(Reports) + " reports, " +
                              std::to_string(SilentWakeups) + " in 2.5 s without",
                          "<= 0.5 %, no wake-up without a report",
                          CorePercent <= TargetCorePercent && SilentWakeups == 0 && Meter.IsConnected());
}
BENCHMARK(IdleConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
