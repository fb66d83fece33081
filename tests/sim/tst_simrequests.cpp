// The simulated meter's answers to requests, its faults on the reply path
// and its handling of malformed output reports.

#include "AppProtocol.h"
#include "CSimMeter.h"
#include "SimTestSupport.h"

#include <QTest>

#include <cstring>
#include <memory>

using namespace simtest;

// These declarations let QTest data columns and QFETCH carry meter variants and byte vectors.
Q_DECLARE_METATYPE(CSimMeter::Variant)
Q_DECLARE_METATYPE(simtest::Bytes)

namespace {

// Defaults by index, as a freshly powered meter holds them.
const std::uint16_t DEFAULTS[] = {0, 1, 0, 1000, 10, 0, 50, 50, 0, 15, 30, 0};

// Builds the five-byte lamp test payload: the 32-bit guard low byte first, then the argument; a
// guard of 0x11223344 with argument 1 gives 44 33 22 11 01.
Bytes Guard(std::uint32_t guard, std::uint8_t argument)
{
    return {static_cast<std::uint8_t>(guard), static_cast<std::uint8_t>(guard >> 8),
            static_cast<std::uint8_t>(guard >> 16), static_cast<std::uint8_t>(guard >> 24),
            argument};
}

} // namespace

class TestSimRequests : public QObject
{
    Q_OBJECT

private slots:
    void identity();
    void listRead_data();
    void listRead();
    void setGetRoundTrip_data();
    void setGetRoundTrip();
    void rejected_data();
    void rejected();
    void echo_data();
    void echo();
    void lampTest();
    void serviceCommands_data();
    void serviceCommands();
    void garbage_data();
    void garbage();
    void nullBuffer();
    void receivedLog();
    void handlerTakesReports();
    void noReplies();
    void lateReplies();
    void wrongCommand_data();
    void wrongCommand();
    void stalled();
};

void TestSimRequests::identity()
{
    CSimMeter meter;
    const auto replies = Send(meter, MakeRequest(CMD_SYSINFO));
    QCOMPARE(replies.size(), std::size_t(1));
    const SimReport& r = replies[0];
    QCOMPARE(r[0], std::uint8_t(0));
    QCOMPARE(Command(r), CMD_SYSINFO);
    QCOMPARE(Status(r), std::uint8_t(1));
    // The identity payload is 16 bytes, so everything from byte 20 on is zero padding.
    QCOMPARE(Length(r), std::uint8_t(16));
    QCOMPARE(r[4], std::uint8_t(0));   // layout version
    QCOMPARE(r[5], std::uint8_t(23));  // software 2.3
    QCOMPARE(r[6], std::uint8_t(10));  // hardware 1.0
    // The serial number is the 16-bit value at payload offset 4, bytes 8 and 9 of the report.
    QCOMPARE(PayloadU16(r, 4), CSimMeter::SERIAL_NUMBER);
    QCOMPARE(r[10], CSimMeter::SERIAL_BATCH);
    // The year travels as one byte counted from 2004.
    QCOMPARE(int(r[11]) + 2004, CSimMeter::PRODUCTION_YEAR);
    for (std::size_t i = 20; i < r.size(); ++i)
        QCOMPARE(r[i], std::uint8_t(0));
}

void TestSimRequests::listRead_data()
{
    QTest::addColumn<CSimMeter::Variant>("variant");
    QTest::addColumn<int>("count");
    QTest::newRow("with limiter") << CSimMeter::Variant::WithLimiter << 12;
    QTest::newRow("without limiter") << CSimMeter::Variant::WithoutLimiter << 8;
}

