// Input throughput: event reports injected into the virtual meter's
// interface, through the pipe's read thread, HandleData, the queued signal
// and slot_pAsyncEvent into the window's readout and VU bar. Every report
// sent and every event that reached the window is counted; a report is
// received once both of its events went through the window's slot.
//
// InputThroughput keeps at most InFlightReports unprocessed (fewer than the
// pipe's 200 input buffers, so flow control, not the buffer, bounds it) and
// measures the rate the whole path sustains. InputPaced sends at the
// target's 20,000 reports per second for one second, with no flow control,
// and counts what is lost and how long the window took to catch up.

#include "CBenchMeterWindow.h"
#include "CBenchTargets.h"
#include "MainWindowTestAccess.h"

#include "AppProtocol.h"
#include "ev_event_t.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLCDNumber>
#include <QObject>
#include <QProgressBar>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long ReportsPerIteration = 20000;
constexpr long EventsPerReport = 2; // readout and VU bar, as the meter's level reports
constexpr long InFlightReports = 150;
constexpr double TargetReportsPerSecond = 20000;
constexpr int WakeIntervalMs = 20;
constexpr int CatchUpTimeoutMs = 5000;
constexpr std::size_t ReportBytes = 65;
constexpr long PreparedReports = 1400; // two ramps of the level

// Counts paint events of the readout and the VU bar.
class PaintCounter : public QObject
{
public:
    long Count() const { return m_Count; }

protected:
    bool eventFilter(QObject *, QEvent *pEvent) override
    {
        if (pEvent->type() == QEvent::Paint)
            ++m_Count;
        return false;
    }

private:
    long m_Count = 0;
};

std::vector<std::uint8_t> LevelReport(std::uint16_t Sequence)
{
    std::vector<std::uint8_t> Report(ReportBytes, 0);
    Report[1] = CMD_ASYNC_EVENT;
    Report[3] = 2 * sizeof(ev_event_t);
    // A level that changes with every report, as the meter's does: the
    // readout and the bar change each time, the colour when the level
    // crosses the threshold (85 dB here), twice on each ramp.
    const int Tenths = 500 + Sequence % 700;
    const std::uint16_t Level = std::uint16_t(Tenths | (Tenths >= 850 ? 0x8000 : 0));
    const std::uint16_t Vu = std::uint16_t(Tenths);
    const std::uint8_t Events[] = {EV_SPL_VALUE, std::uint8_t(Level), std::uint8_t(Level >> 8),
                                   EV_SPL_VUBAR, std::uint8_t(Vu), std::uint8_t(Vu >> 8)};
    std::copy(std::begin(Events), std::end(Events), Report.begin() + 4);
    return Report;
}

struct Run
{
    long sent = 0;
    long receivedEvents = 0;
    double seconds = 0;
    double catchUpSeconds = 0; // after the last report was sent
    long paints = 0;

    // Reports sent whose events never reached the window.
    double Lost() const { return double(sent) - double(receivedEvents) / EventsPerReport; }

    // Sums one iteration into a total; the catch-up is the longest one.
    void Add(const Run &One)
    {
        sent += One.sent;
        receivedEvents += One.receivedEvents;
        seconds += One.seconds;
        paints += One.paints;
        catchUpSeconds = std::max(catchUpSeconds, One.catchUpSeconds);
    }
};

