// Idle cost: the program's window, connected to km90-sim through the hidraw
// provider (the first connect tick by hand) and then with its own connect
// and watchdog timers running, while the
// meter sends its normal stream (level and VU bar ten times a second, the
// alive tick, the microphone and diagnostic values each second, a
// diagnostic report every 5 s), for StretchMs. Measured over the stretch:
// the process's CPU time, and apart the GUI thread's and the pipe's read
// thread's; the read thread's wake-ups (the sleeps it goes into, its
// voluntary context switches) against the reports km90-sim logged in that
// time; and the events that reached the handler against those logged.
//
// Both ends of the stretch are taken with km90-sim stopped (SIGSTOP) and the
// window drained: every report logged by then has gone through the read
// thread, which sleeps waiting for the next one, so the counts at the two
// ends match exactly.

#include "BenchStats.h"
#include "BenchThreads.h"
#include "CBenchHidrawMeter.h"
#include "CBenchTargets.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int StretchMs = 20000;
constexpr int SettleMs = 1000;      // the first paints and the connect's echo done
constexpr int DrainMs = 100;        // km90-sim stopped: what it sent goes through
constexpr int DrainAttempts = 10;
constexpr double TargetCorePercent = 0.5;
constexpr double TargetWakeupsPerReport = 1;
const QString SentLine = QStringLiteral("km90-sim: sent ");
const QString SentEvents = QStringLiteral("km90-sim: sent events ");
const QString SentDiagnostic = QStringLiteral("km90-sim: sent diagnostic ");
const CBenchTargets::Target CpuTarget("IdleConnected", "5 idle, " + std::to_string(StretchMs / 1000) + " s",
                                      "<= 0.5 % of a core");
const CBenchTargets::Target WakeupTarget("IdleConnected", "5 idle read-thread wake-ups", "<= 1 per report, none lost");

double Seconds(const timespec &Time)
{
    return double(Time.tv_sec) + double(Time.tv_nsec) / 1e9;
}

double ClockSeconds(clockid_t Clock)
{
    timespec Now{};
    clock_gettime(Clock, &Now);
    return Seconds(Now);
}

QString TaskPath(long Tid)
{
    return QStringLiteral("/proc/self/task/%1").arg(Tid);
}

// A thread's CPU time in seconds: the scheduler's nanoseconds where the
// kernel keeps them, else utime + stime in clock ticks; -1 when gone.
double TaskCpuSeconds(const QString &Task)
{
    QFile SchedStat(Task + QStringLiteral("/schedstat"));
    if (SchedStat.open(QIODevice::ReadOnly))
        return SchedStat.readAll().split(' ').value(0).toDouble() / 1e9;
    QFile Stat(Task + QStringLiteral("/stat"));
    if (!Stat.open(QIODevice::ReadOnly))
        return -1;
    // The fields after the command name, which is in parentheses.
    const QByteArray Text = Stat.readAll();
    const QList<QByteArray> Fields = Text.mid(Text.lastIndexOf(')') + 2).split(' ');
    constexpr int UtimeField = 11; // fields 14 and 15 of the whole line
    return (Fields.value(UtimeField).toDouble() + Fields.value(UtimeField + 1).toDouble())
           / double(sysconf(_SC_CLK_TCK));
}

void RunEventLoop(int Ms)
{
    QEventLoop Loop;
    QTimer::singleShot(Ms, &Loop, &QEventLoop::quit);
    Loop.exec();
}

// What km90-sim logged it sent.
struct Logged
{
    long reports = 0; // every input report: events, diagnostics, replies
    long events = 0;
    long diagnostics = 0;
};

// One end of the stretch.
struct Snapshot
{
    Logged sim;
    long handlerEvents = 0; // as the handler's signals told them
    long handlerDiagnostics = 0;
    long readWakeups = 0;
    long guiWakeups = 0;
    double processCpu = 0;
    double guiCpu = 0;
    double readCpu = 0;
    bool bValid = false;
};

class IdleRun
{
public:
    void Use(CSimProcess &Sim) { m_pSim = &Sim; }

    // Counts what the handler hands on, on the read thread (a direct
    // connection: no queued call of its own, nothing more for the GUI thread).
    void Watch(CAppDataHandler &Handler)
    {
        QObject::connect(&Handler, &CAppDataHandler::sig_AsyncEvent, &Handler,
                         [this](CAppDataHandler *, ev_event_t) { m_Events.fetch_add(1); }, Qt::DirectConnection);
        QObject::connect(&Handler, &CAppDataHandler::sig_AsyncDebug, &Handler,
                         [this](CAppDataHandler *, CAppReplyReport) { m_Diagnostics.fetch_add(1); },
                         Qt::DirectConnection);
    }

    // The sim's log up to now, counted.
    void TakeLog()
    {
        for (const QString &Line : m_pSim->ReadLines()) {
            if (!Line.startsWith(SentLine))
                continue;
            ++m_Logged.reports;
            if (Line.startsWith(SentEvents))
                m_Logged.events += Line.count(QLatin1Char('='));
            else if (Line.startsWith(SentDiagnostic))
                ++m_Logged.diagnostics;
        }
    }

