// Input: event reports (readout and VU bar, as the meter's level reports)
// through the whole input path into the window's readout and VU bar.
//
// On the program's own path: km90-sim sends a paced stream (--stream, on
// SIGUSR2) into its node; the hidraw provider's reader thread hands each
// report to the device model, whose queue for the pipe's read handle holds
// it for the pipe's read thread; then HandleData, the queued signal and
// slot_pAsyncEvent. What was sent is counted at km90-sim's end, per
// connection, with the reports its node dropped (its bound of 63 unread
// reports stands for hidraw's ring: a drop there is a loss too); what
// arrived is counted on the GUI thread after the window's own slot, one
// EV_SPL_VUBAR a report. Lost = sent - received, of which the node's drops
// and the model queue's (DeviceModel::GetDroppedInputReportCount) are told
// apart; whatever is left is lost where nothing counts it. Nothing holds
// the sender back.
//
//   InputPaced       20,000 reports at 20,000/s for one second, 3 runs:
//                    none lost, and every run sent at 20,000/s or more.
//   InputThroughput  20,000 reports at rising rates, each on a fresh
//                    km90-sim: the fastest run that lost none, at the rate
//                    asked or the rate sent, whichever is lower.
//
// The rate sent is what the sender did, not what it was asked: km90-sim,
// held up, slips its stream (CSimStream). It is the reports over the
// stream's duration in whole ms, as km90-sim gives it: 20,000 reports at
// 20,000/s last 999.95 ms, 999 ms (20,020/s), or 1000 ms (20,000/s) when
// the last one went up to about 1 ms late, within km90-sim's catch-up; a
// stream that slipped further is below the rate asked.
//
// The rows ...Virtual take the same path from the device model up, on the
// in-process virtual device, with reports injected by a thread of the
// benchmark (its rate sent taken in whole ms too): InputPacedVirtual at
// 20,000/s without flow control; InputThroughputVirtual flow-controlled (at
// most 150 reports in flight against the pipe's 200 input buffers), judged
// on its rate and on none lost.

#include "BenchStats.h"
#include "BenchThreads.h"
#include "CBenchHidrawMeter.h"
#include "CBenchMeterWindow.h"
#include "CBenchTargets.h"
#include "MainWindowTestAccess.h"

#include "AppProtocol.h"
#include "ev_event_t.h"
#include "ui_MainWindow.h"

#include "platform/DeviceModel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLCDNumber>
#include <QObject>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long StreamReports = 20000;
constexpr double TargetReportsPerSecond = 20000;
constexpr int PacedRuns = 3;
constexpr int ThroughputRates[] = {20000, 30000, 40000, 50000, 60000, 80000, 100000};
constexpr long InFlightReports = 150;
constexpr int WakeIntervalMs = 20;
constexpr int CatchUpTimeoutMs = 5000;
constexpr int StreamTimeoutMs = 60000;
constexpr std::size_t ReportBytes = 65;
constexpr long PreparedReports = 1400; // two ramps of the level

const CBenchTargets::Target PacedTarget("InputPaced", "2 input at 20000/s for 1 s, hidraw",
                                        "none lost, each run sent at >= 20000/s");
const CBenchTargets::Target ThroughputTarget("InputThroughput", "2 input throughput, hidraw",
                                             "lossless run sent at >= 20000/s");
const CBenchTargets::Target PacedVirtualTarget("InputPacedVirtual", "2 input at 20000/s for 1 s, virtual device",
                                               "none lost, each run sent at >= 20000/s");
const CBenchTargets::Target ThroughputVirtualTarget("InputThroughputVirtual",
                                                    "2 input throughput, virtual device, flow-controlled",
                                                    ">= 20000 reports/s, repainting, none lost");

// Seconds in whole ms, as km90-sim gives its streams' durations.
double WholeMs(Clock::duration Duration)
{
    return double(std::chrono::duration_cast<std::chrono::milliseconds>(Duration).count()) / 1000;
}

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