// Sends Reports reports (paced at RatePerSecond, or flow-controlled when it
// is 0) and runs the GUI thread's event loop until every event arrived or
// the window stopped making progress.
Run SendAndReceive(CBenchMeterWindow &Meter, long Reports, double RatePerSecond)
{
    std::atomic<long> Received{0};
    QObject Counter;
    // Connected after the window's own slot, so it runs after it.
    QObject::connect(&Meter.Handler(), &CAppDataHandler::sig_AsyncEvent, &Counter,
                     [&Received](CAppDataHandler *, ev_event_t) { Received.fetch_add(1); });
    PaintCounter Paints;
    Ui_MainWindow &Ui = MainWindowTestAccess::Ui(Meter.Window());
    Ui.lcdNumberDigits->installEventFilter(&Paints);
    Ui.progressBarVu->installEventFilter(&Paints);
    QTimer Wake; // so that a lost report cannot leave the loop asleep
    Wake.start(WakeIntervalMs);

    std::vector<std::vector<std::uint8_t>> Prepared;
    for (long i = 0; i < PreparedReports; ++i)
        Prepared.push_back(LevelReport(std::uint16_t(i)));

    Run Result;
    std::atomic<bool> bSent{false};
    std::atomic<long> SentAt{0}; // nanoseconds since Start, when the last one went
    const Clock::time_point Start = Clock::now();
    std::thread Producer([&] {
        for (long i = 0; i < Reports; ++i) {
            if (RatePerSecond > 0) {
                std::this_thread::sleep_until(Start + std::chrono::nanoseconds(long(1e9 * i / RatePerSecond)));
            } else {
                while (i - Received.load() / EventsPerReport >= InFlightReports)
                    std::this_thread::yield();
            }
            Meter.Device().Interface().InjectInputReport(Prepared[std::size_t(i % PreparedReports)]);
        }
        SentAt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Start).count();
        bSent = true;
    });

    QElapsedTimer Idle;
    Idle.start();
    long Last = 0;
    while (Received.load() < Reports * EventsPerReport) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const long Now = Received.load();
        if (Now != Last) {
            Last = Now;
            Idle.restart();
        } else if (bSent && Idle.elapsed() > CatchUpTimeoutMs) {
            break; // the rest is lost
        }
    }
    const Clock::time_point End = Clock::now();
    Producer.join();
    Result.sent = Reports;
    Result.receivedEvents = Received.load();
    Result.seconds = std::chrono::duration<double>(End - Start).count();
    Result.catchUpSeconds = Result.seconds - double(SentAt.load()) / 1e9;
    Result.paints = Paints.Count();
    Ui.lcdNumberDigits->removeEventFilter(&Paints);
    Ui.progressBarVu->removeEventFilter(&Paints);
    return Result;
}

void SetCounters(benchmark::State &State, const Run &Total, long Iterations)
{
    State.counters["reports_per_s"] = double(Total.sent) / Total.seconds;
    State.counters["sent"] = double(Total.sent) / double(Iterations);
    State.counters["lost"] = Total.Lost();
    State.counters["paints_per_s"] = double(Total.paints) / Total.seconds;
    State.SetItemsProcessed(Total.sent);
}

} // namespace

static void InputThroughput(benchmark::State &State)
{
    CBenchMeterWindow Meter;
    if (!Meter.Connect()) {
        State.SkipWithError("the window did not connect");
        return;
    }
    Run Total;
    for (auto _ : State) {
        const Run One = SendAndReceive(Meter, ReportsPerIteration, 0);
        State.SetIterationTime(One.seconds);
        Total.Add(One);
    }
    SetCounters(State, Total, long(State.iterations()));
    const double Rate = double(Total.sent) / Total.seconds;
    const double Lost = Total.Lost();
    CBenchTargets::Record("2 input throughput", std::to_string(long(Rate)) + " reports/s, " +
                              std::to_string(long(Lost)) + " lost, " +
                              std::to_string(long(double(Total.paints) / Total.seconds)) + " paints/s",
                          ">= 20000 reports/s, none lost, repainting",
                          Rate >= TargetReportsPerSecond && Lost == 0 && Total.paints > 0);
}
BENCHMARK(InputThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

static void InputPaced(benchmark::State &State)
{
    CBenchMeterWindow Meter;
    if (!Meter.Connect()) {
        State.SkipWithError("the window did not connect");
        return;
    }
    Run Total;
    for (auto _ : State) {
        const Run One = SendAndReceive(Meter, long(TargetReportsPerSecond), TargetReportsPerSecond);
        State.SetIterationTime(One.seconds);
        Total.Add(One);
    }
    SetCounters(State, Total, long(State.iterations()));
    State.counters["catch_up_ms"] = Total.catchUpSeconds * 1000;
    const double Lost = Total.Lost();
    CBenchTargets::Record("2 input at 20000/s for 1 s", std::to_string(long(Lost)) + " lost, window " +
                              std::to_string(long(Total.catchUpSeconds * 1000)) + " ms behind at the end",
                          "none lost", Lost == 0);
}
BENCHMARK(InputPaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
