// Connecting: the host time of the window's whole connect routine
// (discovery, the handler attached and reading, the identity, the list of
// settings, the controls filled) beside the same exchanges made straight
// through the window's handler, without the window's work: the identity
// request and the list read, as the routine makes them. The two alternate
// in rounds, each round one of each, so that a change of the machine's load
// falls on both; the figure is the median of the rounds' ratios.
//
// ConnectRoutine runs against a simulated meter on an in-process virtual
// device that answers at once; ConnectRoutineHidraw against km90-sim through
// the hidraw provider, the program's own path, where km90-sim's log counts
// the requests that arrived at the meter's end.

#include "BenchStats.h"
#include "CBenchMeterWindow.h"
#include "CBenchHidrawMeter.h"
#include "CBenchTargets.h"
#include "MainWindowTestAccess.h"

#include "CAppParameterList.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RoundCount = 100;
constexpr double TargetMs = 10;
constexpr double TargetRatio = 2;
const QString RequestLine = QStringLiteral("km90-sim: got ");
const std::string ConnectWanted = "<= 10 ms and <= 2 x the exchanges";
const CBenchTargets::Target VirtualTarget("ConnectRoutine", "3 connect routine, virtual device", ConnectWanted);
const CBenchTargets::Target HidrawTarget("ConnectRoutineHidraw", "3 connect routine, hidraw, km90-sim", ConnectWanted);

double MsSince(Clock::time_point Start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
}

struct Rounds
{
    std::vector<double> connectMs;
    std::vector<double> baselineMs;
    std::vector<double> ratios;
    long exchanges = 0; // requests the window's side made, in all
    bool bFailed = false;
};

// One connect routine: a connect tick while not connected.
bool ConnectOnce(MainWindow &Window)
{
    MainWindowTestAccess::Handler(Window).m_bConnected = false;
    MainWindowTestAccess::ConnectTick(Window);
    return MainWindowTestAccess::IsConnected(Window);
}

// The routine's exchanges through the attached handler, nothing else.
bool ExchangesOnce(MainWindow &Window, CAppParameterList &List)
{
    CAppDataHandler &Handler = MainWindowTestAccess::Handler(Window);
    return Handler.ReadSystemInfo() && Handler.ReadParameterList(List);
}

// A round per benchmark iteration: the routine and the exchanges alone, the
// one first in even rounds and the other in odd ones; AfterRound, untimed,
// after each.
Rounds RunRounds(benchmark::State &State, MainWindow &Window, const std::function<void()> &AfterRound = nullptr)
{
    Rounds Result;
    CAppParameterList List;
    for (auto _ : State) {
        double Connect = 0;
        double Baseline = 0;
        const auto Routine = [&] {
            const Clock::time_point Start = Clock::now();
            const bool bOk = ConnectOnce(Window);
            Connect = MsSince(Start);
            return bOk;
        };
        const auto Alone = [&] {
            const Clock::time_point Start = Clock::now();
            const bool bOk = ExchangesOnce(Window, List);
            Baseline = MsSince(Start);
            return bOk;
        };
        const bool bRoutineFirst = Result.ratios.size() % 2 == 0;
        const bool bOk = bRoutineFirst ? (Routine() && Alone()) : (Alone() && Routine());
        if (AfterRound)
            AfterRound();
        if (!bOk) {
            Result.bFailed = true;
            State.SkipWithError("a connect or an exchange failed");
            return Result;
        }
        State.SetIterationTime(Connect / 1000);
        Result.connectMs.push_back(Connect);
        Result.baselineMs.push_back(Baseline);
        Result.ratios.push_back(Connect / Baseline);
        // Each: the identity, every record of the list and its end.
        Result.exchanges += 2 * (1 + MainWindowTestAccess::Parameters(Window).size() + 1);
    }
    return Result;
}

void Report(benchmark::State &State, Rounds &Result, const CBenchTargets::Target &Target, const std::string &Extra,
            bool bCountsAgree)
{
    if (Result.bFailed || Result.ratios.empty())
        return;
    const double Connect = Median(Result.connectMs);
    const double Baseline = Median(Result.baselineMs);
    const double Ratio = Median(Result.ratios);
    const long PerRoutine = Result.exchanges / long(2 * Result.ratios.size());
    State.counters["connect_ms"] = Connect;
    State.counters["exchanges_alone_ms"] = Baseline;
    State.counters["ratio"] = Ratio;
    State.counters["exchanges"] = double(PerRoutine);
    Target.Record(Fixed(Connect, 2) + " ms, " + Fixed(Ratio, 2) + " x its " + std::to_string(PerRoutine) +
                      " exchanges alone (" + Fixed(Baseline, 2) + " ms)" + Extra,
                  Connect <= TargetMs && Ratio <= TargetRatio && bCountsAgree);
}

} // namespace

static void ConnectRoutine(benchmark::State &State)
{
    CBenchMeterWindow Meter;
    if (!Meter.Connect()) {
        State.SkipWithError("the window did not connect");
        return;
    }
    Meter.Device().ClearWritten();
    Rounds Result = RunRounds(State, Meter.Window());
    // The requests the virtual meter took against those the window made.
    const long Taken = long(Meter.Device().Written().size());
    Report(State, Result, VirtualTarget,
           Taken == Result.exchanges ? std::string() : ", " + std::to_string(Taken) + " requests arrived",
           Taken == Result.exchanges);
}
BENCHMARK(ConnectRoutine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(RoundCount);

static void ConnectRoutineHidraw(benchmark::State &State)
{
    CBenchHidrawMeter Meter;
    QString Error;
    if (!Meter.Start({QStringLiteral("--log")}, Error)) {
        State.SkipWithError(Error.toStdString().c_str());
        return;
    }
    CSimProcess &Sim = Meter.Sim();
    Sim.ReadLines(); // the first connect's requests
    // km90-sim waits while its log is full: read on after each round.
    long Arrived = 0;
    const auto CountRequests = [&] {
        for (const QString &Line : Sim.ReadLines())
            Arrived += Line.startsWith(RequestLine) ? 1 : 0;
    };
    Rounds Result = RunRounds(State, Meter.Window(), CountRequests);
    CountRequests();
    Report(State, Result, HidrawTarget,
           Arrived == Result.exchanges ? std::string() : ", " + std::to_string(Arrived) + " requests arrived",
           Arrived == Result.exchanges);
}
BENCHMARK(ConnectRoutineHidraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(RoundCount);
