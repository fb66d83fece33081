/*
 * Checks how a setting record is read from a reply into a CAppParameter, and how CAppParameterList
 * judges the validity of its records, fills a set request and stores a value read back. Each
 * record reply has a 10-byte fixed part (value, type, seven descriptor bytes) and may be followed
 * by a name. MakeList and Values let a test snapshot every record's value before a call and
 * compare it after, to show that only the addressed record changed. Every failure path is also
 * checked to leave the request, the list and the caller's value untouched or marked in a known
 * way.
 */
#include "CAppParameter.h"
#include "CAppParameterList.h"
#include "CAppSendReport.h"
#include "TestReports.h"

#include <QTest>

namespace {

// A command-4 reply carrying one setting record of the given type and value.
CAppReplyReport MakeRecordReply(quint8 Type, quint16 Value = 0)
{
    // The payload is the value's low and high byte, the type, then seven descriptor bytes: 10
    // bytes in all, which is the shortest application length that Record accepts as valid.
    QByteArray Payload = QByteArray::fromHex("0000") + char(Type) + QByteArray::fromHex("01020304050607");
    Payload[0] = char(Value & 0xFF);
    Payload[1] = char(Value >> 8);
    return MakeReport(65, quint8(Payload.size()), Payload);
}

// Every record gets value 0, so the only difference between records is their type, which decides
// the width of the value.
CAppParameterList MakeList(const QList<int> &Types)
{
    CAppParameterList List;
    for (int Type : Types)
        List.append(CAppParameter(MakeRecordReply(quint8(Type))));
    return List;
}

// Collects m_Value of each record in list order, for comparing whole lists before and after a
// call.
QList<quint16> Values(const CAppParameterList &List)
{
    QList<quint16> Result;
    for (const CAppParameter &Parameter : List)
        Result.append(Parameter.m_Value);
    return Result;
}

} // namespace

class TestAppParameterList : public QObject
{
    Q_OBJECT

private slots:
    void Record_data();
    void Record();
    void IsValid_data();
    void IsValid();
    void PrepareSetRequest_data();
    void PrepareSetRequest();
    void PrepareSetRequestIndexOutOfRange_data();
    void PrepareSetRequestIndexOutOfRange();
    void StoreValue_data();
    void StoreValue();
};

void TestAppParameterList::Record_data()
{
    QTest::addColumn<int>("reportLength");
    QTest::addColumn<int>("appLength");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("expectedName");

    // The name takes the application length minus the 10 fixed bytes. For example, row
    // "zero-terminated" has length 14, so the name has 4 bytes, "ABC\0".
    QTest::newRow("length 10, no name") << 65 << 10 << QByteArray() << true << QString();
    QTest::newRow("length 9") << 65 << 9 << QByteArray() << false << QString();
    QTest::newRow("zero-terminated") << 65 << 14 << QByteArray("ABC\0", 4) << true << "ABC";
    // When the last name byte is zero, the name is cut at the first zero: the 5 bytes "AB\0C\0"
    // give "AB".
    QTest::newRow("up to the first zero") << 65 << 15 << QByteArray("AB\0C\0", 5) << true << "AB";
    QTest::newRow("not terminated") << 65 << 13 << QByteArray("ABC") << true << "ABC";
    // When the last byte is not zero, an inner zero is kept as a character of the name.
    QTest::newRow("zero inside, last not zero") << 65 << 14 << QByteArray("A\0BC", 4) << true
                                                << QString::fromUtf16(u"A\0BC", 4);
    // Name bytes E9 FC are read as Latin-1, giving U+00E9 and U+00FC.
    QTest::newRow("Latin-1") << 65 << 12 << QByteArray("\xE9\xFC") << true << QString::fromUtf16(u"\u00E9\u00FC");
    QTest::newRow("bytes behind the length ignored") << 65 << 12 << QByteArray("ABCD") << true << "AB";
    // A 20-byte report leaves 16 payload bytes after the 4 header bytes, so 10 fixed bytes plus 6
    // name bytes fit exactly and length 17 does not.
    QTest::newRow("name up to the report's end") << 20 << 16 << QByteArray("ABCDEF") << true << "ABCDEF";
    QTest::newRow("length beyond the report") << 20 << 17 << QByteArray("ABCDEFG") << false << QString();
    QTest::newRow("length 255 in 61 bytes") << 65 << 255 << QByteArray(51, 'x') << false << QString();
    // A 3-byte report has no whole header, so the record is invalid whatever length it claims.
    QTest::newRow("3-byte report") << 3 << 12 << QByteArray("AB") << false << QString();
}