// The level report of the virtual rows: what km90-sim's stream sends.
std::vector<std::uint8_t> LevelReport(std::uint16_t Sequence)
{
    std::vector<std::uint8_t> Report(ReportBytes, 0);
    Report[1] = CMD_ASYNC_EVENT;
    Report[3] = 2 * sizeof(ev_event_t);
    // A level that changes with every report: the readout and the bar
    // change each time, the colour twice on each ramp.
    const int Tenths = 500 + Sequence % 700;
    const std::uint16_t Level = std::uint16_t(Tenths | (Tenths >= 1000 ? 0x8000 : 0));
    const std::uint16_t Vu = std::uint16_t(Tenths);
    const std::uint8_t Events[] = {EV_SPL_VALUE, std::uint8_t(Level), std::uint8_t(Level >> 8),
                                   EV_SPL_VUBAR, std::uint8_t(Vu), std::uint8_t(Vu >> 8)};
    std::copy(std::begin(Events), std::end(Events), Report.begin() + 4);
    return Report;
}

struct Run
{
    long sent = 0;         // at the sender
    long received = 0;     // in the window
    long nodeDropped = 0;  // by km90-sim's node
    long queueDropped = 0; // by the model's queue of the pipe's read handle
    double seconds = 0;    // from the first report sent to the last one received
    double sendSeconds = 0; // from the first report sent to the last, in whole ms
    double catchUpSeconds = 0; // after the last report was sent
    long paints = 0;
    long readWakeups = 0;
    long slowestSendRate = -1; // of the runs summed; -1: none
    std::string error; // not empty: the run failed

    long Lost() const { return sent - received; }
    long Unexplained() const { return Lost() - nodeDropped - queueDropped; }

    // Sums one run into a total; the catch-up is the longest one, the
    // slowest rate sent the lowest.
    void Add(const Run &One)
    {
        const long Rate = One.SendRate();
        slowestSendRate = slowestSendRate < 0 ? Rate : std::min(slowestSendRate, Rate);
        sent += One.sent;
        received += One.received;
        nodeDropped += One.nodeDropped;
        queueDropped += One.queueDropped;
        seconds += One.seconds;
        sendSeconds += One.sendSeconds;
        paints += One.paints;
        readWakeups += One.readWakeups;
        catchUpSeconds = std::max(catchUpSeconds, One.catchUpSeconds);
        if (error.empty())
            error = One.error;
    }

    // Reports a second as sent.
    long SendRate() const { return long(double(sent) / std::max(sendSeconds, 1e-3)); }

    std::string LossText() const
    {
        return std::to_string(Lost()) + " of " + std::to_string(sent) + " lost (node " +
               std::to_string(nodeDropped) + ", model queue " + std::to_string(queueDropped) + ", elsewhere " +
               std::to_string(Unexplained()) + ")";
    }
};

// Watches one run on the GUI thread: the reports that reach the window,
// its paints, the model queue's drops and the read thread's wake-ups.
class CRunWatch
{
public:
    CRunWatch(MainWindow &Window, CAppDataHandler &Handler, DEVINST Interface)
        : m_Ui(MainWindowTestAccess::Ui(Window)), m_Interface(Interface), m_Task(ReadThreadTask()),
          m_QueueBefore(DroppedSoFar()), m_WakeupsBefore(VoluntarySwitches(m_Task))
    {
        // Connected after the window's own slot, so it runs after it.
        QObject::connect(&Handler, &CAppDataHandler::sig_AsyncEvent, &m_Context,
                         [this](CAppDataHandler *, ev_event_t Event) {
                             if (Event.type == EV_SPL_VUBAR)
                                 m_Received.fetch_add(1);
                         });
        m_Ui.lcdNumberDigits->installEventFilter(&m_Paints);
        m_Ui.progressBarVu->installEventFilter(&m_Paints);
        m_Wake.start(WakeIntervalMs); // so that a lost report cannot leave the loop asleep
        m_Idle.start();
    }

    ~CRunWatch()
    {
        m_Ui.lcdNumberDigits->removeEventFilter(&m_Paints);
        m_Ui.progressBarVu->removeEventFilter(&m_Paints);
    }

    CRunWatch(const CRunWatch &) = delete;
    CRunWatch &operator=(const CRunWatch &) = delete;

    long Received() const { return m_Received.load(); }
    long QueueDropped() const { return DroppedSoFar() - m_QueueBefore; }

