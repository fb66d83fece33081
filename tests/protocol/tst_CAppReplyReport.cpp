/*
 * Checks the byte layout of application reports. Byte 0 is zero, byte 1 the command, byte 2 the
 * index on send and the status on reply, byte 3 the application length, and the payload starts at
 * byte 4. The getters and setters read and write little-endian at any offset and clip at the
 * report's end. Each setter returns the position after its field as a quint8, which wraps past
 * 255. Reports too short for a header read as zero and take no writes, and event replies decode as
 * a run of 3-byte events. The Width enum lets one data table drive every access size.
 */
#include "CAppReplyReport.h"
#include "CAppSendReport.h"
#include "TestReports.h"
#include "ev_event_t.h"

#include <QTest>

class TestAppReplyReport : public QObject
{
    Q_OBJECT

private slots:
    void Header();
    void ShortReports_data();
    void ShortReports();
    void Setters_data();
    void Setters();
    void Getters_data();
    void Getters();
    void SettersChain();
    void AssignReceived();
    void Events_data();
    void Events();
};

void TestAppReplyReport::Header()
{
    CAppSendReport Report;
    // A payload length of 64 gives a 65-byte report: 4 header bytes and 61 payload bytes.
    Report.SetPayloadLength(64);
    QCOMPARE(Report.GetMaxAppLength(), quint8(61));
    QCOMPARE(Report.GetAppPayload(), Report.GetData() + 4);
    QCOMPARE(Report.GetAppPayloadAt(0), Report.GetAppPayload());
    // The address one past the last payload byte is still returned, and only position 62 yields
    // nullptr.
    QCOMPARE(Report.GetAppPayloadAt(61), Report.GetData() + 65);
    QCOMPARE(Report.GetAppPayloadAt(62), nullptr);

    Report.SetCommand(0x06);
    // SetIndex writes byte 2, the same byte that GetStatus reads back.
    Report.SetIndex(0x0B);
    Report.SetAppLength(0x02);
    QCOMPARE(ReportBytes(Report), QByteArray::fromHex("00060B02") + QByteArray(61, '\0'));
    QCOMPARE(Report.GetCommand(), quint8(0x06));
    QCOMPARE(Report.GetStatus(), quint8(0x0B));
    QCOMPARE(Report.GetAppLength(), quint8(0x02));
}

void TestAppReplyReport::ShortReports_data()
{
    QTest::addColumn<int>("length");

    QTest::newRow("1 byte") << 1;
    QTest::newRow("2 bytes") << 2;
    QTest::newRow("3 bytes") << 3;
}

// Without a whole header a report reads 0 everywhere and takes no writes.
void TestAppReplyReport::ShortReports()
{
    QFETCH(int, length);

    // The header and payload arguments do not fit into 1 to 3 bytes, so the report keeps only
    // whatever its length allows.
    CAppReplyReport Report = MakeReport(quint16(length), 0x33, {}, 0x11, 0x22);
    const QByteArray Before = ReportBytes(Report);

    QCOMPARE(Report.GetCommand(), quint8(0));
    QCOMPARE(Report.GetStatus(), quint8(0));
    QCOMPARE(Report.GetAppLength(), quint8(0));
    QCOMPARE(Report.GetMaxAppLength(), quint8(0));
    QCOMPARE(Report.GetAppPayload(), nullptr);
    QCOMPARE(Report.GetU32(0), quint32(0));
    QCOMPARE(GetEventCount(Report), quint8(0));

    Report.SetCommand(0xAA);
    Report.SetIndex(0xBB);
    Report.SetAppLength(0xCC);
    // Both setters return the position after their field, 0 plus 4 and 0 plus 3, although nothing
    // is written.
    QCOMPARE(Report.SetU32(0, 0xDDDDDDDD), quint8(4));
    QCOMPARE(Report.SetBytes(0, "xyz", 3), quint8(3));
    QCOMPARE(ReportBytes(Report), Before);
}

// Selects the setter or getter that a data row exercises.
enum class Width { U8, U16, U32, Bytes };
Q_DECLARE_METATYPE(Width)