// Walks the list as the app does, index by index up to the empty reply, and
// reads each record at its wire positions.
void TestSimRequests::listRead()
{
    QFETCH(CSimMeter::Variant, variant);
    QFETCH(int, count);
    CSimMeter meter(variant);

    // 256 is only a stop for a meter that never ends the list; a correct walk stops at the first
    // empty reply.
    int index = 0;
    for (; index < 256; ++index) {
        const auto replies = Send(meter, MakeRequest(CMD_PARAM_INFO, std::uint8_t(index)));
        QCOMPARE(replies.size(), std::size_t(1));
        const SimReport& r = replies[0];
        QCOMPARE(Command(r), CMD_PARAM_INFO);
        QCOMPARE(Status(r), std::uint8_t(1));
        const std::size_t n = Length(r);
        // An empty payload with status 1 marks the end of the list, as the app expects.
        if (n == 0)
            break;
        QVERIFY2(index < count, "record past the last setting");
        // A record is ten fixed bytes, then a name and its terminating zero, within the 61-byte
        // payload limit.
        QVERIFY(n > 10 && n <= 61);
        QCOMPARE(r[4 + n - 1], std::uint8_t(0));                           // name terminated
        // The name starts at payload offset 10 and must have no zero before the terminator; with n
        // = 20 the name is 9 characters at bytes 14 to 22 and byte 23 is zero.
        QCOMPARE(std::strlen(reinterpret_cast<const char*>(&r[14])), n - 11); // no zero inside
        // Payload offset 0 holds the current value, which on a fresh meter is the default for that
        // index.
        QCOMPARE(PayloadU16(r, 0), DEFAULTS[index]);

        // Payload offset 2 is the type: 3 is an unsigned and 4 a signed 16-bit setting, and only
        // the threshold and the correction are 16-bit.
        const std::uint8_t type = r[6];
        const bool bSixteenBit = type == 3 || type == 4;
        QCOMPARE(bSixteenBit, index == PARAM_MIC_CORRECTION || index == PARAM_GREEN_RED_THRESHOLD);
        if (index == PARAM_MIC_CORRECTION)
            QCOMPARE(type, std::uint8_t(4));
        if (index == PARAM_GREEN_RED_THRESHOLD)
            QCOMPARE(type, std::uint8_t(3));
        QVERIFY(type != 8);

        // The range in the descriptor holds the default.
        const bool bSigned = type == 4;
        // Reads a 16-bit field of the descriptor, as signed when the setting is type 4, so a
        // minimum of 0xFF88 reads as -120.
        auto number = [&](std::size_t pos) {
            const std::uint16_t raw = PayloadU16(r, pos);
            return bSigned ? int(std::int16_t(raw)) : int(raw);
        };
        // Offsets 3, 5 and 7 hold the minimum, the maximum and the default; the default must equal
        // the table and lie within the range.
        QVERIFY(number(3) <= number(5));
        QCOMPARE(number(7), bSigned ? int(std::int16_t(DEFAULTS[index])) : int(DEFAULTS[index]));
        QVERIFY(number(3) <= number(7) && number(7) <= number(5));
    }
    // Twelve settings with the limiter and eight without.
    QCOMPARE(index, count);

    // Far past the end the list stays ended.
    const auto beyond = Send(meter, MakeRequest(CMD_PARAM_INFO, 200));
    // Index 200 must still be answered with status 1 and an empty payload, not refused with status
    // 0.
    QCOMPARE(beyond.size(), std::size_t(1));
    QCOMPARE(Status(beyond[0]), std::uint8_t(1));
    QCOMPARE(Length(beyond[0]), std::uint8_t(0));
}