void TestAppParameterList::Record()
{
    QFETCH(int, reportLength);
    QFETCH(int, appLength);
    QFETCH(QByteArray, name);
    QFETCH(bool, valid);
    QFETCH(QString, expectedName);

    // Value 0x1234 little-endian, type 3, and descriptor bytes A1 to A7; the name follows at
    // payload offset 10.
    const QByteArray Fields = QByteArray::fromHex("3412" "03" "A1A2A3A4A5A6A7");
    const CAppParameter Parameter(MakeReport(quint16(reportLength), quint8(appLength), Fields + name));

    QCOMPARE(Parameter.m_bValid, valid);
    QCOMPARE(Parameter.m_Name, expectedName);
    if (valid) {
        QCOMPARE(Parameter.m_Value, quint16(0x1234));
        QCOMPARE(Parameter.m_Type, quint8(3));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(Parameter.m_Descriptor), 7), Fields.mid(3));
    } else {
        // An invalid record carries type 8 and a low value byte of 2, the same low byte that
        // StoreValue leaves in the caller's value when it fails.
        QCOMPARE(Parameter.m_Type, quint8(8));
        QCOMPARE(quint8(Parameter.m_Value), quint8(2));
    }
}

void TestAppParameterList::IsValid_data()
{
    QTest::addColumn<QList<int>>("appLengths");
    QTest::addColumn<bool>("valid");

    // A list with no records counts as valid.
    QTest::newRow("empty") << QList<int>() << true;
    QTest::newRow("all valid") << QList<int> { 10, 12, 10 } << true;
    QTest::newRow("first not valid") << QList<int> { 9, 10, 10 } << false;
    QTest::newRow("middle not valid") << QList<int> { 10, 0, 10 } << false;
    QTest::newRow("last not valid") << QList<int> { 10, 10, 9 } << false;
}

void TestAppParameterList::IsValid()
{
    QFETCH(QList<int>, appLengths);
    QFETCH(bool, valid);

    CAppParameterList List;
    for (int Length : appLengths)
        List.append(CAppParameter(MakeReport(65, quint8(Length), QByteArray(12, 'x'))));
    QCOMPARE(List.IsValid(), valid);
}

void TestAppParameterList::PrepareSetRequest_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("value");
    QTest::addColumn<quint16>("stored");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("payload");

    // The request is sent for index 2; bytes 1-3 are command, index, length.
    QTest::newRow("16-bit type 3") << 3 << 0x1234 << quint16(0x1234) << QByteArray::fromHex("060202")
                                   << QByteArray::fromHex("3412");
    // For an 8-bit type the length byte is 1 and the value is cut to its low byte, yet payload
    // byte 5 is still written as 00 instead of keeping 0xEE.
    QTest::newRow("8-bit type 1") << 1 << 0x1234 << quint16(0x0034) << QByteArray::fromHex("060201")
                                  << QByteArray::fromHex("3400");
    // -120 is 0xFF88 in 16-bit two's complement, so a 16-bit type keeps both bytes and an 8-bit
    // type keeps only 0x88.
    QTest::newRow("-120 on type 4") << 4 << -120 << quint16(0xFF88) << QByteArray::fromHex("060202")
                                    << QByteArray::fromHex("88FF");
    QTest::newRow("-120 on type 0") << 0 << -120 << quint16(0x0088) << QByteArray::fromHex("060201")
                                    << QByteArray::fromHex("8800");
    // Bits above 16 are dropped: 0x12345 is stored and sent as 0x2345.
    QTest::newRow("above 16 bits on type 3") << 3 << 0x12345 << quint16(0x2345) << QByteArray::fromHex("060202")
                                             << QByteArray::fromHex("4523");
}