void TestAppReplyReport::Setters_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<Width>("width");
    QTest::addColumn<int>("position");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<int>("expectedResult");
    // Report bytes 4 on after the write, into a report of zeros.
    QTest::addColumn<QByteArray>("expectedPayload");

    // Result is the position after the write: 0 plus 2 for u16, or 3 plus 2 for the row below.
    QTest::newRow("u16 at 0") << 65 << Width::U16 << 0 << 0x1234u << 2 << QByteArray::fromHex("3412");
    QTest::newRow("u16 at odd 3") << 65 << Width::U16 << 3 << 0xBEEFu << 5
                                  << QByteArray::fromHex("000000EFBE");
    QTest::newRow("u32 at odd 1") << 65 << Width::U32 << 1 << 0x11223344u << 5
                                  << QByteArray::fromHex("0044332211");
    QTest::newRow("u8 at 4") << 65 << Width::U8 << 4 << 0x7Fu << 5 << QByteArray::fromHex("000000007F");
    QTest::newRow("bytes at 2") << 65 << Width::Bytes << 2 << 0u << 5 << QByteArray::fromHex("0000010203");
    QTest::newRow("u8 at the last byte") << 65 << Width::U8 << 60 << 0x7Fu << 61
                                         << QByteArray(60, '\0') + '\x7F';
    // Only byte 60, the last payload byte, takes 0x34, the 0x12 is dropped, and the result still
    // counts past the end, giving 62.
    QTest::newRow("u16 half beyond the end") << 65 << Width::U16 << 60 << 0x1234u << 62
                                             << QByteArray(60, '\0') + '\x34';
    QTest::newRow("u32 half beyond the end") << 65 << Width::U32 << 59 << 0x11223344u << 63
                                             << QByteArray(59, '\0') + "\x44\x33";
    QTest::newRow("bytes half beyond the end") << 65 << Width::Bytes << 59 << 0u << 62
                                               << QByteArray(59, '\0') + "\x01\x02";
    QTest::newRow("u8 just beyond the end") << 65 << Width::U8 << 61 << 0x7Fu << 62 << QByteArray();
    // 255 plus 4 is 259, which wraps to 3 in the quint8 result, and nothing is written.
    QTest::newRow("u32 at 255 wraps the result") << 65 << Width::U32 << 255 << 0x11223344u << 3
                                                 << QByteArray();
    // A 4-byte report has no payload bytes, so nothing is written, but the result is still 2.
    QTest::newRow("u16 on a 4-byte report") << 4 << Width::U16 << 0 << 0x1234u << 2 << QByteArray();
    // A 256-byte report has 252 payload bytes, so a u32 at 248 fills the last four exactly.
    QTest::newRow("u32 at the end of 256 bytes") << 256 << Width::U32 << 248 << 0x11223344u << 252
                                                 << QByteArray(248, '\0') + "\x44\x33\x22\x11";
    // 252 plus 4 is 256, which wraps to 0, and the write lies wholly beyond the payload.
    QTest::newRow("u32 beyond 256 bytes wraps the result") << 256 << Width::U32 << 252 << 0x11223344u << 0
                                                           << QByteArray();
}

// Setters write the bytes named, little-endian, and nothing beyond the report.
void TestAppReplyReport::Setters()
{
    QFETCH(int, length);
    QFETCH(Width, width);
    QFETCH(int, position);
    QFETCH(quint32, value);
    QFETCH(int, expectedResult);
    QFETCH(QByteArray, expectedPayload);

    CAppReplyReport Report;
    // A fresh report of the given length reads all zero, which the expected image below relies on.
    Report.SetLength(quint16(length));
    const quint8 p = quint8(position);
    quint8 Result = 0;
    switch (width) {
    case Width::U8: Result = Report.SetU8(p, quint8(value)); break;
    case Width::U16: Result = Report.SetU16(p, quint16(value)); break;
    case Width::U32: Result = Report.SetU32(p, value); break;
    case Width::Bytes: Result = Report.SetBytes(p, "\x01\x02\x03", 3); break;
    }

    QCOMPARE(Result, quint8(expectedResult));
    // The expected tail is padded with zeros up to the payload size, length minus 4.
    const QByteArray Expected = expectedPayload.leftJustified(length - 4, '\0');
    QCOMPARE(ReportBytes(Report), QByteArray(4, '\0') + Expected);
}

void TestAppReplyReport::Getters_data()
{
    QTest::addColumn<Width>("width");
    QTest::addColumn<int>("position");
    QTest::addColumn<quint32>("expected");

    // Read from a 20-byte report whose payload bytes are 0x10, 0x11, ... 0x1F.
    QTest::newRow("u8 at 0") << Width::U8 << 0 << 0x10u;
    QTest::newRow("u16 at odd 1") << Width::U16 << 1 << 0x1211u;
    QTest::newRow("u16 at 14") << Width::U16 << 14 << 0x1F1Eu;
    QTest::newRow("u32 at odd 3") << Width::U32 << 3 << 0x16151413u;
    // Bytes beyond the 16-byte payload read as 0, so only the low byte 0x1F comes back.
    QTest::newRow("u16 half beyond the end") << Width::U16 << 15 << 0x001Fu;
    QTest::newRow("u32 half beyond the end") << Width::U32 << 14 << 0x00001F1Eu;
    QTest::newRow("u8 beyond the end") << Width::U8 << 16 << 0u;
    QTest::newRow("u32 at 255") << Width::U32 << 255 << 0u;
    // GetBytes sets the destination bytes beyond the payload to 0 instead of leaving them alone.
    QTest::newRow("bytes half beyond the end") << Width::Bytes << 14 << 0x00001F1Eu;
}

void TestAppReplyReport::Getters()
{
    QFETCH(Width, width);
    QFETCH(int, position);
    QFETCH(quint32, expected);

    const CAppReplyReport Report = MakeReport(20, 16, QByteArray::fromHex("101112131415161718191A1B1C1D1E1F"));
    const quint8 p = quint8(position);
    quint32 Value = 0;
    switch (width) {
    case Width::U8: Value = Report.GetU8(p); break;
    case Width::U16: Value = Report.GetU16(p); break;
    case Width::U32: Value = Report.GetU32(p); break;
    case Width::Bytes: {
        // Seeded with 0xEE so that a destination byte left unwritten would show in the value.
        quint8 Dest[4] = { 0xEE, 0xEE, 0xEE, 0xEE };
        Report.GetBytes(p, Dest, 4);
        Value = quint32(Dest[0] | Dest[1] << 8 | Dest[2] << 16 | quint32(Dest[3]) << 24);
        break;
    }
    }
    QCOMPARE(Value, expected);
}