void TestSimRequests::setGetRoundTrip_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<Bytes>("payload");
    QTest::addColumn<int>("expected");

    QTest::newRow("service AA") << 0 << Bytes{0xAA} << 0xAA;
    QTest::newRow("filter C") << 1 << Bytes{2} << 2;
    QTest::newRow("filter B") << 1 << Bytes{0} << 0;
    // Negative corrections are stored as two's complement: -120 is 65536 - 120 = 65416, that is
    // 0xFF88, and -35 is 0xFFDD.
    QTest::newRow("correction -12 dB") << 2 << Le16(-120) << 0xFF88;
    QTest::newRow("correction -3.5 dB") << 2 << Le16(-35) << 0xFFDD;
    QTest::newRow("correction +12 dB") << 2 << Le16(120) << 120;
    QTest::newRow("threshold 60 dB") << 3 << Le16(600) << 600;
    QTest::newRow("threshold 120 dB") << 3 << Le16(1200) << 1200;
    QTest::newRow("response fast") << 4 << Bytes{0} << 0;
    QTest::newRow("response slow") << 4 << Bytes{19} << 19;
    QTest::newRow("auto light on") << 5 << Bytes{1} << 1;
    QTest::newRow("digits dark") << 6 << Bytes{0} << 0;
    QTest::newRow("bar brightest") << 7 << Bytes{99} << 99;
    QTest::newRow("limiter on") << 8 << Bytes{1} << 1;
    QTest::newRow("sanction 10 s") << 9 << Bytes{10} << 10;
    QTest::newRow("sanction 30 s") << 9 << Bytes{30} << 30;
    QTest::newRow("reset 10 s") << 10 << Bytes{10} << 10;
    QTest::newRow("reset 60 s") << 10 << Bytes{60} << 60;
    QTest::newRow("SPL reduction on") << 11 << Bytes{1} << 1;
    // An 8-bit setting takes the first byte of a longer payload.
    QTest::newRow("8-bit, two bytes sent") << 6 << Bytes{42, 0x7F} << 42;
}

void TestSimRequests::setGetRoundTrip()
{
    QFETCH(int, index);
    QFETCH(Bytes, payload);
    QFETCH(int, expected);
    CSimMeter meter;

    const auto set = Send(meter, MakeRequest(CMD_PARAM_SET, std::uint8_t(index), payload));
    QCOMPARE(set.size(), std::size_t(1));
    QCOMPARE(Command(set[0]), CMD_PARAM_SET);
    QCOMPARE(Status(set[0]), std::uint8_t(1));
    // The set reply already carries the stored value as its first two payload bytes.
    QCOMPARE(int(PayloadU16(set[0], 0)), expected);

    const auto get = Send(meter, MakeRequest(CMD_PARAM_GET, std::uint8_t(index)));
    QCOMPARE(get.size(), std::size_t(1));
    QCOMPARE(Command(get[0]), CMD_PARAM_GET);
    QCOMPARE(Status(get[0]), std::uint8_t(1));
    // A get reply has a two-byte payload for 8-bit settings too.
    QCOMPARE(Length(get[0]), std::uint8_t(2));
    QCOMPARE(int(PayloadU16(get[0], 0)), expected);

    std::uint16_t held = 0;
    // GetSetting reads the meter's state directly, not over the wire, and must agree with both
    // replies.
    QVERIFY(meter.GetSetting(std::uint8_t(index), held));
    QCOMPARE(int(held), expected);
}

