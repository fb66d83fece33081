// The meter requests over a pipe, against the simulated meter and, for
// answers a well-behaved meter never gives, a scripted one.

#include "AppMetaTypes.h"
#include "AppProtocol.h"
#include "CAppDataHandler.h"
#include "MeterFixture.h"
#include "TestReports.h"

#include <QElapsedTimer>
#include <QTest>

#include <map>
#include <memory>

namespace {

// Byte length of a report at the fixture's default size. A list request written at this size is
// its three leading bytes followed by 62 zero bytes, as ListRead checks, and at most 61 payload
// bytes fit behind the four-byte header.
constexpr int FullLength = 65;
// Used only by the late-reply case of MeterFaults: the simulated meter holds its answer back for
// LateReplyDelayMs while the attachment's clock runs in ClockTickMs steps, and the get must still
// fail.
constexpr std::uint32_t ClockTickMs = 10;
constexpr std::uint32_t LateReplyDelayMs = 1500;

// Every request of the handler, with fixed arguments.
enum class Request {
    // Each value selects one handler call in Run; tests pass them as data-column values, hence the
    // metatype declaration further down.
    Identity,
    ParameterList,
    GetThreshold,
    SetCorrection,  // index 2, -120
    SetIllumDigits, // index 6, 0x128
    Lamptest,
    Command48,
    Command176,
    Command177,
    Command178,
    Command179,
    Command180,
    Command181,
    Command183,
    Command184,
    Command185,
    Echo,           // Count bytes 1, 2, 3, ...
    Raw,            // Count bytes 0xA1, 0xA2, ...
};

// Returns Count consecutive byte values starting at First, e.g. Counting(3, 0xA1) gives A1 A2 A3;
// a Count of zero or less gives an empty array.
QByteArray Counting(int Count, int First)
{
    QByteArray Bytes;
    for (int i = 0; i < Count; ++i)
        Bytes.append(char(First + i));
    return Bytes;
}

// Issues one request and returns the handler's result. Count matters only for Echo and Raw: Echo
// gets it narrowed to quint8, Raw gets it unchanged, so a negative or oversized length reaches the
// handler's own checks while the byte buffers hold max(Count, 0) bytes. Value takes a get's answer
// and is then dropped.
bool Run(Request Kind, CAppDataHandler &Handler, CAppParameterList &List, int Count = 3)
{
    quint16 Value = 0;
    CAppReplyReport Reply;
    const QByteArray EchoBytes = Counting(qMax(Count, 0), 1);
    const QByteArray RawBytes = Counting(qMax(Count, 0), 0xA1);
    switch (Kind) {
    case Request::Identity: return Handler.ReadSystemInfo();
    case Request::ParameterList: return Handler.ReadParameterList(List);
    case Request::GetThreshold: return Handler.GetParameter(List, PARAM_GREEN_RED_THRESHOLD, Value);
    case Request::SetCorrection: return Handler.SetParameter(List, PARAM_MIC_CORRECTION, -120);
    case Request::SetIllumDigits: return Handler.SetParameter(List, PARAM_ILLUM_NUMBERS, 0x128);
    case Request::Lamptest: return Handler.Lamptest(1);
    case Request::Command48: return Handler.SendCommand48(0x11);
    case Request::Command176: return Handler.SendCommand176(0x22);
    case Request::Command177: return Handler.SendCommand177(0x33);
    case Request::Command178: return Handler.SendCommand178(0x44);
    case Request::Command179: return Handler.SendCommand179(0x55);
    case Request::Command180: return Handler.SendCommand180(0x1234, 0x56);
    case Request::Command181: return Handler.SendCommand181(0x789A);
    case Request::Command183: return Handler.SendCommand183(0xBCDE);
    case Request::Command184: return Handler.SendCommand184(0);
    case Request::Command185: return Handler.SendCommand185(0x0102);
    case Request::Echo:
        return Handler.Echo(reinterpret_cast<const quint8 *>(EchoBytes.constData()), quint8(Count), Reply);
    case Request::Raw:
        return Handler.SendRaw(reinterpret_cast<const quint8 *>(RawBytes.constData()), Count,
                               CAppDataHandler::WriteTimeoutMs);
    }
    // Reached only for a value outside the enum.
    return false;
}

// Returns LAMPTEST_GUARD as four bytes, lowest first. The lamp-test row of WireBytes expects them
// between the header 00 b6 00 05 and the argument byte, making the payload 4 + 1 = 5 bytes.
QByteArray GuardBytes()
{
    QByteArray Bytes;
    for (int i = 0; i < 4; ++i)
        Bytes.append(char(LAMPTEST_GUARD >> (8 * i)));
    return Bytes;
}

// A setting record as a meter sends it: value, type, seven descriptor
// bytes, a zero-terminated name.
QByteArray Record(int Index, quint8 Type = 1)
{
    // The value is two bytes, low first, so it equals Index. For Index 3 the record is 03 00 01,
    // seven 01 bytes, 'S' '3' and a zero: 13 bytes in all. ListRead later expects the name S3 for
    // it.
    return QByteArray(1, char(Index)) + '\0' + char(Type) + QByteArray(7, '\x01')
         + "S" + QByteArray::number(Index) + '\0';
}

// Builds Count parameters from CMD_PARAM_INFO reports carrying Record payloads, with no meter
// involved. Tests use it for a list that exists when no pipe is open, or as stale contents that a
// list read must replace.
CAppParameterList MakeList(int Count)
{
    CAppParameterList List;
    for (int i = 0; i < Count; ++i) {
        const QByteArray Payload = Record(i);
        List.append(CAppParameter(MakeReport(FullLength, quint8(Payload.size()), Payload, CMD_PARAM_INFO)));
    }
    return List;
}

// The list-read answers of a scripted meter.
struct CListScript
{
    // The defaults script a clean read of twelve records: -1 matches no index, since the responder
    // reads indices as unsigned bytes. LostTimes is counted per index, so LostTimes 1 lets the
    // second request for LostIndex succeed.
    int RecordCount = 12;  // indices below get a record, the next an empty reply
    int ShortIndex = -1;   // gets a record with payload length 5
    int RejectIndex = -1;  // gets status 0
    int LostIndex = -1;    // its first LostTimes requests get no reply
    int LostTimes = 0;
};

// Both ends are included, so Range(0, 12) has 13 values: twelve records plus the request that is
// answered empty. First above Last gives an empty list.
QList<int> Range(int First, int Last)
{
    QList<int> Values;
    for (int i = First; i <= Last; ++i)
        Values.append(i);
    return Values;
}

// Treats byte 1 of each written report as its command and byte 2 as its index. Returns the indices
// of the reports for Command, in write order; every report must be at least three bytes long.
QList<int> CommandIndices(const QList<QByteArray> &Written, quint8 Command)
{
    QList<int> Indices;
    for (const QByteArray &Report : Written)
        if (quint8(Report.at(1)) == Command)
            Indices.append(quint8(Report.at(2)));
    return Indices;
}

} // namespace