void TestAppParameterList::PrepareSetRequest()
{
    QFETCH(int, type);
    QFETCH(int, value);
    QFETCH(quint16, stored);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, payload);

    CAppParameterList List = MakeList({ 3, 3, type, 3 });
    const QList<quint16> Before = Values(List);
    // Bytes left over from an earlier request must not survive in the value.
    CAppSendReport Request;
    // Every byte after the header is 0xEE, so any payload byte that PrepareSetRequest does not
    // write shows up unchanged in the check below.
    Request = MakeReport(65, 0xEE, QByteArray(61, '\xEE'), 0x06, 0xEE);

    QVERIFY(List.PrepareSetRequest(Request, 2, value));

    QCOMPARE(List[2].m_Value, stored);
    QList<quint16> Expected = Before;
    Expected[2] = stored;
    QCOMPARE(Values(List), Expected);
    QCOMPARE(ReportBytes(Request).mid(1, 3), header);
    QCOMPARE(ReportBytes(Request).mid(4, 2), payload);
    // Bytes 6 to 64 of the 65-byte report must keep 0xEE, so only the two value bytes are written.
    QCOMPARE(ReportBytes(Request).mid(6), QByteArray(59, '\xEE'));
}

void TestAppParameterList::PrepareSetRequestIndexOutOfRange_data()
{
    QTest::addColumn<int>("index");

    QTest::newRow("negative") << -1;
    QTest::newRow("the record count") << 3;
    // 256 is out of range here, and cut to a one-byte index it would read as 0, which is a valid
    // index.
    QTest::newRow("256") << 256;
}

void TestAppParameterList::PrepareSetRequestIndexOutOfRange()
{
    QFETCH(int, index);

    CAppParameterList List = MakeList({ 3, 1, 4 });
    const QList<quint16> Before = Values(List);
    CAppSendReport Request;
    // Only the length and the command are set, so a failed call must leave this exact byte image.
    Request.SetPayloadLength(64);
    Request.SetCommand(0x06);
    const QByteArray RequestBefore = ReportBytes(Request);

    QVERIFY(!List.PrepareSetRequest(Request, index, 0x55));
    QCOMPARE(ReportBytes(Request), RequestBefore);
    QCOMPARE(Values(List), Before);
}

void TestAppParameterList::StoreValue_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("reportLength");
    QTest::addColumn<int>("appLength");
    QTest::addColumn<bool>("stored");

    // Payload bytes 0-1 of the reply hold 0x1234; record 1 is of 8-bit type.
    QTest::newRow("length 2 into an 8-bit record") << 1 << 65 << 2 << true;
    // Length 3 is accepted and the value is taken from payload bytes 0 and 1 only.
    QTest::newRow("length 3") << 0 << 65 << 3 << true;
    QTest::newRow("length at the report's end") << 0 << 20 << 16 << true;
    QTest::newRow("negative index") << -1 << 65 << 2 << false;
    QTest::newRow("index at the record count") << 2 << 65 << 2 << false;
    // Lengths below 2 cannot hold a 16-bit value and fail.
    QTest::newRow("length 0") << 0 << 65 << 0 << false;
    QTest::newRow("length 1") << 1 << 65 << 1 << false;
    QTest::newRow("length beyond the report") << 0 << 20 << 17 << false;
    QTest::newRow("length 255 in 61 bytes") << 0 << 65 << 255 << false;
    QTest::newRow("3-byte report") << 0 << 3 << 2 << false;
}

void TestAppParameterList::StoreValue()
{
    QFETCH(int, index);
    QFETCH(int, reportLength);
    QFETCH(int, appLength);
    QFETCH(bool, stored);

    CAppParameterList List;
    // Record 0 is of 16-bit type 3 and record 1 of 8-bit type 1, with distinct values so that a
    // write to the wrong record is visible.
    List.append(CAppParameter(MakeRecordReply(3, 0x0101)));
    List.append(CAppParameter(MakeRecordReply(1, 0x0022)));
    const QList<quint16> Before = Values(List);
    const CAppReplyReport Reply = MakeReport(quint16(reportLength), quint8(appLength),
                                             QByteArray::fromHex("3412") + QByteArray(20, '\x77'), 0x05);
    // A seed whose bytes differ from both the reply's value and the failure mark, so the check can
    // tell which byte was written.
    quint16 Value = 0xAB55;

    QCOMPARE(List.StoreValue(Reply, index, Value), stored);

    QList<quint16> Expected = Before;
    if (stored) {
        // Even an 8-bit record receives the full 0x1234 from the reply.
        QCOMPARE(Value, quint16(0x1234));
        Expected[index] = 0x1234;
    } else {
        // On failure only the low byte is set to 2 and the high byte 0xAB survives, while the list
        // keeps its old values.
        QCOMPARE(Value, quint16(0xAB02));
    }
    QCOMPARE(Values(List), Expected);
}

QTEST_APPLESS_MAIN(TestAppParameterList)
#include "tst_CAppParameterList.moc"