void TestSimRequests::rejected_data()
{
    QTest::addColumn<CSimMeter::Variant>("variant");
    QTest::addColumn<Bytes>("request");

    const auto full = CSimMeter::Variant::WithLimiter;
    const auto small = CSimMeter::Variant::WithoutLimiter;
    auto set = [](int index, const Bytes& payload) {
        return MakeRequest(CMD_PARAM_SET, std::uint8_t(index), payload);
    };

    // The full meter has indices 0 to 11, so 12 and 255 are out of range.
    QTest::newRow("get index 12") << full << MakeRequest(CMD_PARAM_GET, 12);
    QTest::newRow("get index 255") << full << MakeRequest(CMD_PARAM_GET, 255);
    // Without the limiter the list ends at index 7, so index 8 and index 9 both fail.
    QTest::newRow("get limiter, no limiter") << small << MakeRequest(CMD_PARAM_GET, 8);
    QTest::newRow("set index 12") << full << set(12, {1});
    QTest::newRow("set sanction, no limiter") << small << set(9, {20});
    // A set with no payload is refused, and a 16-bit setting refuses a single byte.
    QTest::newRow("set without payload") << full << set(6, {});
    QTest::newRow("threshold, one byte") << full << set(3, {0xE8});
    // The threshold accepts 600 to 1200, so 599, 1201 and 0xFFFF fail.
    QTest::newRow("threshold 59.9 dB") << full << set(3, Le16(599));
    QTest::newRow("threshold 120.1 dB") << full << set(3, Le16(1201));
    QTest::newRow("threshold 0xFFFF") << full << set(3, Le16(0xFFFF));
    // The correction accepts -120 to +120; one step past either end fails.
    QTest::newRow("correction -12.1 dB") << full << set(2, Le16(-121));
    QTest::newRow("correction +12.1 dB") << full << set(2, Le16(121));
    QTest::newRow("filter 3") << full << set(1, {3});
    QTest::newRow("response 20") << full << set(4, {20});
    QTest::newRow("auto light 2") << full << set(5, {2});
    QTest::newRow("digits 100") << full << set(6, {100});
    QTest::newRow("bar 255") << full << set(7, {255});
    QTest::newRow("limiter 2") << full << set(8, {2});
    QTest::newRow("sanction 9 s") << full << set(9, {9});
    QTest::newRow("sanction 31 s") << full << set(9, {31});
    QTest::newRow("reset 9 s") << full << set(10, {9});
    QTest::newRow("reset 61 s") << full << set(10, {61});
    QTest::newRow("SPL reduction 2") << full << set(11, {2});
    // Flipping the lowest guard bit must be enough to refuse the lamp test.
    QTest::newRow("lamp test, guard off by one bit")
        << full << MakeRequest(CMD_LAMPTEST, 0, Guard(LAMPTEST_GUARD ^ 1u, 1));
    // Cutting the payload to its four guard bytes drops the argument byte, which also refuses the
    // request.
    Bytes guardOnly = Guard(LAMPTEST_GUARD, 1);
    guardOnly.resize(4);
    QTest::newRow("lamp test, guard only") << full << MakeRequest(CMD_LAMPTEST, 0, guardOnly);
    QTest::newRow("unknown command") << full << MakeRequest(0x77, 0, {1});
    // Commands 181, 180 and 184 are refused when their payload is shorter than the forms accepted
    // in serviceCommands.
    QTest::newRow("181 with one byte") << full << MakeRequest(CMD_181, 0, {1});
    QTest::newRow("180 with two bytes") << full << MakeRequest(CMD_180, 0, {1, 2});
    QTest::newRow("184 without value") << full << MakeRequest(CMD_184);
}

void TestSimRequests::rejected()
{
    QFETCH(CSimMeter::Variant, variant);
    QFETCH(Bytes, request);
    CSimMeter meter(variant);
    // Snapshot of all settings, compared after the request to show a refusal changes nothing.
    const auto before = Settings(meter);

    const auto replies = Send(meter, request);
    QCOMPARE(replies.size(), std::size_t(1));
    // A refusal echoes the request's command byte with status 0 and an empty payload.
    QCOMPARE(Command(replies[0]), request[1]);
    QCOMPARE(Status(replies[0]), std::uint8_t(0));
    QCOMPARE(Length(replies[0]), std::uint8_t(0));
    QCOMPARE(Settings(meter), before);
    // No refused row may start the lamp test either.
    QVERIFY(!meter.IsLampTestActive());
}

void TestSimRequests::echo_data()
{
    QTest::addColumn<Bytes>("payload");
    // 61 bytes is the largest payload; filled with 0xA0 onward so each position differs.
    Bytes full(61);
    for (std::size_t i = 0; i < full.size(); ++i)
        full[i] = std::uint8_t(0xA0 + i);
    QTest::newRow("empty") << Bytes{};
    QTest::newRow("one byte") << Bytes{0x5A};
    // Zeros inside the payload must come back too, so the echo does not stop at a zero byte.
    QTest::newRow("zeros inside") << Bytes{1, 0, 0, 2};
    QTest::newRow("61 bytes") << full;
}