// Declared so these types can serve as QTest data columns and QFETCH targets.
Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(CListScript)
Q_DECLARE_METATYPE(CSimMeter::Variant)

class TestMeterRequests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void DeviceGone_data();
    void DeviceGone();
    void WireBytes_data();
    void WireBytes();
    void PayloadMustFit_data();
    void PayloadMustFit();
    void SimulatorIdentityAndList_data();
    void SimulatorIdentityAndList();
    void IdentityReply_data();
    void IdentityReply();
    void ListRead_data();
    void ListRead();
    void GetReply_data();
    void GetReply();
    void SetParameter_data();
    void SetParameter();
    void EchoLength_data();
    void EchoLength();
    void MeterFaults_data();
    void MeterFaults();
};

void TestMeterRequests::initTestCase()
{
    RegisterAppMetaTypes();
}

void TestMeterRequests::DeviceGone_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<bool>("withPipe");

    // Only a subset of the requests is listed. Each runs once against a device removed after
    // connecting and once with no pipe opened at all.
    const QList<QPair<const char *, Request>> Requests = {
        { "identity", Request::Identity }, { "list", Request::ParameterList },
        { "get", Request::GetThreshold }, { "set", Request::SetCorrection },
        { "lamp test", Request::Lamptest }, { "48", Request::Command48 },
        { "180", Request::Command180 }, { "181", Request::Command181 },
        { "184", Request::Command184 }, { "echo", Request::Echo }, { "raw", Request::Raw },
    };
    for (const auto &[pName, Kind] : Requests) {
        QTest::addRow("unplugged, %s", pName) << Kind << true;
        QTest::addRow("no pipe, %s", pName) << Kind << false;
    }
}

