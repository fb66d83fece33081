// Memory: the peak resident memory of the connected window, fed events for
// a while, beside that of an empty QMainWindow of the same size, each in a
// process of its own (this program started again as a probe).

#include "BenchMemoryProbe.h"
#include "BenchStats.h"
#include "CBenchMeterWindow.h"
#include "CBenchTargets.h"

#include "AppProtocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int ProbeRunMs = 2000;
constexpr int EventReportsPerMs = 1; // the meter's most: one report per millisecond
// The program's window without -debug: the form's 638 x 814 less the
// diagnostic group's 100 pixels.
constexpr int WindowWidth = 638;
constexpr int WindowHeight = 714;
constexpr double TargetRatio = 1.3;

long PeakRssKb()
{
    QFile Status(QStringLiteral("/proc/self/status"));
    if (!Status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &Line : Status.readAll().split('\n')) {
        if (Line.startsWith("VmHWM:"))
            return Line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

void RunFor(int Ms, const std::function<void()> &Each)
{
    QElapsedTimer Clock;
    Clock.start();
    while (Clock.elapsed() < Ms) {
        if (Each)
            Each();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
}

// This program again as a probe; its peak in kB, or -1.
long ProbePeakKb(const char *pMode)
{
    int Output[2];
    if (::pipe2(Output, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Output[1], STDOUT_FILENO);
    std::string Mode = std::string("--memory-probe=") + pMode;
    char Self[] = "/proc/self/exe";
    char *Argv[] = {Self, Mode.data(), nullptr};
    pid_t Pid = -1;
    const int Result = posix_spawn(&Pid, Self, &Actions, nullptr, Argv, environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Output[1]);
    std::string Text;
    char Buffer[256];
    ssize_t Got = 0;
    while (Result == 0 && (Got = ::read(Output[0], Buffer, sizeof Buffer)) > 0)
        Text.append(Buffer, std::size_t(Got));
    ::close(Output[0]);
    int Status = 0;
    if (Result != 0 || ::waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        return -1;
    const std::size_t At = Text.find("peak_rss_kb ");
    return At == std::string::npos ? -1 : std::stol(Text.substr(At + std::strlen("peak_rss_kb ")));
}

} // namespace

int RunMemoryProbe(const char *pMode)
{
    if (std::strcmp(pMode, "empty") == 0) {
        QMainWindow Window;
        Window.resize(WindowWidth, WindowHeight);
        Window.show();
        RunFor(ProbeRunMs, nullptr);
    } else if (std::strcmp(pMode, "connected") == 0) {
        CBenchMeterWindow Meter;
        if (!Meter.Connect())
            return 1;
        int Level = 0;
        RunFor(ProbeRunMs, [&] {
            for (int i = 0; i < EventReportsPerMs; ++i) {
                Level = (Level + 7) % 700;
                Meter.Device().InjectEvents({{EV_SPL_VALUE, quint16(500 + Level)}, {EV_SPL_VUBAR, quint16(500 + Level)}});
            }
        });
    } else {
        return 2;
    }
    std::printf("peak_rss_kb %ld\n", PeakRssKb());
    std::fflush(stdout);
    return 0;
}

static void PeakMemory(benchmark::State &State)
{
    long Empty = -1;
    long Connected = -1;
    for (auto _ : State) {
        Empty = ProbePeakKb("empty");
        Connected = ProbePeakKb("connected");
    }
    if (Empty <= 0 || Connected <= 0) {
        State.SkipWithError("a probe failed");
        return;
    }
    const double Ratio = double(Connected) / double(Empty);
    State.counters["empty_kb"] = double(Empty);
    State.counters["connected_kb"] = double(Connected);
    State.counters["ratio"] = Ratio;
    CBenchTargets::Record("6 peak memory", std::to_string(Connected / 1024) + " MiB connected, " +
                              std::to_string(Empty / 1024) + " MiB empty window, " + Fixed(Ratio, 2) + " x",
                          "<= 1.3 x", Ratio <= TargetRatio);
}
BENCHMARK(PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