void TestSimRequests::echo()
{
    QFETCH(Bytes, payload);
    CSimMeter meter;
    const auto replies = Send(meter, MakeRequest(CMD_ECHO, 0, payload));
    QCOMPARE(replies.size(), std::size_t(1));
    const SimReport& r = replies[0];
    QCOMPARE(Command(r), CMD_ECHO);
    QCOMPARE(Status(r), std::uint8_t(1));
    QCOMPARE(std::size_t(Length(r)), payload.size());
    // The reply payload must match the sent payload byte for byte.
    QCOMPARE(Bytes(r.begin() + 4, r.begin() + 4 + payload.size()), payload);
}

void TestSimRequests::lampTest()
{
    CSimMeter meter;
    // True only for a single reply to the lamp test with status 1.
    auto run = [&](std::uint8_t argument) {
        const auto replies = Send(meter, MakeRequest(CMD_LAMPTEST, 0, Guard(LAMPTEST_GUARD, argument)));
        return replies.size() == 1 && Command(replies[0]) == CMD_LAMPTEST && Status(replies[0]) == 1;
    };

    QVERIFY(run(1));
    QVERIFY(meter.IsLampTestActive());
    // One millisecond before the duration ends the test is still on; reaching the full duration
    // turns it off.
    meter.Advance(CSimMeter::LAMPTEST_DURATION_MS - 1);
    QVERIFY(meter.IsLampTestActive());
    meter.Advance(1);
    QVERIFY(!meter.IsLampTestActive());

    QVERIFY(run(1));
    QVERIFY(run(0)); // ends it early
    QVERIFY(!meter.IsLampTestActive());
}

void TestSimRequests::serviceCommands_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<Bytes>("payload");
    QTest::addColumn<int>("serviceValue"); // setting 0 afterwards

    QTest::newRow("48") << int(CMD_48) << Bytes{7} << 0;
    QTest::newRow("176") << int(CMD_176) << Bytes{7} << 0;
    QTest::newRow("177") << int(CMD_177) << Bytes{7} << 0;
    QTest::newRow("178") << int(CMD_178) << Bytes{7} << 0;
    QTest::newRow("179") << int(CMD_179) << Bytes{7} << 0;
    QTest::newRow("180") << int(CMD_180) << Bytes{0x34, 0x12, 7} << 0;
    QTest::newRow("181") << int(CMD_181) << Le16(0x1234) << 0;
    QTest::newRow("183") << int(CMD_183) << Le16(0x1234) << 0;
    QTest::newRow("185") << int(CMD_185) << Le16(0x1234) << 0;
    // Command 184 copies the register named by its byte into setting 0; register 0 reads 0xAA,
    // register 1 the software version and register 9 zero.
    QTest::newRow("184 register 0") << int(CMD_184) << Bytes{0} << 0xAA;
    QTest::newRow("184 register 1") << int(CMD_184) << Bytes{1} << int(CSimMeter::SW_VERSION);
    QTest::newRow("184 register 9") << int(CMD_184) << Bytes{9} << 0;
}

void TestSimRequests::serviceCommands()
{
    QFETCH(int, command);
    QFETCH(Bytes, payload);
    QFETCH(int, serviceValue);
    CSimMeter meter;
    // Start from a marker so that a register read of 0 shows.
    QCOMPARE(Status(Send(meter, MakeRequest(CMD_PARAM_SET, PARAM_USA__DUMMY, {0x55})).at(0)),
             std::uint8_t(1));
    // Every command other than 184 must leave the 0x55 marker untouched, so the expected value is
    // replaced.
    if (command != CMD_184)
        serviceValue = 0x55;

    const auto replies = Send(meter, MakeRequest(std::uint8_t(command), 0, payload));
    QCOMPARE(replies.size(), std::size_t(1));
    // Each service command is accepted with status 1 and echoes its command byte.
    QCOMPARE(int(Command(replies[0])), command);
    QCOMPARE(Status(replies[0]), std::uint8_t(1));

    const auto get = Send(meter, MakeRequest(CMD_PARAM_GET, PARAM_USA__DUMMY));
    QCOMPARE(get.size(), std::size_t(1));
    // Setting 0 read back over the wire shows whether the command wrote it.
    QCOMPARE(int(PayloadU16(get[0], 0)), serviceValue);
}