// The raw send has no presence test, but its write cannot reach a removed
// device either.
void TestMeterRequests::DeviceGone()
{
    QFETCH(Request, request);
    QFETCH(bool, withPipe);

    CMeterFixture Fixture;
    Fixture.AttachSimulator();
    CAppParameterList List;
    // With a pipe, the list is read from the simulator before unplugging, so get and set see real
    // entries. Without one, MakeList supplies twelve entries because nothing could answer a read.
    if (withPipe) {
        QVERIFY(Fixture.Connect());
        QVERIFY(Fixture.m_Handler.ReadParameterList(List));
        QVERIFY(Fixture.m_pInterface->Unplug());
    } else {
        List = MakeList(12);
    }
    // Drops the list read's reports so that only writes made by the request itself are counted.
    Fixture.m_pInterface->ClearWrittenReports();

    QVERIFY(!Run(request, Fixture.m_Handler, List));
    // Once the device is gone, the request must fail before writing anything.
    if (withPipe)
        QVERIFY(Fixture.Written().isEmpty());
    // A failed list read leaves the list empty, even when it held twelve entries before.
    if (request == Request::ParameterList)
        QVERIFY(List.isEmpty());
}

void TestMeterRequests::WireBytes_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QByteArray>("bytes");

    // Each expected value is the start of the one written report, and MakeOutput extends it to the
    // full report. After byte 0 the bytes run command, index, payload length, payload; a get of
    // index 3, for example, is 05 03 00.
    QTest::newRow("identity") << Request::Identity << QByteArray::fromHex("00000000");
    QTest::newRow("get index 3") << Request::GetThreshold << QByteArray::fromHex("00050300");
    // -120 goes out as the 16-bit value 0xFF88, low byte first, with payload length 2.
    QTest::newRow("set -120 on index 2") << Request::SetCorrection << QByteArray::fromHex("0006020288ff");
    // Index 6 is an 8-bit setting, so only the low byte 0x28 of 0x128 is sent, with payload length
    // 1.
    QTest::newRow("8-bit set 0x128 on index 6") << Request::SetIllumDigits << QByteArray::fromHex("0006060128");
    QTest::newRow("lamp test 1") << Request::Lamptest
                                 << QByteArray::fromHex("00b60005") + GuardBytes() + '\x01';
    QTest::newRow("48") << Request::Command48 << QByteArray::fromHex("0030000111");
    QTest::newRow("176") << Request::Command176 << QByteArray::fromHex("00b0000122");
    QTest::newRow("177") << Request::Command177 << QByteArray::fromHex("00b1000133");
    QTest::newRow("178") << Request::Command178 << QByteArray::fromHex("00b2000144");
    QTest::newRow("179") << Request::Command179 << QByteArray::fromHex("00b3000155");
    // 0x1234 goes low byte first, then 0x56, giving payload length 3.
    QTest::newRow("180") << Request::Command180 << QByteArray::fromHex("00b40003341256");
    QTest::newRow("181") << Request::Command181 << QByteArray::fromHex("00b500029a78");
    QTest::newRow("183") << Request::Command183 << QByteArray::fromHex("00b70002debc");
    QTest::newRow("184 with 0") << Request::Command184 << QByteArray::fromHex("00b8000100");
    QTest::newRow("185") << Request::Command185 << QByteArray::fromHex("00b900020201");
    QTest::newRow("echo") << Request::Echo << QByteArray::fromHex("001f0003010203");
    // The raw bytes follow four zero bytes and carry no command or length of their own.
    QTest::newRow("raw") << Request::Raw << QByteArray::fromHex("00000000a1a2a3");
}

// Each request writes exactly one full-size report: its header and payload,
// zeros behind them. The simulator takes every one of them.
void TestMeterRequests::WireBytes()
{
    QFETCH(Request, request);
    QFETCH(QByteArray, bytes);

    CMeterFixture Fixture;
    Fixture.AttachSimulator();
    QVERIFY(Fixture.Connect());
    CAppParameterList List;
    // SetParameter and GetParameter take the list, so it is read from the simulator first.
    // Clearing afterwards keeps the read's reports out of the comparison.
    QVERIFY(Fixture.m_Handler.ReadParameterList(List));
    Fixture.m_pInterface->ClearWrittenReports();

    QVERIFY(Run(request, Fixture.m_Handler, List));
    QCOMPARE(Fixture.Written(), QList<QByteArray>({ MakeOutput(bytes) }));
}