    // km90-sim stopped, everything it logged through the window; then the
    // counts, and km90-sim goes on. The CPU times are taken while it runs
    // (bCpuFirst: before it is stopped, else after it goes on).
    Snapshot Take(const QString &ReadTask, const QString &GuiTask, bool bCpuFirst)
    {
        Snapshot Shot;
        if (bCpuFirst)
            TakeCpu(Shot, ReadTask);
        m_pSim->Signal(SIGSTOP);
        // Drained once nothing more arrives for a while.
        long Seen = -1;
        for (int i = 0; i < DrainAttempts && !Shot.bValid; ++i) {
            RunEventLoop(DrainMs);
            const long Now = m_Events.load() + m_Diagnostics.load();
            Shot.bValid = Now == Seen;
            Seen = Now;
        }
        TakeLog();
        Shot.sim = m_Logged;
        Shot.handlerEvents = m_Events.load();
        Shot.handlerDiagnostics = m_Diagnostics.load();
        Shot.readWakeups = VoluntarySwitches(ReadTask);
        Shot.guiWakeups = VoluntarySwitches(GuiTask);
        m_pSim->Signal(SIGCONT);
        if (!bCpuFirst)
            TakeCpu(Shot, ReadTask);
        return Shot;
    }

private:
    static void TakeCpu(Snapshot &Shot, const QString &ReadTask)
    {
        Shot.processCpu = ClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
        Shot.guiCpu = ClockSeconds(CLOCK_THREAD_CPUTIME_ID);
        Shot.readCpu = TaskCpuSeconds(ReadTask);
    }

    CSimProcess *m_pSim = nullptr;
    Logged m_Logged;
    std::atomic<long> m_Events{0};
    std::atomic<long> m_Diagnostics{0};
};

// Microseconds per report.
std::string PerReport(double Seconds, long Reports)
{
    return Fixed(Reports > 0 ? Seconds * 1e6 / double(Reports) : 0, 0);
}

} // namespace

static void IdleConnected(benchmark::State &State)
{
    const QString GuiTask = TaskPath(long(syscall(SYS_gettid)));
    Snapshot Start;
    Snapshot End;
    QString ReadTask;
    bool bStillConnected = false;
    double WallSeconds = 0;
    {
        IdleRun Run; // outlives the window, whose handler counts into it
        CBenchHidrawMeter Meter;
        Run.Use(Meter.Sim());
        QString Error;
        if (!Meter.Start({QStringLiteral("--log")}, Error)) {
            State.SkipWithError(Error.toStdString().c_str());
            return;
        }
        MainWindow &Window = Meter.Window();
        MainWindowTestAccess::StartTimers(Window); // as the program runs it from here on
        ReadTask = ReadThreadTask();
        if (ReadTask.isEmpty()) {
            State.SkipWithError("the read thread was not found");
            return;
        }
        Run.Watch(Meter.Handler());
        RunEventLoop(SettleMs);
        Start = Run.Take(ReadTask, GuiTask, false);
        QElapsedTimer Wall;
        Wall.start();
        for (auto _ : State) {
            RunEventLoop(StretchMs);
            State.SetIterationTime(StretchMs / 1000.0);
        }
        WallSeconds = double(Wall.nsecsElapsed()) / 1e9;
        End = Run.Take(ReadTask, GuiTask, true);
        // A reconnect would have started another read thread.
        bStillConnected = MainWindowTestAccess::IsConnected(Window) && ReadThreadTask() == ReadTask;
    }
    if (!bStillConnected) {
        State.SkipWithError("the window lost the meter or reconnected within the stretch");
        return;
    }
    if (!Start.bValid || !End.bValid) {
        State.SkipWithError("the counts did not settle with km90-sim stopped");
        return;
    }

    const long Reports = End.sim.reports - Start.sim.reports;
    const long Wakeups = End.readWakeups - Start.readWakeups;
    // Events and diagnostic reports that km90-sim sent and the handler never
    // handed on.
    const long EventsLost = (End.sim.events - Start.sim.events) - (End.handlerEvents - Start.handlerEvents)
                            + (End.sim.diagnostics - Start.sim.diagnostics)
                            - (End.handlerDiagnostics - Start.handlerDiagnostics);
    const double Cpu = End.processCpu - Start.processCpu;
    const double GuiCpu = End.guiCpu - Start.guiCpu;
    const double ReadCpu = End.readCpu - Start.readCpu;
    const double CorePercent = 100.0 * Cpu / WallSeconds;
    const double WakeupsPerReport = Reports > 0 ? double(Wakeups) / double(Reports) : 0;
    State.counters["cpu_percent_of_core"] = CorePercent;
    State.counters["gui_percent_of_core"] = 100.0 * GuiCpu / WallSeconds;
    State.counters["read_percent_of_core"] = 100.0 * ReadCpu / WallSeconds;
    State.counters["us_per_report"] = Reports > 0 ? Cpu * 1e6 / double(Reports) : 0;
    State.counters["gui_us_per_report"] = Reports > 0 ? GuiCpu * 1e6 / double(Reports) : 0;
    State.counters["reports"] = double(Reports);
    State.counters["read_wakeups"] = double(Wakeups);
    State.counters["gui_wakeups"] = double(End.guiWakeups - Start.guiWakeups);
    State.counters["events_lost"] = double(EventsLost);

    const std::string Platform = QGuiApplication::platformName().toStdString() + ": ";
    CpuTarget.Record(Platform + Fixed(CorePercent, 3) + " % of a core (" + PerReport(Cpu, Reports) +
                         " us/report: GUI " + PerReport(GuiCpu, Reports) + ", read thread " +
                         PerReport(ReadCpu, Reports) + ", others " + PerReport(Cpu - GuiCpu - ReadCpu, Reports) + ")",
                     CorePercent <= TargetCorePercent);
    WakeupTarget.Record(Platform + std::to_string(Wakeups) + " for " + std::to_string(Reports) + " reports (" +
                            Fixed(WakeupsPerReport, 2) + " each), " + std::to_string(EventsLost) + " events lost",
                        Reports > 0 && WakeupsPerReport <= TargetWakeupsPerReport && EventsLost == 0);
}
BENCHMARK(IdleConnected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