void TestSimRequests::garbage_data()
{
    QTest::addColumn<Bytes>("report");
    QTest::addColumn<bool>("answered"); // with status 0

    // MakeRequest builds a 65-byte report, so one extra zero makes a 66-byte report and resizing
    // makes one of 300.
    Bytes longSet = MakeRequest(CMD_PARAM_SET, PARAM_ILLUM_NUMBERS, {7});
    longSet.push_back(0);
    Bytes hugeSet = MakeRequest(CMD_PARAM_SET, PARAM_ILLUM_NUMBERS, {7});
    hugeSet.resize(300, 0);
    // A 61-byte echo is the largest legal one; its length byte is then raised to 62, one past the
    // limit.
    Bytes echoAll = MakeRequest(CMD_ECHO, 0, Bytes(61, 0x11));
    echoAll[3] = 62;
    // Length byte 255 claims far more than any report can hold.
    Bytes echo255 = MakeRequest(CMD_ECHO);
    echo255[3] = 255;

    // Reports shorter than the four-byte header get no reply at all.
    QTest::newRow("empty") << Bytes{} << false;
    QTest::newRow("report id only") << Bytes{0} << false;
    QTest::newRow("two bytes") << Bytes{0, CMD_PARAM_SET} << false;
    QTest::newRow("three bytes") << Bytes{0, CMD_PARAM_SET, PARAM_ILLUM_NUMBERS} << false;
    // A complete header whose length claims more payload than the report holds is answered with
    // status 0.
    QTest::newRow("header claims 1, has 0") << Bytes{0, CMD_PARAM_SET, PARAM_ILLUM_NUMBERS, 1} << true;
    QTest::newRow("set claims 2, has 1") << Bytes{0, CMD_PARAM_SET, PARAM_GREEN_RED_THRESHOLD, 2, 0xE8}
                                          << true;
    QTest::newRow("echo claims 61 in 10 bytes") << Bytes{0, CMD_ECHO, 0, 61, 1, 2, 3, 4, 5, 6} << true;
    QTest::newRow("lamp test claims 5, has 4") << Bytes{0, CMD_LAMPTEST, 0, 5, 1, 2, 3, 4} << true;
    QTest::newRow("echo claims 62 in 65 bytes") << echoAll << true;
    QTest::newRow("echo claims 255 in 65 bytes") << echo255 << true;
    // Reports longer than 65 bytes are dropped without a reply.
    QTest::newRow("66-byte set") << longSet << false;
    QTest::newRow("300-byte set") << hugeSet << false;
    // A reply to these would read as an event or diagnostic report.
    QTest::newRow("event command from the host") << MakeRequest(0xE0, 0, {1, 2, 3}) << false;
    QTest::newRow("diagnostic command from the host") << MakeRequest(0xEF) << false;
}

// Each report sits in a heap block of exactly its size, so a read past it
// shows under AddressSanitizer.
void TestSimRequests::garbage()
{
    QFETCH(Bytes, report);
    QFETCH(bool, answered);
    CSimMeter meter;
    const auto before = Settings(meter);

    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[report.size()]);
    std::copy(report.begin(), report.end(), exact.get());
    // The write itself succeeds even for garbage; only the reply shows whether it was understood.
    QVERIFY(meter.WriteOutputReport(exact.get(), report.size()));

    const auto replies = Replies(meter.TakeInputReports());
    QCOMPARE(replies.size(), std::size_t(answered ? 1 : 0));
    if (answered) {
        QCOMPARE(Command(replies[0]), report[1]);
        QCOMPARE(Status(replies[0]), std::uint8_t(0));
        QCOMPARE(Length(replies[0]), std::uint8_t(0));
    }
    QCOMPARE(Settings(meter), before);
    // Every written report, well formed or not, is logged exactly as its bytes were given.
    QCOMPARE(meter.GetReceivedReports().size(), std::size_t(1));
    QCOMPARE(meter.GetReceivedReports()[0], report);
}