void TestMeterRequests::PayloadMustFit_data()
{
    QTest::addColumn<int>("outputLength");
    QTest::addColumn<Request>("request");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("sent");

    // A request is written only if the output report holds its four header bytes plus its payload.
    // At length 5 one payload byte fits, so echo 1, raw 1 and 184 go out while 181, with two
    // bytes, does not. The 8-bit set sends one byte yet still needs length 6, and the lamp test
    // needs 4 + 5 = 9.
    QTest::newRow("3: identity") << 3 << Request::Identity << 0 << false;
    QTest::newRow("3: raw, no bytes") << 3 << Request::Raw << 0 << false;
    QTest::newRow("5: identity") << 5 << Request::Identity << 0 << true;
    QTest::newRow("5: 184") << 5 << Request::Command184 << 0 << true;
    QTest::newRow("5: 8-bit set needs two bytes") << 5 << Request::SetIllumDigits << 0 << false;
    QTest::newRow("5: 181") << 5 << Request::Command181 << 0 << false;
    QTest::newRow("5: echo 1") << 5 << Request::Echo << 1 << true;
    QTest::newRow("5: echo 2") << 5 << Request::Echo << 2 << false;
    QTest::newRow("5: raw 1") << 5 << Request::Raw << 1 << true;
    QTest::newRow("5: raw 2") << 5 << Request::Raw << 2 << false;
    QTest::newRow("6: 16-bit set") << 6 << Request::SetCorrection << 0 << true;
    QTest::newRow("6: 8-bit set") << 6 << Request::SetIllumDigits << 0 << true;
    QTest::newRow("6: 180") << 6 << Request::Command180 << 0 << false;
    QTest::newRow("8: lamp test") << 8 << Request::Lamptest << 0 << false;
    QTest::newRow("9: lamp test") << 9 << Request::Lamptest << 0 << true;
    // 61 = 65 - 4 is the largest echo or raw payload. An echo count of 255 survives the narrowing
    // to quint8 unchanged and is refused the same way.
    QTest::newRow("65: echo 61") << 65 << Request::Echo << 61 << true;
    QTest::newRow("65: echo 62") << 65 << Request::Echo << 62 << false;
    QTest::newRow("65: echo 255") << 65 << Request::Echo << 255 << false;
    QTest::newRow("65: raw 61") << 65 << Request::Raw << 61 << true;
    QTest::newRow("65: raw 62") << 65 << Request::Raw << 62 << false;
    // A negative raw length is refused rather than sent.
    QTest::newRow("65: raw -1") << 65 << Request::Raw << -1 << false;
}

void TestMeterRequests::PayloadMustFit()
{
    QFETCH(int, outputLength);
    QFETCH(Request, request);
    QFETCH(int, count);
    QFETCH(bool, sent);

    km90::platform::VirtualHidInterfaceInfo Info;
    Info.outputReportByteLength = USHORT(outputLength);
    CMeterFixture Fixture(Info);
    Fixture.AttachSimulator();
    QVERIFY(Fixture.Connect());
    CAppParameterList List;
    // Below four bytes not even the list request fits, so the list stays empty there.
    if (outputLength >= 4)
        QVERIFY(Fixture.m_Handler.ReadParameterList(List));
    const CAppParameterList Before = List;
    Fixture.m_pInterface->ClearWrittenReports();

    QCOMPARE(Run(request, Fixture.m_Handler, List, count), sent);
    QCOMPARE(Fixture.Written().size(), sent ? 1 : 0);
    // A refused request must leave the list alone, although an accepted set changes it before the
    // meter answers.
    if (!sent) {
        for (int i = 0; i < List.size(); ++i)
            QCOMPARE(List.at(i).m_Value, Before.at(i).m_Value);
    }
}

void TestMeterRequests::SimulatorIdentityAndList_data()
{
    QTest::addColumn<CSimMeter::Variant>("variant");
    QTest::addColumn<int>("settings");

    // The two simulated meter variants differ in how many settings their lists hold.
    QTest::newRow("with limiter") << CSimMeter::Variant::WithLimiter << 12;
    QTest::newRow("without limiter") << CSimMeter::Variant::WithoutLimiter << 8;
}

