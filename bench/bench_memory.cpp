// Memory: the peak resident memory of the program's window connected to
// km90-sim through the hidraw provider, receiving the meter's events for a
// while, beside that of an empty QMainWindow of the same size and beside
// that of the empty window drawing one line of text, each in a process of
// its own (this program started again as a probe). Each ratio has the
// target; the program's window never connected is measured as well.

#include "BenchMemoryProbe.h"
#include "BenchStats.h"
#include "CBenchHidrawMeter.h"
#include "CBenchTargets.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QStatusBar>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int ProbeRunMs = 2000;
// Long enough for the window's paint caches to fill with the meter's levels.
constexpr int ConnectedRunMs = 6000;
// The program's window without -debug: the form's 638 x 814 less the
// diagnostic group's 100 pixels.
constexpr int WindowWidth = 638;
constexpr int WindowHeight = 714;
constexpr double TargetRatio = 1.3;
const CBenchTargets::Target EmptyTarget("PeakMemory", "6 peak memory, beside an empty window", "<= 1.3 x");
const CBenchTargets::Target TextTarget("PeakMemory", "6 peak memory, beside one line of text", "<= 1.3 x");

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
    } else if (std::strcmp(pMode, "text") == 0) {
        // The empty window with one line of text on its status bar: what
        // showing any text at all costs (fontconfig, FreeType, the font).
        QMainWindow Window;
        Window.resize(WindowWidth, WindowHeight);
        Window.statusBar()->showMessage(QStringLiteral("Could not connect to KM-90."));
        Window.show();
        RunFor(ProbeRunMs, nullptr);
    } else if (std::strcmp(pMode, "window") == 0) {
        // The program's window alone, never connected: what the form costs.
        MainWindow Window;
        MainWindowTestAccess::StopTimers(Window);
        Window.show();
        RunFor(ProbeRunMs, nullptr);
    } else if (std::strcmp(pMode, "connected") == 0) {
        // The program as it runs: its window over the hidraw provider,
        // against km90-sim in a process of its own.
        CBenchHidrawMeter Meter;
        QString Error;
        if (!Meter.Start({}, Error))
            return 1;
        RunFor(ConnectedRunMs, nullptr);
        std::printf("peak_rss_kb %ld\n", PeakRssKb());
        std::fflush(stdout);
        return 0;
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
    long Window = -1;
    long Text = -1;
    for (auto _ : State) {
        Empty = ProbePeakKb("empty");
        Text = ProbePeakKb("text");
        Window = ProbePeakKb("window");
        Connected = ProbePeakKb("connected");
    }
    if (Empty <= 0 || Text <= 0 || Window <= 0 || Connected <= 0) {
        State.SkipWithError("a probe failed");
        return;
    }
    const double Ratio = double(Connected) / double(Empty);
    const double TextRatio = double(Connected) / double(Text);
    State.counters["empty_kb"] = double(Empty);
    State.counters["text_kb"] = double(Text);
    State.counters["window_kb"] = double(Window);
    State.counters["connected_kb"] = double(Connected);
    State.counters["ratio"] = Ratio;
    State.counters["text_ratio"] = TextRatio;
    const std::string Figure = Fixed(Connected / 1024.0, 1) + " MiB connected (window alone " +
                               Fixed(Window / 1024.0, 1) + ") against ";
    EmptyTarget.Record(Figure + Fixed(Empty / 1024.0, 1) + " MiB: " + Fixed(Ratio, 2) + " x", Ratio <= TargetRatio);
    TextTarget.Record(Figure + Fixed(Text / 1024.0, 1) + " MiB: " + Fixed(TextRatio, 2) + " x",
                      TextRatio <= TargetRatio);
}
BENCHMARK(PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
