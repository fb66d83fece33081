// The simulated meter's event stream over simulated time.

#include "AppProtocol.h"
#include "CSimMeter.h"
#include "SimTestSupport.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace simtest;

namespace {

// Advances the meter and returns the events produced on the way.
std::vector<Event> Run(CSimMeter& meter, std::uint32_t milliseconds)
{
    meter.Advance(milliseconds);
    return Events(meter.TakeInputReports());
}

// The low 15 bits of a level event carry the readout in tenths of a decibel and bit 15 is the red
// flag; for example data 0x83E8 gives level 0x03E8, which is 1000 or 100 dB, and IsRed true.
int Level(const Event& e) { return e.data & 0x7FFF; }
bool IsRed(const Event& e) { return (e.data & 0x8000) != 0; }

// Counts as success only when the request brings back exactly one reply and that reply has status
// 1; no reply, several replies or status 0 all give false.
bool Set(CSimMeter& meter, std::uint8_t index, const Bytes& payload)
{
    const auto replies = Send(meter, MakeRequest(CMD_PARAM_SET, index, payload));
    return replies.size() == 1 && Status(replies[0]) == 1;
}

} // namespace

class TestSimEvents : public QObject
{
    Q_OBJECT

private slots:
    void ratePerSecond_data();
    void ratePerSecond();
    void reportsWellFormed();
    void levelWithinRange_data();
    void levelWithinRange();
    void sameKeySameStream();
    void redBitFollowsThreshold_data();
    void redBitFollowsThreshold();
    void redFromThresholdOn();
    void correctionShiftsLevel_data();
    void correctionShiftsLevel();
    void fastBarFollowsReadout();
    void filterEventOnChange();
    void noAliveTicks();
    void quietMeterMakesLevelReports();
    void writesFromAnotherThread();
};

void TestSimEvents::ratePerSecond_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("perSecond");
    QTest::newRow("alive") << int(EV_SYS_ALIVE) << 1;
    QTest::newRow("level") << int(EV_SPL_VALUE) << 10;
    QTest::newRow("VU bar") << int(EV_SPL_VUBAR) << 10;
    QTest::newRow("mic detector") << int(EV_MIC_MICDETECTOR) << 1;
    QTest::newRow("mic type") << int(EV_MIC_MICTYPE) << 1;
    QTest::newRow("average peak") << int(EV_MIC_AVERAGE_PEAK) << 1;
    QTest::newRow("ambient light") << int(EV_AMBIENTLIGHT) << 1;
}

// Second by second, in uneven steps, so that ticks are neither lost nor
// doubled at step boundaries.
void TestSimEvents::ratePerSecond()
{
    QFETCH(int, type);
    QFETCH(int, perSecond);
    CSimMeter meter;
    for (int second = 0; second < 10; ++second) {
        std::vector<Event> events;
        // The four steps add up to 1000 ms and end at 1, 100, 450 and 1000 ms into each second, so
        // a 100 ms level tick falls exactly on a step end and must be counted in one chunk only.
        for (std::uint32_t step : {1u, 99u, 350u, 550u}) {
            const auto chunk = Run(meter, step);
            events.insert(events.end(), chunk.begin(), chunk.end());
        }
        QCOMPARE(int(EventsOfType(events, std::uint8_t(type)).size()), perSecond);
    }
    QCOMPARE(meter.GetTimeMs(), std::uint64_t(10000));
}

void TestSimEvents::reportsWellFormed()
{
    CSimMeter meter;
    meter.Advance(30000);
    const auto reports = meter.TakeInputReports();
    int diagnostics = 0;
    for (const SimReport& r : reports) {
        // Byte 0 is the report id, byte 1 the command and byte 3 the payload length; the payload
        // starts at byte 4 and holds at most 61 bytes.
        QCOMPARE(r[0], std::uint8_t(0));
        QVERIFY(Command(r) == EVENT_REPORT || Command(r) == DIAGNOSTIC_REPORT);
        QVERIFY(Length(r) <= 61);
        if (Command(r) == EVENT_REPORT) {
            // An event report carries one or more whole three-byte event records, so its length is
            // a nonzero multiple of 3.
            QVERIFY(Length(r) >= 3);
            QCOMPARE(Length(r) % 3, 0);
        } else {
            ++diagnostics;
        }
        // Bytes past the declared payload are padding and must all be zero.
        for (std::size_t i = 4 + Length(r); i < r.size(); ++i)
            QCOMPARE(r[i], std::uint8_t(0));
    }
    QVERIFY(diagnostics >= 1);
}