void TestAppReplyReport::SettersChain()
{
    CAppSendReport Report;
    Report.SetPayloadLength(64);
    // Each returned position feeds the next setter, so after 4 plus 1 bytes the position doubles
    // as the application length, 5.
    quint8 Position = Report.SetU32(0, 0x04030201);
    Position = Report.SetU8(Position, 0x05);
    Report.SetAppLength(Position);

    QCOMPARE(Position, quint8(5));
    QCOMPARE(ReportBytes(Report).left(9), QByteArray::fromHex("000000050102030405"));
}

void TestAppReplyReport::AssignReceived()
{
    // Assigning a plain CUsbHidReport to a CAppReplyReport copies all its bytes, so the header
    // getters work on it.
    const CUsbHidReport Received = MakeReport(65, 3, QByteArray::fromHex("AABBCC"), 0x02, STATUS_OK);
    CAppReplyReport Reply;
    Reply = Received;

    QCOMPARE(ReportBytes(Reply), ReportBytes(Received));
    QCOMPARE(Reply.GetCommand(), quint8(0x02));
    QCOMPARE(Reply.GetStatus(), STATUS_OK);
    QCOMPARE(Reply.GetAppLength(), quint8(3));
    // Payload bytes 1 and 2, 0xBB and 0xCC, read little-endian as 0xCCBB.
    QCOMPARE(Reply.GetU16(1), quint16(0xCCBB));
}

void TestAppReplyReport::Events_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("appLength");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("expectedCount");

    // Each event is a type byte and a little-endian 16-bit data word; the first is type 0x34 with
    // data 0x012C.
    const QByteArray Run = QByteArray::fromHex("342C01"   "0102FF"   "7F0080"   "050607"   "08090A"
                                               "0B0C0D0E");
    QTest::newRow("length 0") << 65 << 0 << Run << 0;
    QTest::newRow("length 1") << 65 << 1 << Run << 0;
    QTest::newRow("length 2") << 65 << 2 << Run << 0;
    QTest::newRow("length 3") << 65 << 3 << Run << 1;
    QTest::newRow("length 7") << 65 << 7 << Run << 2;
    // The count is the whole events in the length, so 8 bytes give 2 and the two leftover bytes
    // are ignored.
    QTest::newRow("length 8") << 65 << 8 << Run << 2;
    QTest::newRow("length 9") << 65 << 9 << Run << 3;
    // The length is limited to the 16 payload bytes of a 20-byte report, and 16 divided by 3 gives
    // 5.
    QTest::newRow("length 30 in 16 payload bytes") << 20 << 30 << Run << 5;
    // Limited to 61 payload bytes, giving 20 events; those past the 19-byte run read zeros.
    QTest::newRow("length 255 in 61 payload bytes") << 65 << 255 << Run << 20;
    // A 4-byte report has no payload, so no event is counted whatever the length says.
    QTest::newRow("length 3 in a 4-byte report") << 4 << 3 << Run << 0;
    QTest::newRow("length 3 in 2 payload bytes") << 6 << 3 << Run << 0;
}

void TestAppReplyReport::Events()
{
    QFETCH(int, length);
    QFETCH(int, appLength);
    QFETCH(QByteArray, payload);
    QFETCH(int, expectedCount);

    const CAppReplyReport Report = MakeReport(quint16(length), quint8(appLength), payload, CMD_ASYNC_EVENT);
    QCOMPARE(GetEventCount(Report), quint8(expectedCount));

    // Zero padding mirrors the report's zero bytes beyond the given payload, so events past the
    // run compare as zero.
    const QByteArray Padded = payload.leftJustified(256, '\0');
    for (int k = 0; k < expectedCount; ++k) {
        const ev_event_t Event = GetEvent(Report, quint8(k));
        QCOMPARE(quint8(Event.type), quint8(Padded[3 * k]));
        QCOMPARE(quint16(Event.data), quint16(quint8(Padded[3 * k + 1]) | quint8(Padded[3 * k + 2]) << 8));
    }
    // Asking for the event at the count returns a zeroed event rather than reading on.
    const ev_event_t Beyond = GetEvent(Report, quint8(expectedCount));
    QCOMPARE(quint8(Beyond.type), quint8(0));
    QCOMPARE(quint16(Beyond.data), quint16(0));

    if (expectedCount > 0) {
        const ev_event_t First = GetEvent(Report, 0);
        QCOMPARE(quint8(First.type), quint8(0x34));
        QCOMPARE(quint16(First.data), quint16(0x012C));
    }
}

QTEST_APPLESS_MAIN(TestAppReplyReport)
#include "tst_CAppReplyReport.moc"