void TestMeterRequests::SimulatorIdentityAndList()
{
    QFETCH(CSimMeter::Variant, variant);
    QFETCH(int, settings);

    CMeterFixture Fixture;
    Fixture.AttachSimulator(variant);
    QVERIFY(Fixture.Connect());

    QVERIFY(Fixture.m_Handler.ReadSystemInfo());
    QVERIFY(Fixture.m_Handler.m_SystemInfo.IsValid());
    QCOMPARE(Fixture.m_Handler.m_SystemInfo.GetSwVersion(), CSimMeter::SW_VERSION);
    QCOMPARE(Fixture.m_Handler.m_SystemInfo.GetHwVersion(), CSimMeter::HW_VERSION);

    CAppParameterList List;
    QVERIFY(Fixture.m_Handler.ReadParameterList(List));
    QCOMPARE(List.size(), settings);
    for (int i = 0; i < settings; ++i) {
        std::uint16_t Value = 0;
        QVERIFY(Fixture.m_pMeter->GetSetting(std::uint8_t(i), Value));
        // Each list entry must carry the value stored in the simulator, and every entry needs a
        // name.
        QCOMPARE(List.at(i).m_Value, Value);
        QVERIFY(!List.at(i).m_Name.isEmpty());
    }
    // These checks run for both variants, so all three indices must lie within the eight-entry
    // list.
    QVERIFY(List.at(PARAM_MIC_CORRECTION).Is16Bit());
    QVERIFY(List.at(PARAM_GREEN_RED_THRESHOLD).Is16Bit());
    QVERIFY(!List.at(PARAM_INPUT_FILTER).Is16Bit());
}

void TestMeterRequests::IdentityReply_data()
{
    QTest::addColumn<int>("inputLength");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");

    const QByteArray Identity = QByteArray::fromHex("000c0a00590107051112131415161718");
    // The identity is accepted only with payload length exactly 16, status STATUS_OK and the
    // CMD_SYSINFO command.
    QTest::newRow("payload length 16") << 65 << MakeInput(CMD_SYSINFO, STATUS_OK, 16, Identity) << true;
    QTest::newRow("payload length 15") << 65 << MakeInput(CMD_SYSINFO, STATUS_OK, 15, Identity) << false;
    QTest::newRow("payload length 17") << 65 << MakeInput(CMD_SYSINFO, STATUS_OK, 17, Identity) << false;
    QTest::newRow("status 0") << 65 << MakeInput(CMD_SYSINFO, 0, 16, Identity) << false;
    QTest::newRow("another command") << 65 << MakeInput(CMD_PARAM_GET, STATUS_OK, 16, Identity) << false;
    // A 20-byte report holds the 4-byte header plus 16 payload bytes. At 19 bytes a claimed length
    // of 16 no longer fits, and the reply is refused.
    QTest::newRow("16 bytes in a 20-byte report") << 20 << MakeInput(CMD_SYSINFO, STATUS_OK, 16, Identity, 20)
                                                  << true;
    QTest::newRow("16 claimed in a 19-byte report") << 19 << MakeInput(CMD_SYSINFO, STATUS_OK, 16, Identity, 19)
                                                    << false;
}

void TestMeterRequests::IdentityReply()
{
    QFETCH(int, inputLength);
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);

    km90::platform::VirtualHidInterfaceInfo Info;
    Info.inputReportByteLength = USHORT(inputLength);
    CMeterFixture Fixture(Info);
    Fixture.SetResponder([reply](const QByteArray &) { return QList<QByteArray>({ reply }); });
    QVERIFY(Fixture.Connect());
    CSystemInfo &Identity = Fixture.m_Handler.m_SystemInfo;
    // 0x5A in every byte tells an untouched record apart from one overwritten with the reply's
    // bytes or with zeros.
    std::fill(std::begin(Identity.m_Data), std::end(Identity.m_Data), quint8(0x5A));
    const QByteArray Before(reinterpret_cast<const char *>(Identity.m_Data), CSystemInfo::DataLengthBytes);

    QCOMPARE(Fixture.m_Handler.ReadSystemInfo(), ok);
    const QByteArray After(reinterpret_cast<const char *>(Identity.m_Data), CSystemInfo::DataLengthBytes);
    // On success the record is the 16 bytes after the reply's 4-byte header; on failure not a byte
    // of it changes.
    QCOMPARE(After, ok ? reply.mid(4, CSystemInfo::DataLengthBytes) : Before);
    // Exactly one identity request is written, with four zero header bytes.
    QCOMPARE(Fixture.Written(), QList<QByteArray>({ MakeOutput(QByteArray(4, '\0')) }));
}