void TestSimEvents::levelWithinRange_data()
{
    QTest::addColumn<quint32>("key");
    QTest::newRow("key 1") << quint32(1);
    QTest::newRow("key 2") << quint32(2);
    QTest::newRow("key 0") << quint32(0);
    QTest::newRow("key 0xDEADBEEF") << quint32(0xDEADBEEF);
}

void TestSimEvents::levelWithinRange()
{
    QFETCH(quint32, key);
    CSimMeter meter(CSimMeter::Variant::WithLimiter, key);
    // Ten level events a second over 120 s gives the 1200 checked next.
    const auto events = Run(meter, 120000);
    const auto levels = EventsOfType(events, EV_SPL_VALUE);
    const auto bars = EventsOfType(events, EV_SPL_VUBAR);
    QCOMPARE(levels.size(), std::size_t(1200));
    int lowest = 0x7FFF;
    int highest = 0;
    for (const Event& e : levels) {
        // Levels stay between 400 and 1100 tenths of a decibel, 40 to 110 dB, for every key tried,
        // including 0.
        QVERIFY2(Level(e) >= 400 && Level(e) <= 1100, qPrintable(QString::number(Level(e))));
        lowest = std::min(lowest, Level(e));
        highest = std::max(highest, Level(e));
    }
    // A spread of at least 300, or 30 dB, over two minutes shows the generated sound is not flat.
    QVERIFY2(highest - lowest >= 300, "the level should wander");
    for (const Event& e : bars) {
        // The bar value is read as the whole signed 16-bit data word, with no red bit masked off.
        const int vu = std::int16_t(e.data);
        QVERIFY2(vu >= 400 && vu <= 1100, qPrintable(QString::number(vu)));
    }
}

void TestSimEvents::sameKeySameStream()
{
    // Two meters with key 7 must emit byte-identical report streams and key 8 a different one, so
    // the stream depends on the key.
    CSimMeter first(CSimMeter::Variant::WithLimiter, 7);
    CSimMeter second(CSimMeter::Variant::WithLimiter, 7);
    CSimMeter other(CSimMeter::Variant::WithLimiter, 8);
    first.Advance(20000);
    second.Advance(20000);
    other.Advance(20000);
    const auto reports = first.TakeInputReports();
    QVERIFY(reports == second.TakeInputReports());
    QVERIFY(reports != other.TakeInputReports());
}

void TestSimEvents::redBitFollowsThreshold_data()
{
    QTest::addColumn<int>("threshold");
    QTest::addColumn<bool>("redSeen");
    QTest::addColumn<bool>("greenSeen");
    // Threshold 0 marks the row that leaves the setting alone; the test then checks against the
    // default of 1000.
    QTest::newRow("default 100 dB") << 0 << true << true;
    QTest::newRow("75 dB") << 750 << true << true;
    QTest::newRow("60 dB") << 600 << true << true;
    QTest::newRow("120 dB, above every level") << 1200 << false << true;
}

void TestSimEvents::redBitFollowsThreshold()
{
    QFETCH(int, threshold);
    QFETCH(bool, redSeen);
    QFETCH(bool, greenSeen);
    CSimMeter meter(CSimMeter::Variant::WithLimiter, 3);
    // The threshold goes over the wire as a little-endian 16-bit value in tenths of a decibel.
    if (threshold != 0)
        QVERIFY(Set(meter, PARAM_GREEN_RED_THRESHOLD, Le16(threshold)));
    else
        threshold = 1000;

    bool bRed = false;
    bool bGreen = false;
    for (const Event& e : EventsOfType(Run(meter, 120000), EV_SPL_VALUE)) {
        // Red is set exactly when the level is at or above the threshold, checked on every event,
        // not only on the totals.
        QCOMPARE(IsRed(e), Level(e) >= threshold);
        bRed = bRed || IsRed(e);
        bGreen = bGreen || !IsRed(e);
    }
    QCOMPARE(bRed, redSeen);
    QCOMPARE(bGreen, greenSeen);
}