    // Runs the GUI thread's events once; false when the window has made no
    // progress for CatchUpTimeoutMs.
    bool Pump()
    {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const long Now = m_Received.load();
        if (Now != m_Last) {
            m_Last = Now;
            m_LastAt = Clock::now();
            m_Idle.restart();
        }
        return m_Idle.elapsed() <= CatchUpTimeoutMs;
    }

    // Fills in what arrived.
    void Finish(Run &Result, Clock::time_point Start, Clock::time_point SentAt) const
    {
        Result.received = m_Received.load();
        Result.queueDropped = QueueDropped();
        const Clock::time_point End = std::max(m_LastAt, SentAt);
        Result.seconds = std::chrono::duration<double>(End - Start).count();
        if (Result.sendSeconds == 0) // not told by the sender
            Result.sendSeconds = WholeMs(SentAt - Start);
        Result.catchUpSeconds = std::chrono::duration<double>(End - SentAt).count();
        Result.paints = m_Paints.Count();
        Result.readWakeups = m_Task.isEmpty() ? -1 : VoluntarySwitches(m_Task) - m_WakeupsBefore;
    }

private:
    long DroppedSoFar() const
    {
        return long(km90::platform::DeviceModel::Instance().GetDroppedInputReportCount(m_Interface));
    }

    Ui_MainWindow &m_Ui;
    const DEVINST m_Interface;
    const QString m_Task;
    const long m_QueueBefore;
    const long m_WakeupsBefore;
    QObject m_Context;
    std::atomic<long> m_Received{0};
    PaintCounter m_Paints;
    QTimer m_Wake;
    QElapsedTimer m_Idle;
    long m_Last = 0;
    Clock::time_point m_LastAt = Clock::now();
};

const QString StreamLine = QStringLiteral("km90-sim: stream ");
const QString StreamDoneLine = QStringLiteral("km90-sim: stream done ");

// km90-sim's lines of a stream, its last one the closing line: the one
// connection's counts into Result; false when they are not as expected.
bool ParseStreamLines(const QStringList &Lines, Run &Result)
{
    static const QRegularExpression Counts(
        QStringLiteral("^km90-sim: stream connection \\d+ sent (\\d+) dropped (\\d+)$"));
    static const QRegularExpression Done(QStringLiteral("^km90-sim: stream done \\d+ reports in (\\d+) ms$"));
    for (const QString &Line : Lines.mid(0, Lines.size() - 1)) {
        const QRegularExpressionMatch Match = Counts.match(Line.trimmed());
        if (!Match.hasMatch())
            return false;
        Result.nodeDropped = Match.captured(2).toLong();
        Result.sent = Match.captured(1).toLong() + Result.nodeDropped;
    }
    const QRegularExpressionMatch Match = Done.match(Lines.last().trimmed());
    Result.sendSeconds = Match.captured(1).toDouble() / 1000;
    return Lines.size() == 2 && Match.hasMatch() && Result.sent == StreamReports;
}

// One stream of km90-sim's into the window.
Run StreamRun(CBenchHidrawMeter &Meter)
{
    Run Result;
    CRunWatch Watch(Meter.Window(), Meter.Handler(), Meter.Interface());
    const Clock::time_point Start = Clock::now();
    Clock::time_point SentAt = Start;
    bool bSent = false;
    QStringList Lines;
    if (!Meter.Sim().Signal(SIGUSR2)) {
        Result.error = "km90-sim has gone";
        return Result;
    }
    for (;;) {
        const bool bProgress = Watch.Pump();
        for (const QString &Line : bSent ? QStringList() : Meter.Sim().ReadLines()) {
            if (!Line.startsWith(StreamLine))
                continue;
            Lines << Line;
            if (!Line.startsWith(StreamDoneLine))
                continue;
            SentAt = Clock::now();
            bSent = true;
            if (!ParseStreamLines(Lines, Result))
                Result.error = "km90-sim's stream lines are not as expected";
        }
        if (!Result.error.empty())
            break;
        const bool bAllAccounted =
            bSent && Watch.Received() + Result.nodeDropped + Watch.QueueDropped() >= Result.sent;
        if (bAllAccounted || (bSent && !bProgress))
            break;
        if (!bSent && Clock::now() - Start > std::chrono::milliseconds(StreamTimeoutMs)) {
            Result.error = "km90-sim did not end its stream";
            break;
        }
    }
    Watch.Finish(Result, Start, SentAt);
    return Result;
}