void TestSimRequests::nullBuffer()
{
    CSimMeter meter;
    // A null buffer with a nonzero size is refused outright and not logged.
    QVERIFY(!meter.WriteOutputReport(nullptr, 8));
    QVERIFY(meter.GetReceivedReports().empty());
    QVERIFY(meter.WriteOutputReport(nullptr, 0)); // an empty report, taken and ignored
    QVERIFY(meter.TakeInputReports().empty());
}

void TestSimRequests::receivedLog()
{
    CSimMeter meter;
    // The two-byte report in the middle is logged like the others even though it is too short to
    // answer.
    const std::vector<Bytes> written = {MakeRequest(CMD_SYSINFO), Bytes{0, 1},
                                        MakeRequest(CMD_PARAM_SET, 3, Le16(900))};
    for (const Bytes& report : written)
        meter.WriteOutputReport(report.data(), report.size());
    QCOMPARE(meter.GetReceivedReports(), written);
    // Clearing the log empties it for the next part of a test.
    meter.ClearReceivedReports();
    QVERIFY(meter.GetReceivedReports().empty());
}

void TestSimRequests::handlerTakesReports()
{
    CSimMeter meter;
    Send(meter, MakeRequest(CMD_PARAM_SET, PARAM_ILLUM_BAR, {1})); // drains
    // Two echoes queue their replies before any handler is set.
    meter.WriteOutputReport(MakeRequest(CMD_ECHO, 0, {1}).data(), REPORT_SIZE);
    meter.WriteOutputReport(MakeRequest(CMD_ECHO, 0, {2}).data(), REPORT_SIZE);

    std::vector<SimReport> handed;
    // Setting a handler first hands it every queued report, oldest first.
    meter.SetInputReportHandler([&handed](const SimReport& r) { handed.push_back(r); });
    QCOMPARE(handed.size(), std::size_t(2)); // the queued ones first, in order
    QCOMPARE(handed[0][4], std::uint8_t(1));
    QCOMPARE(handed[1][4], std::uint8_t(2));

    meter.WriteOutputReport(MakeRequest(CMD_ECHO, 0, {3}).data(), REPORT_SIZE);
    QCOMPARE(handed.size(), std::size_t(3));
    QCOMPARE(handed[2][4], std::uint8_t(3));
    // While a handler is set, new replies go straight to it and nothing stays queued.
    QVERIFY(meter.TakeInputReports().empty());

    // An empty handler restores queuing, so the fourth reply waits for TakeInputReport.
    meter.SetInputReportHandler({});
    meter.WriteOutputReport(MakeRequest(CMD_ECHO, 0, {4}).data(), REPORT_SIZE);
    QCOMPARE(handed.size(), std::size_t(3));
    SimReport r{};
    QVERIFY(meter.TakeInputReport(r));
    QCOMPARE(r[4], std::uint8_t(4));
}

void TestSimRequests::noReplies()
{
    CSimMeter meter;
    // With replies off, a request still takes effect but its reply is dropped.
    meter.SetRepliesEnabled(false);
    QVERIFY(Send(meter, MakeRequest(CMD_PARAM_SET, PARAM_GREEN_RED_THRESHOLD, Le16(800))).empty());
    meter.Advance(5000);
    const auto reports = meter.TakeInputReports();
    QVERIFY(Replies(reports).empty());
    QVERIFY(!Events(reports).empty()); // the meter itself runs on

    std::uint16_t threshold = 0;
    QVERIFY(meter.GetSetting(PARAM_GREEN_RED_THRESHOLD, threshold));
    QCOMPARE(threshold, std::uint16_t(800)); // the request acted, its reply was lost

    meter.SetRepliesEnabled(true);
    QCOMPARE(Send(meter, MakeRequest(CMD_SYSINFO)).size(), std::size_t(1));
}