// A level exactly at the threshold is already red.
void TestSimEvents::redFromThresholdOn()
{
    // A probe with the same key plays the same sound, so its 51st level is a value the second
    // meter will also report.
    CSimMeter probe(CSimMeter::Variant::WithLimiter, 5);
    const auto heard = EventsOfType(Run(probe, 10000), EV_SPL_VALUE);
    QVERIFY(heard.size() > 50);
    // Clamped into 600..1200, the range the threshold setting accepts; for instance a heard level
    // of 873 is used as is.
    const int threshold = std::clamp(Level(heard[50]), 600, 1200);

    CSimMeter meter(CSimMeter::Variant::WithLimiter, 5);
    QVERIFY(Set(meter, PARAM_GREEN_RED_THRESHOLD, Le16(threshold)));
    int atThreshold = 0;
    for (const Event& e : EventsOfType(Run(meter, 10000), EV_SPL_VALUE)) {
        QCOMPARE(IsRed(e), Level(e) >= threshold);
        atThreshold += Level(e) == threshold ? 1 : 0;
    }
    QVERIFY(atThreshold >= 1);
}

void TestSimEvents::correctionShiftsLevel_data()
{
    QTest::addColumn<int>("correction");
    QTest::newRow("-12 dB") << -120;
    QTest::newRow("-3.5 dB") << -35;
    QTest::newRow("+5 dB") << 50;
    QTest::newRow("+12 dB") << 120;
}

// Two meters hear the same sound; one of them corrects its microphone.
void TestSimEvents::correctionShiftsLevel()
{
    QFETCH(int, correction);
    CSimMeter plain(CSimMeter::Variant::WithLimiter, 11);
    CSimMeter corrected(CSimMeter::Variant::WithLimiter, 11);
    QVERIFY(Set(corrected, PARAM_MIC_CORRECTION, Le16(correction)));
    // The threshold follows the readout, not the uncorrected level.
    QVERIFY(Set(corrected, PARAM_GREEN_RED_THRESHOLD, Le16(800)));
    QVERIFY(Set(plain, PARAM_GREEN_RED_THRESHOLD, Le16(800)));

    const auto a = EventsOfType(Run(plain, 30000), EV_SPL_VALUE);
    const auto b = EventsOfType(Run(corrected, 30000), EV_SPL_VALUE);
    QCOMPARE(a.size(), b.size());
    QVERIFY(!a.empty());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // With correction -35 a plain level of 900 must read 865 in the corrected meter.
        QCOMPARE(Level(b[i]), Level(a[i]) + correction);
        QCOMPARE(IsRed(b[i]), Level(b[i]) >= 800);
    }
}

void TestSimEvents::fastBarFollowsReadout()
{
    CSimMeter meter;
    // Bar response time 0 is the fastest setting, under which the bar must show the same value as
    // each level event.
    QVERIFY(Set(meter, PARAM_BAR_RESPONSE_TIME, {0}));
    const auto events = Run(meter, 10000);
    const auto levels = EventsOfType(events, EV_SPL_VALUE);
    const auto bars = EventsOfType(events, EV_SPL_VUBAR);
    QCOMPARE(levels.size(), bars.size());
    for (std::size_t i = 0; i < levels.size(); ++i)
        QCOMPARE(int(std::int16_t(bars[i].data)), Level(levels[i]));
}

void TestSimEvents::filterEventOnChange()
{
    CSimMeter meter;
    auto filters = [&](std::uint32_t ms) { return EventsOfType(Run(meter, ms), EV_SPL_FILTER); };

    auto seen = filters(100); // the first level tick
    QCOMPARE(seen.size(), std::size_t(1));
    QCOMPARE(seen[0].data & 0xFF, 1); // A weighting
    QVERIFY(filters(5000).empty());

    // Changing the filter brings a new filter event within the next 100 ms, the next level tick.
    QVERIFY(Set(meter, PARAM_INPUT_FILTER, {2}));
    seen = filters(100);
    QCOMPARE(seen.size(), std::size_t(1));
    QCOMPARE(seen[0].data & 0xFF, 2);
    QVERIFY(filters(2000).empty());

    QVERIFY(Set(meter, PARAM_INPUT_FILTER, {2})); // no change
    QVERIFY(filters(2000).empty());

    QVERIFY(!Set(meter, PARAM_INPUT_FILTER, {3})); // refused
    QVERIFY(filters(2000).empty());

    QVERIFY(Set(meter, PARAM_INPUT_FILTER, {0}));
    seen = filters(100);
    QCOMPARE(seen.size(), std::size_t(1));
    QCOMPARE(seen[0].data & 0xFF, 0);
}

