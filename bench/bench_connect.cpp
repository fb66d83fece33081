// Connecting: the host time of the window's whole connect routine
// (discovery, the handler attached and reading, the identity, the list of
// 12 settings, the controls filled) against a simulated meter on a virtual
// device that answers at once, beside the round trip of one exchange
// measured in the same run, times the exchanges the routine made.

#include "BenchStats.h"
#include "CBenchMeterWindow.h"
#include "CBenchTargets.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
constexpr int RoundTrips = 200;
constexpr double TargetMs = 10;
constexpr double TargetRatio = 2;
}

static void ConnectRoutine(benchmark::State &State)
{
    CBenchMeterWindow Meter;
    if (!Meter.Connect()) {
        State.SkipWithError("the window did not connect");
        return;
    }
    std::vector<double> ConnectMs;
    std::size_t Exchanges = 0;
    for (auto _ : State) {
        Meter.Handler().m_bConnected = false; // so the tick runs the routine again
        Meter.Device().ClearWritten();
        const Clock::time_point Start = Clock::now();
        const bool bConnected = Meter.Connect();
        const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
        State.SetIterationTime(Seconds);
        if (!bConnected) {
            State.SkipWithError("a connect failed");
            return;
        }
        ConnectMs.push_back(Seconds * 1000);
        Exchanges = Meter.Device().Written().size();
    }

    // One exchange's round trip through the same stack: the identity request.
    std::vector<double> RoundTripMs;
    for (int i = 0; i < RoundTrips; ++i) {
        const Clock::time_point Start = Clock::now();
        if (!Meter.Handler().ReadSystemInfo()) {
            State.SkipWithError("an identity request failed");
            return;
        }
        RoundTripMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - Start).count());
    }
    const double Connect = Median(ConnectMs);
    const double RoundTrip = Median(RoundTripMs);
    const double Sum = RoundTrip * double(Exchanges);
    State.counters["connect_ms"] = Connect;
    State.counters["exchanges"] = double(Exchanges);
    State.counters["round_trip_ms"] = RoundTrip;
    State.counters["ratio"] = Connect / Sum;
    CBenchTargets::Record("3 connect routine", Fixed(Connect, 2) + " ms, " + Fixed(Connect / Sum, 2) + " x " +
                              std::to_string(Exchanges) + " round trips of " + Fixed(RoundTrip, 3) + " ms",
                          "<= 10 ms and <= 2 x the round trips", Connect <= TargetMs && Connect / Sum <= TargetRatio);
}
BENCHMARK(ConnectRoutine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