void TestSimRequests::lateReplies()
{
    CSimMeter meter;
    // The delay is fixed per request when it is sent, so the first request is due at 300 ms and
    // the second, sent under a 100 ms delay, at 100 ms.
    meter.SetReplyDelay(300);
    QVERIFY(Send(meter, MakeRequest(CMD_PARAM_GET, PARAM_GREEN_RED_THRESHOLD)).empty());
    meter.SetReplyDelay(100);
    QVERIFY(Send(meter, MakeRequest(CMD_PARAM_GET, PARAM_ILLUM_BAR)).empty());

    // At 99 ms nothing is due; at 100 ms the bar setting's default of 50 arrives.
    meter.Advance(99);
    QVERIFY(Replies(meter.TakeInputReports()).empty());
    meter.Advance(1);
    auto replies = Replies(meter.TakeInputReports());
    QCOMPARE(replies.size(), std::size_t(1));
    QCOMPARE(PayloadU16(replies[0], 0), std::uint16_t(50)); // the later request, due first

    // At 299 ms the first reply is still pending; at 300 ms it arrives with the default threshold
    // of 1000.
    meter.Advance(199);
    QVERIFY(Replies(meter.TakeInputReports()).empty());
    meter.Advance(1);
    replies = Replies(meter.TakeInputReports());
    QCOMPARE(replies.size(), std::size_t(1));
    QCOMPARE(Command(replies[0]), CMD_PARAM_GET);
    QCOMPARE(Status(replies[0]), std::uint8_t(1));
    QCOMPARE(PayloadU16(replies[0], 0), std::uint16_t(1000));

    // Delay 0 restores immediate replies.
    meter.SetReplyDelay(0);
    QCOMPARE(Send(meter, MakeRequest(CMD_SYSINFO)).size(), std::size_t(1));
}

void TestSimRequests::wrongCommand_data()
{
    QTest::addColumn<int>("command");
    QTest::newRow("identity") << int(CMD_SYSINFO);
    QTest::newRow("get") << int(CMD_PARAM_GET);
    QTest::newRow("lamp test") << int(CMD_LAMPTEST);
    QTest::newRow("0x60, flipped would be an event") << 0x60;
    QTest::newRow("0x6F, flipped would be diagnostic") << 0x6F;
}

void TestSimRequests::wrongCommand()
{
    QFETCH(int, command);
    CSimMeter meter;
    // With wrong reply commands on, the one report a request produces carries another command, yet
    // still reads as a reply rather than an event or diagnostic.
    meter.SetWrongReplyCommand(true);
    meter.WriteOutputReport(MakeRequest(std::uint8_t(command)).data(), REPORT_SIZE);
    const auto reports = meter.TakeInputReports();
    QCOMPARE(reports.size(), std::size_t(1));
    QVERIFY(int(Command(reports[0])) != command);
    QVERIFY(IsReply(reports[0]));
}

void TestSimRequests::stalled()
{
    CSimMeter meter;
    // A stalled meter refuses writes: nothing is logged or answered.
    meter.SetStalled(true);
    QVERIFY(!meter.AcceptsWrite());
    const Bytes set = MakeRequest(CMD_PARAM_SET, PARAM_ILLUM_NUMBERS, {9});
    QVERIFY(!meter.WriteOutputReport(set.data(), set.size()));
    QVERIFY(meter.GetReceivedReports().empty());
    meter.Advance(1000);
    const auto reports = meter.TakeInputReports();
    QVERIFY(Replies(reports).empty());
    // Events keep coming while stalled, and the setting keeps its default of 50.
    QVERIFY(!Events(reports).empty());
    QCOMPARE(Settings(meter)[PARAM_ILLUM_NUMBERS], std::uint16_t(50));

    meter.SetStalled(false);
    QVERIFY(meter.AcceptsWrite());
    // Once unstalled, the same request is answered and applied.
    QCOMPARE(Send(meter, set).size(), std::size_t(1));
    QCOMPARE(Settings(meter)[PARAM_ILLUM_NUMBERS], std::uint16_t(9));
}

QTEST_APPLESS_MAIN(TestSimRequests)
#include "tst_simrequests.moc"