void TestSimEvents::noAliveTicks()
{
    CSimMeter meter;
    // Disabling alive ticks removes only those; level events still come ten a second, 50 in 5 s.
    meter.SetAliveTicksEnabled(false);
    auto events = Run(meter, 5000);
    QVERIFY(EventsOfType(events, EV_SYS_ALIVE).empty());
    QCOMPARE(EventsOfType(events, EV_SPL_VALUE).size(), std::size_t(50));

    meter.SetAliveTicksEnabled(true);
    events = Run(meter, 3000);
    QCOMPARE(EventsOfType(events, EV_SYS_ALIVE).size(), std::size_t(3));
}

// Without event reports the meter sends nothing of its own, neither events
// nor diagnostic reports, but still replies; a level report it makes
// carries the readout, red from the threshold on, and the bar, and is not
// sent. With event reports again, the filter event comes first as ever.
void TestSimEvents::quietMeterMakesLevelReports()
{
    CSimMeter meter;
    meter.SetEventReportsEnabled(false);
    // Running past the diagnostic period makes sure a diagnostic report would have been due had
    // reports been enabled.
    meter.Advance(CSimMeter::DIAGNOSTIC_PERIOD_MS + 1000);
    QVERIFY(meter.TakeInputReports().empty());

    constexpr int threshold = 850;
    QVERIFY(Set(meter, PARAM_GREEN_RED_THRESHOLD, Le16(threshold)));
    // One level just below and one exactly at the threshold, checking both sides of the
    // at-or-above rule.
    for (const int level : {threshold - 1, threshold}) {
        // The made report parses into exactly two events, a level event and then a bar event.
        const auto made = Events({meter.MakeLevelReport(level)});
        QCOMPARE(made.size(), std::size_t(2));
        QCOMPARE(made[0].type, EV_SPL_VALUE);
        QCOMPARE(Level(made[0]), level);
        QCOMPARE(IsRed(made[0]), level >= threshold);
        QCOMPARE(made[1].type, EV_SPL_VUBAR);
        QCOMPARE(int(made[1].data), level);
    }
    QVERIFY(meter.TakeInputReports().empty());

    meter.SetEventReportsEnabled(true);
    // One level period is enough for the first level tick, which must again bring exactly one
    // filter event.
    const auto events = Run(meter, CSimMeter::LEVEL_PERIOD_MS);
    QCOMPARE(EventsOfType(events, EV_SPL_FILTER).size(), std::size_t(1));
}

// An attachment may write on one thread while a timer advances the meter on
// another; every request is answered, in order.
void TestSimEvents::writesFromAnotherThread()
{
    CSimMeter meter;
    std::vector<SimReport> received;
    // With a handler set, each input report goes to it instead of the queue.
    meter.SetInputReportHandler([&received](const SimReport& r) { received.push_back(r); });

    constexpr int REQUESTS = 200;
    std::atomic<bool> bDone{false};
    std::thread writer([&] {
        for (int i = 0; i < REQUESTS; ++i) {
            // Each echo carries its own index as the one payload byte, so the reply order can be
            // checked later.
            const Bytes request = MakeRequest(CMD_ECHO, 0, {std::uint8_t(i)});
            meter.WriteOutputReport(request.data(), request.size());
        }
        bDone = true;
    });
    while (!bDone)
        meter.Advance(10);
    writer.join();

    const auto replies = Replies(received);
    QCOMPARE(int(replies.size()), REQUESTS);
    for (int i = 0; i < REQUESTS; ++i)
        QCOMPARE(int(replies[std::size_t(i)][4]), i);
}

QTEST_APPLESS_MAIN(TestSimEvents)
#include "tst_simevents.moc"