// Reports injected into the virtual meter's interface by a thread of the
// benchmark, paced at RatePerSecond, or flow-controlled when it is 0.
Run InjectedRun(CBenchMeterWindow &Meter, double RatePerSecond)
{
    std::vector<std::vector<std::uint8_t>> Prepared;
    for (long i = 0; i < PreparedReports; ++i)
        Prepared.push_back(LevelReport(std::uint16_t(i)));

    Run Result;
    CRunWatch Watch(Meter.Window(), Meter.Handler(), Meter.Device().Interface().GetDevInst());
    std::atomic<bool> bSent{false};
    std::atomic<bool> bGiveUp{false}; // the window stopped taking reports
    std::atomic<long> Injected{0};
    std::atomic<long> SentNs{0}; // since Start, when the last one went
    const Clock::time_point Start = Clock::now();
    std::thread Producer([&] {
        for (long i = 0; i < StreamReports && !bGiveUp; ++i) {
            if (RatePerSecond > 0) {
                std::this_thread::sleep_until(Start + std::chrono::nanoseconds(long(1e9 * i / RatePerSecond)));
            } else {
                // A report lost stays in flight: the window narrows.
                while (i - Watch.Received() >= InFlightReports && !bGiveUp)
                    std::this_thread::yield();
            }
            Meter.Device().Interface().InjectInputReport(Prepared[std::size_t(i % PreparedReports)]);
            Injected = i + 1;
        }
        SentNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Start).count();
        bSent = true;
    });
    for (;;) {
        const bool bProgress = Watch.Pump();
        if (!bProgress)
            bGiveUp = true;
        if (bSent && (Watch.Received() + Watch.QueueDropped() >= Injected || !bProgress))
            break;
    }
    Producer.join();
    Result.sent = Injected;
    Watch.Finish(Result, Start, Start + std::chrono::nanoseconds(SentNs.load()));
    return Result;
}

std::string WakeupText(const Run &Total)
{
    return Fixed(double(Total.readWakeups) / double(std::max(Total.received, 1L)), 2) +
           " read-thread wake-ups per report";
}

void SetCounters(benchmark::State &State, const Run &Total)
{
    State.counters["reports_per_s"] = double(Total.received) / Total.seconds;
    State.counters["sent_per_s"] = double(Total.SendRate());
    State.counters["sent"] = double(Total.sent);
    State.counters["lost"] = double(Total.Lost());
    State.counters["node_dropped"] = double(Total.nodeDropped);
    State.counters["queue_dropped"] = double(Total.queueDropped);
    State.counters["catch_up_ms"] = Total.catchUpSeconds * 1000;
    State.counters["paints_per_s"] = double(Total.paints) / Total.seconds;
    State.counters["wakeups_per_report"] = double(Total.readWakeups) / double(std::max(Total.received, 1L));
    State.SetItemsProcessed(Total.received);
}

// The paced rows: Runs runs of StreamReports at 20,000/s, each to be sent
// at that rate, none lost.
void RecordPaced(benchmark::State &State, const CBenchTargets::Target &Target, const Run &Total, int Runs)
{
    SetCounters(State, Total);
    State.counters["slowest_sent_per_s"] = double(Total.slowestSendRate);
    Target.Record(Total.LossText() + " in " + std::to_string(Runs) + " runs sent at " +
                      std::to_string(Total.SendRate()) + "/s (slowest run " + std::to_string(Total.slowestSendRate) +
                      "/s), window " + std::to_string(long(Total.catchUpSeconds * 1000)) + " ms behind at most, " +
                      WakeupText(Total),
                  Total.Lost() == 0 && Total.slowestSendRate >= TargetReportsPerSecond);
}

} // namespace