void TestMeterRequests::ListRead_data()
{
    QTest::addColumn<CListScript>("script");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("records");
    QTest::addColumn<QList<int>>("invalid");
    QTest::addColumn<QList<int>>("requested");
    QTest::addColumn<int>("minElapsedMs");

    CListScript Script;
    // requested lists the index of each list request, in order. After twelve records the empty
    // reply for index 12 ends the read with success, so 13 requests go out.
    QTest::newRow("twelve records") << Script << true << 12 << QList<int>() << Range(0, 12) << 0;

    Script = {};
    Script.RecordCount = 0;
    // An empty reply at index 0 is a successful read of an empty list.
    QTest::newRow("empty first reply") << Script << true << 0 << QList<int>() << QList<int>({ 0 }) << 0;

    Script = {};
    Script.ShortIndex = 3;
    // A record claiming length 5 is kept but marked invalid. The read goes on to the end and then
    // reports failure.
    QTest::newRow("short record at index 3") << Script << false << 12 << QList<int>({ 3 }) << Range(0, 12) << 0;

    Script = {};
    Script.RejectIndex = 5;
    // A status of 0 stops the read at once; records 0 to 4 stay and the read fails.
    QTest::newRow("status 0 at index 5") << Script << false << 5 << QList<int>() << Range(0, 5) << 0;

    Script = {};
    Script.LostIndex = 2;
    Script.LostTimes = 1;
    // Index 2 is asked twice, and the test requires at least 900 ms for the wait on the lost reply
    // before the second request.
    QTest::newRow("no reply for index 2, then one") << Script << true << 12 << QList<int>()
                                                    << Range(0, 2) + Range(2, 12) << 900;

    Script = {};
    Script.LostIndex = 2;
    Script.LostTimes = 1000;
    const int Attempts = 1 + CAppDataHandler::ListReadRetries;
    // Index 2 is asked 1 + ListReadRetries times, each attempt taking at least 900 ms. The read
    // then fails with records 0 and 1 kept.
    QTest::newRow("no reply for index 2 at all") << Script << false << 2 << QList<int>()
                                                 << Range(0, 1) + QList<int>(Attempts, 2) << 900 * Attempts;

    Script = {};
    Script.RecordCount = 256;
    // Every index from 0 to 255 gets a record, so no empty reply ends the list. The read stops
    // after index 255 with 256 records and fails.
    QTest::newRow("a record for every index") << Script << false << 256 << QList<int>() << Range(0, 255) << 0;
}

void TestMeterRequests::ListRead()
{
    QFETCH(CListScript, script);
    QFETCH(bool, ok);
    QFETCH(int, records);
    QFETCH(QList<int>, invalid);
    QFETCH(QList<int>, requested);
    QFETCH(int, minElapsedMs);

    CMeterFixture Fixture;
    // The lambda is not mutable, so the per-index request counts sit behind a shared pointer that
    // all its copies share. A new index starts at 0, and the post-increment yields how many
    // earlier requests it had.
    auto pSeen = std::make_shared<std::map<int, int>>();
    Fixture.SetResponder([script, pSeen](const QByteArray &Request) {
        const int Index = quint8(Request.at(2));
        const int Seen = (*pSeen)[Index]++;
        if (Index == script.LostIndex && Seen < script.LostTimes)
            return QList<QByteArray>();
        if (Index == script.RejectIndex)
            return QList<QByteArray>({ MakeInput(CMD_PARAM_INFO, 0, 0) });
        // Indices at or past RecordCount get an empty payload. The short index claims length 5
        // while still carrying the whole record.
        QByteArray Payload = Index < script.RecordCount ? Record(Index) : QByteArray();
        const quint8 Length = Index == script.ShortIndex ? 5 : quint8(Payload.size());
        return QList<QByteArray>({ MakeInput(CMD_PARAM_INFO, STATUS_OK, Length, Payload) });
    });
    QVERIFY(Fixture.Connect());
    // Three stale entries show that the read replaces the list's contents rather than appending to
    // them.
    CAppParameterList List = MakeList(3);

    QElapsedTimer Timer;
    Timer.start();
    QCOMPARE(Fixture.m_Handler.ReadParameterList(List), ok);
    // The message prints the measured time when the lower bound is missed.
    QVERIFY2(Timer.elapsed() >= minElapsedMs, qPrintable(QString::number(Timer.elapsed())));

    QCOMPARE(List.size(), records);
    for (int i = 0; i < List.size(); ++i) {
        QCOMPARE(List.at(i).m_bValid, !invalid.contains(i));
        if (List.at(i).m_bValid)
            QCOMPARE(List.at(i).m_Name, QStringLiteral("S%1").arg(i));
    }
    const QList<QByteArray> Written = Fixture.Written();
    QCOMPARE(CommandIndices(Written, CMD_PARAM_INFO), requested);
    QCOMPARE(Written.size(), requested.size());
    // A list request carries nothing beyond its index: all 62 bytes from byte 3 on are zero.
    for (const QByteArray &Report : Written)
        QCOMPARE(Report.mid(3), QByteArray(FullLength - 3, '\0'));
}

void TestMeterRequests::GetReply_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");

    const QByteArray Value = QByteArray::fromHex("3412");
    QTest::newRow("payload length 2") << 1 << MakeInput(CMD_PARAM_GET, STATUS_OK, 2, Value) << true << 0x1234;
    // The value 0x1234 is taken from the two payload bytes whatever payload length the reply
    // claims, even 0 or 1.
    QTest::newRow("payload length 0") << 1 << MakeInput(CMD_PARAM_GET, STATUS_OK, 0, Value) << true << 0x1234;
    QTest::newRow("payload length 1") << 1 << MakeInput(CMD_PARAM_GET, STATUS_OK, 1, Value) << true << 0x1234;
    // A refused get leaves the caller's value at 0xABCD.
    QTest::newRow("status 0") << 1 << MakeInput(CMD_PARAM_GET, 0, 2, Value) << false << 0xABCD;
    QTest::newRow("index beyond the list") << 5 << MakeInput(CMD_PARAM_GET, STATUS_OK, 2, Value) << false
                                           << 0xAB02;
}

void TestMeterRequests::GetReply()
{
    QFETCH(int, index);
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(int, value);

    CMeterFixture Fixture;
    Fixture.SetResponder([reply](const QByteArray &) { return QList<QByteArray>({ reply }); });
    QVERIFY(Fixture.Connect());
    CAppParameterList List = MakeList(3);
    const CAppParameterList Before = List;
    quint16 Value = 0xABCD;

    QCOMPARE(Fixture.m_Handler.GetParameter(List, index, Value), ok);
    QCOMPARE(int(Value), value);
    // Only the requested entry changes, and only when the get succeeds.
    for (int i = 0; i < List.size(); ++i)
        QCOMPARE(List.at(i).m_Value, ok && i == index ? quint16(value) : Before.at(i).m_Value);
    // One get request is written: command 05, the index and a zero payload length.
    QCOMPARE(Fixture.Written(), QList<QByteArray>({ MakeOutput(QByteArray::fromHex("0005") + char(index) + char(0)) }));
}

void TestMeterRequests::SetParameter_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("listValue");

    QTest::newRow("filter C") << 1 << 2 << true << 2;
    // listValue is the list entry afterwards. -120 is kept as the 16-bit pattern 0xFF88, the 8-bit
    // setting keeps only 0x28, and rejected values stay in the list as sent, with -200 becoming
    // 0xFF38.
    QTest::newRow("correction -120") << 2 << -120 << true << 0xFF88;
    QTest::newRow("threshold 90.5 dB") << 3 << 905 << true << 905;
    QTest::newRow("8-bit setting takes the low byte") << 6 << 0x128 << true << 0x28;
    QTest::newRow("filter code 3 rejected") << 1 << 3 << false << 3;
    QTest::newRow("correction -20 dB rejected") << 2 << -200 << false << 0xFF38;
    QTest::newRow("sanction time 5 s rejected") << 9 << 5 << false << 5;
}