static void InputPaced(benchmark::State &State)
{
    CBenchHidrawMeter Meter;
    QString Error;
    if (!Meter.Start({QStringLiteral("--stream"), QString::number(StreamReports), QStringLiteral("--stream-rate"),
                      QString::number(long(TargetReportsPerSecond))},
                     Error)) {
        State.SkipWithError(Error.toStdString().c_str());
        return;
    }
    Run Total;
    for (auto _ : State) {
        const Run One = StreamRun(Meter);
        State.SetIterationTime(One.seconds);
        Total.Add(One);
    }
    if (!Total.error.empty()) {
        State.SkipWithError(Total.error.c_str());
        return;
    }
    RecordPaced(State, PacedTarget, Total, int(State.iterations()));
}
BENCHMARK(InputPaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(PacedRuns);

static void InputThroughput(benchmark::State &State)
{
    long Fastest = 0;     // of the runs that lost none, the lower of the rate asked and the rate sent
    int FastestAsked = 0; // the rate asked of that run
    long FastestSent = 0; // the rate it was sent at
    int FailedRate = 0;
    Run Failed; // the first run that lost some
    Run Total;
    for (auto _ : State) {
        for (const int Rate : ThroughputRates) {
            CBenchHidrawMeter Meter;
            QString Error;
            if (!Meter.Start({QStringLiteral("--stream"), QString::number(StreamReports),
                              QStringLiteral("--stream-rate"), QString::number(Rate)},
                             Error)) {
                State.SkipWithError(Error.toStdString().c_str());
                return;
            }
            const Run One = StreamRun(Meter);
            if (!One.error.empty()) {
                State.SkipWithError(One.error.c_str());
                return;
            }
            Total.Add(One);
            if (One.Lost() != 0) {
                Failed = One;
                FailedRate = Rate;
                break;
            }
            const long Credited = std::min(long(Rate), One.SendRate());
            if (Credited > Fastest) {
                Fastest = Credited;
                FastestAsked = Rate;
                FastestSent = One.SendRate();
            }
        }
        State.SetIterationTime(Total.seconds);
    }
    SetCounters(State, Total);
    State.counters["fastest_lossless_per_s"] = double(Fastest);
    const std::string Lossless = Fastest > 0 ? "fastest lossless run " + std::to_string(Fastest) + "/s (asked " +
                                                   std::to_string(FastestAsked) + "/s, sent at " +
                                                   std::to_string(FastestSent) + "/s)"
                                             : std::string("no run lossless");
    const std::string Next = Failed.sent == 0 ? std::string(", none lost at any rate tried")
                                              : "; at " + std::to_string(FailedRate) + "/s (sent at " +
                                                    std::to_string(Failed.SendRate()) + "/s) " + Failed.LossText();
    ThroughputTarget.Record(Lossless + Next, Fastest >= TargetReportsPerSecond);
}
BENCHMARK(InputThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

static void InputPacedVirtual(benchmark::State &State)
{
    CBenchMeterWindow Meter;
    if (!Meter.Connect()) {
        State.SkipWithError("the window did not connect");
        return;
    }
    Run Total;
    for (auto _ : State) {
        const Run One = InjectedRun(Meter, TargetReportsPerSecond);
        State.SetIterationTime(One.seconds);
        Total.Add(One);
    }
    RecordPaced(State, PacedVirtualTarget, Total, int(State.iterations()));
}
BENCHMARK(InputPacedVirtual)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

static void InputThroughputVirtual(benchmark::State &State)
{
    CBenchMeterWindow Meter;
    if (!Meter.Connect()) {
        State.SkipWithError("the window did not connect");
        return;
    }
    Run Total;
    for (auto _ : State) {
        const Run One = InjectedRun(Meter, 0);
        State.SetIterationTime(One.seconds);
        Total.Add(One);
    }
    SetCounters(State, Total);
    const double Rate = double(Total.received) / Total.seconds;
    ThroughputVirtualTarget.Record(std::to_string(long(Rate)) + " reports/s, " +
                                       std::to_string(long(double(Total.paints) / Total.seconds)) + " paints/s, " +
                                       Total.LossText() + ", at most " + std::to_string(InFlightReports) +
                                       " in flight",
                                   Rate >= TargetReportsPerSecond && Total.paints > 0 && Total.Lost() == 0);
}
BENCHMARK(InputThroughputVirtual)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