// The list record takes the new value before the meter has answered, and
// keeps it when the meter rejects it.
void TestMeterRequests::SetParameter()
{
    QFETCH(int, index);
    QFETCH(int, value);
    QFETCH(bool, accepted);
    QFETCH(int, listValue);

    CMeterFixture Fixture;
    Fixture.AttachSimulator();
    QVERIFY(Fixture.Connect());
    CAppParameterList List;
    QVERIFY(Fixture.m_Handler.ReadParameterList(List));
    std::uint16_t MeterBefore = 0;
    QVERIFY(Fixture.m_pMeter->GetSetting(std::uint8_t(index), MeterBefore));

    QCOMPARE(Fixture.m_Handler.SetParameter(List, index, value), accepted);
    QCOMPARE(int(List.at(index).m_Value), listValue);
    std::uint16_t MeterAfter = 0;
    QVERIFY(Fixture.m_pMeter->GetSetting(std::uint8_t(index), MeterAfter));
    // The simulator holds the new value only if it accepted it; otherwise its setting is the one
    // read before.
    QCOMPARE(int(MeterAfter), accepted ? listValue : int(MeterBefore));
}

void TestMeterRequests::EchoLength_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("ok");

    const QByteArray Bytes = QByteArray::fromHex("010203");
    QTest::newRow("same length") << MakeInput(CMD_ECHO, STATUS_OK, 3, Bytes) << true;
    // The echo succeeds on status and length alone, so different bytes of the right length still
    // pass.
    QTest::newRow("same length, other bytes") << MakeInput(CMD_ECHO, STATUS_OK, 3, "xyz") << true;
    QTest::newRow("shorter") << MakeInput(CMD_ECHO, STATUS_OK, 2, Bytes) << false;
    QTest::newRow("longer") << MakeInput(CMD_ECHO, STATUS_OK, 4, Bytes) << false;
    QTest::newRow("status 0") << MakeInput(CMD_ECHO, 0, 3, Bytes) << false;
}

// The echo's reply is left to the caller, whatever it says.
void TestMeterRequests::EchoLength()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);

    CMeterFixture Fixture;
    Fixture.SetResponder([reply](const QByteArray &) { return QList<QByteArray>({ reply }); });
    QVERIFY(Fixture.Connect());
    const quint8 Bytes[] = { 1, 2, 3 };
    CAppReplyReport Reply;

    QCOMPARE(Fixture.m_Handler.Echo(Bytes, 3, Reply), ok);
    // In every row, accepted or not, Reply holds the received report byte for byte.
    QCOMPARE(ReportBytes(Reply), reply);
}

void TestMeterRequests::MeterFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<Request>("request");
    QTest::addColumn<int>("writes");

    // Each fault gets exactly one write: a failed request is not retried, unlike a lost list
    // record in ListRead.
    QTest::newRow("no replies: identity") << "no replies" << Request::Identity << 1;
    QTest::newRow("no replies: 184") << "no replies" << Request::Command184 << 1;
    QTest::newRow("late replies: get") << "late replies" << Request::GetThreshold << 1;
    QTest::newRow("other command: identity") << "other command" << Request::Identity << 1;
    QTest::newRow("other command: list") << "other command" << Request::ParameterList << 1;
    QTest::newRow("other command: set") << "other command" << Request::SetCorrection << 1;
    QTest::newRow("other command: lamp test") << "other command" << Request::Lamptest << 1;
}

// A request that gets no reply in time, or one for another command, fails
// and is not sent again.
void TestMeterRequests::MeterFaults()
{
    QFETCH(QString, fault);
    QFETCH(Request, request);
    QFETCH(int, writes);

    CMeterFixture Fixture;
    Fixture.AttachSimulator();
    QVERIFY(Fixture.Connect());
    CAppParameterList List;
    QVERIFY(Fixture.m_Handler.ReadParameterList(List));
    Fixture.m_pInterface->ClearWrittenReports();
    if (fault == "no replies") {
        Fixture.m_pMeter->SetRepliesEnabled(false);
    } else if (fault == "late replies") {
        Fixture.m_pMeter->SetReplyDelay(LateReplyDelayMs);
        // Starting the clock must succeed for the delayed reply to be tested.
        QVERIFY(Fixture.m_pAttachment->StartClock(ClockTickMs));
    } else {
        // Any other fault name makes the simulator answer with the wrong command.
        Fixture.m_pMeter->SetWrongReplyCommand(true);
    }

    QVERIFY(!Run(request, Fixture.m_Handler, List));
    QCOMPARE(Fixture.Written().size(), writes);
    // A list read that fails on a fault leaves the list empty, though it was read in full before.
    if (request == Request::ParameterList)
        QVERIFY(List.isEmpty());
}

// Creates a QCoreApplication without GUI support before running the tests.
QTEST_GUILESS_MAIN(TestMeterRequests)
#include "tst_MeterRequests.moc"
