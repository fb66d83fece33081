/*
 * Unit tests for CUsbHidReport, a byte buffer whose payload starts right after byte 0, so a
 * payload of 0 to 255 bytes gives a total length of 1 to 256. Small helpers build reports of a
 * given length and fill them with bytes that depend on position. The data-driven slots then check
 * several behaviours: sizing and clamping, when a resize keeps or zeroes the bytes, when
 * assignment reuses the target's buffer, self-assignment, independent copies and the payload
 * pointer arithmetic. Contents are always compared as QByteArray snapshots built from GetData and
 * GetLength.
 */
#include "CUsbHidReport.h"

#include <QByteArray>
#include <QTest>

namespace {

// Copies the whole buffer, byte 0 included, into a QByteArray, so later writes to the report do
// not change the snapshot.
QByteArray Bytes(const CUsbHidReport &Report)
{
    return QByteArray(reinterpret_cast<const char *>(Report.GetData()), Report.GetLength());
}

// Fills every byte with Base + its position, so that bytes from two reports
// and bytes at different positions can be told apart.
void Fill(CUsbHidReport &Report, quint8 Base)
{
    // The quint8 sum wraps: a 256-byte report filled from 0x10 runs 0x10..0xFF and then
    // 0x00..0x0F, which still differs from position to position.
    for (int i = 0; i < Report.GetLength(); ++i)
        Report.GetData()[i] = quint8(Base + i);
}

// SetLength clamps Length as the Sizing rows show; the report is returned by value, so the copy or
// move constructor (unless elided) must carry the filled bytes.
CUsbHidReport Filled(quint16 Length, quint8 Base)
{
    CUsbHidReport Report;
    Report.SetLength(Length);
    Fill(Report, Base);
    return Report;
}

} // namespace

class TestUsbHidReport : public QObject
{
    Q_OBJECT

private slots:
    void DefaultReport();
    void Sizing_data();
    void Sizing();
    void SetLengthKeepsOrZeroes_data();
    void SetLengthKeepsOrZeroes();
    void Assign_data();
    void Assign();
    void SelfAssignment();
    void Copies_data();
    void Copies();
    void PayloadPointers();
};

void TestUsbHidReport::DefaultReport()
{
    // A default report is one zeroed byte with an empty payload.
    const CUsbHidReport Report;
    QCOMPARE(Report.GetLength(), quint16(1));
    QCOMPARE(Report.GetPayloadLength(), quint8(0));
    QCOMPARE(Bytes(Report), QByteArray(1, '\0'));
}

// Picks the call that sizes the report in a Sizing row; the constructor and SetPayloadLength take
// a payload length, and SetLength takes a total length.
enum class Sizer { Constructor, SetPayloadLength, SetLength };
Q_DECLARE_METATYPE(Sizer)

void TestUsbHidReport::Sizing_data()
{
    QTest::addColumn<Sizer>("sizer");
    QTest::addColumn<int>("argument");
    QTest::addColumn<int>("expectedLength");

    // Payload arguments gain one byte for byte 0 (64 gives 65); SetLength arguments are clamped to
    // 1..256, so 0 gives 1 and 65535 gives 256.
    QTest::newRow("constructor 0") << Sizer::Constructor << 0 << 1;
    QTest::newRow("constructor 255") << Sizer::Constructor << 255 << 256;
    QTest::newRow("payload 0") << Sizer::SetPayloadLength << 0 << 1;
    QTest::newRow("payload 64") << Sizer::SetPayloadLength << 64 << 65;
    QTest::newRow("payload 255") << Sizer::SetPayloadLength << 255 << 256;
    QTest::newRow("length 256") << Sizer::SetLength << 256 << 256;
    QTest::newRow("length 0 clamps to 1") << Sizer::SetLength << 0 << 1;
    QTest::newRow("length 257 clamps to 256") << Sizer::SetLength << 257 << 256;
    QTest::newRow("length 65535 clamps to 256") << Sizer::SetLength << 65535 << 256;
}

void TestUsbHidReport::Sizing()
{
    QFETCH(Sizer, sizer);
    QFETCH(int, argument);
    QFETCH(int, expectedLength);

    // Resized reports start with other bytes and another length.
    CUsbHidReport Report = sizer == Sizer::Constructor ? CUsbHidReport(quint8(argument))
                                                       : Filled(20, 0x80);
    // Every expected length differs from 20, so the all-zero check below shows that each resize
    // clears the 0x80.. pattern rather than keeping part of it.
    if (sizer == Sizer::SetPayloadLength)
        Report.SetPayloadLength(quint8(argument));
    else if (sizer == Sizer::SetLength)
        Report.SetLength(quint16(argument));

    QCOMPARE(Report.GetLength(), quint16(expectedLength));
    // The payload length is always the total minus one; the largest, 256 - 1 = 255, still fits a
    // quint8.
    QCOMPARE(Report.GetPayloadLength(), quint8(expectedLength - 1));
    QCOMPARE(Bytes(Report), QByteArray(expectedLength, '\0'));
    // The whole buffer is writable; ASan reports an access beyond it.
    Report.GetData()[expectedLength - 1] = 0xFF;
}

void TestUsbHidReport::SetLengthKeepsOrZeroes_data()
{
    QTest::addColumn<int>("initialLength");
    QTest::addColumn<int>("newLength");
    QTest::addColumn<bool>("keeps");

    // A SetLength whose clamped value equals the current length leaves the bytes alone (1000
    // clamps to 256 on a 256-byte report); any real change zeroes the whole buffer, not only the
    // new part.
    QTest::newRow("same length keeps") << 65 << 65 << true;
    QTest::newRow("same length 1 keeps") << 1 << 1 << true;
    QTest::newRow("clamped to the current 256 keeps") << 256 << 1000 << true;
    QTest::newRow("clamped to the current 1 keeps") << 1 << 0 << true;
    QTest::newRow("longer zeroes") << 9 << 65 << false;
    QTest::newRow("shorter zeroes") << 65 << 9 << false;
}

void TestUsbHidReport::SetLengthKeepsOrZeroes()
{
    QFETCH(int, initialLength);
    QFETCH(int, newLength);
    QFETCH(bool, keeps);

    CUsbHidReport Report = Filled(quint16(initialLength), 0x41);
    const QByteArray Before = Bytes(Report);
    Report.SetLength(quint16(newLength));

    const QByteArray After = Bytes(Report);
    if (keeps)
        QCOMPARE(After, Before);
    else
        QCOMPARE(After, QByteArray(newLength, '\0'));
}

void TestUsbHidReport::Assign_data()
{
    QTest::addColumn<int>("targetLength");
    QTest::addColumn<int>("sourceLength");
    QTest::addColumn<bool>("inPlace");

    // A source no longer than the target is copied into the target's own buffer, which keeps its
    // length and tail. For 9 into 65, bytes 0..8 become 0x10..0x18 and bytes 9..64 stay
    // 0xA9..0xE0. A longer source gives the target a new buffer of the source's length.
    QTest::newRow("9 into 65 keeps the tail") << 65 << 9 << true;
    QTest::newRow("65 into 9 reallocates") << 9 << 65 << false;
    QTest::newRow("equal length in place") << 65 << 65 << true;
    QTest::newRow("1 into 256") << 256 << 1 << true;
    QTest::newRow("256 into 1") << 1 << 256 << false;
    QTest::newRow("256 into 256") << 256 << 256 << true;
    QTest::newRow("255 into 256") << 256 << 255 << true;
}

void TestUsbHidReport::Assign()
{
    QFETCH(int, targetLength);
    QFETCH(int, sourceLength);
    QFETCH(bool, inPlace);

    const CUsbHidReport Source = Filled(quint16(sourceLength), 0x10);
    CUsbHidReport Target = Filled(quint16(targetLength), 0xA0);
    const QByteArray TargetBefore = Bytes(Target);
    const quint8 *pBufferBefore = Target.GetData();

    Target = Source;

    if (inPlace) {
        QCOMPARE(Target.GetData(), pBufferBefore);
        QCOMPARE(Target.GetLength(), quint16(targetLength));
        // TargetBefore.mid(sourceLength) is the untouched tail, and it is empty when the two
        // lengths are equal.
        QCOMPARE(Bytes(Target), Bytes(Source) + TargetBefore.mid(sourceLength));
    } else {
        QVERIFY(Target.GetData() != pBufferBefore);
        QCOMPARE(Bytes(Target), Bytes(Source));
    }
    // Assignment must not alter its source; the comparison is with a freshly filled report of the
    // same length.
    QCOMPARE(Bytes(Source), Bytes(Filled(quint16(sourceLength), 0x10)));
}

void TestUsbHidReport::SelfAssignment()
{
    CUsbHidReport Report = Filled(65, 0x30);
    const QByteArray Before = Bytes(Report);
    const quint8 *pBufferBefore = Report.GetData();
    const CUsbHidReport &Alias = Report;

    // Both operator= and Assign receive a reference to the target itself, and the buffer pointer
    // and bytes must come through unchanged.
    Report = Alias;
    Report.Assign(Alias);

    QCOMPARE(Report.GetData(), pBufferBefore);
    QCOMPARE(Bytes(Report), Before);
}

void TestUsbHidReport::Copies_data()
{
    QTest::addColumn<int>("length");

    QTest::newRow("1") << 1;
    QTest::newRow("9") << 9;
    QTest::newRow("65") << 65;
    QTest::newRow("256") << 256;
}

void TestUsbHidReport::Copies()
{
    QFETCH(int, length);

    CUsbHidReport Source = Filled(quint16(length), 0x55);
    const QByteArray Original = Bytes(Source);
    const CUsbHidReport Copy(Source);
    // Refilling the source from 0x00 after both constructions shows that the copy constructor and
    // the pointer constructor each give the new report a buffer of its own.
    const CUsbHidReport FromPointer(&Source);

    Fill(Source, 0x00);
    QCOMPARE(Bytes(Copy), Original);
    QCOMPARE(Bytes(FromPointer), Original);
}

void TestUsbHidReport::PayloadPointers()
{
    CUsbHidReport Report(255);
    QCOMPARE(Report.GetPayloadLength(), quint8(255));
    // With a 255-byte payload, GetPayloadAt(i) is byte i + 1; index 255, one past the last payload
    // byte, is still answered with GetData() + 256.
    QCOMPARE(Report.GetPayload(), Report.GetData() + 1);
    QCOMPARE(Report.GetPayloadAt(0), Report.GetPayload());
    QCOMPARE(Report.GetPayloadAt(254), Report.GetData() + 255);
    QCOMPARE(Report.GetPayloadAt(255), Report.GetData() + 256);

    Report.SetPayloadLength(8);
    QCOMPARE(Report.GetPayloadAt(8), Report.GetData() + 9);
    // After shrinking to 8, index 8 gives the one-past-the-end byte 9, while 9 and any larger
    // index give nullptr.
    QCOMPARE(Report.GetPayloadAt(9), nullptr);
    QCOMPARE(Report.GetPayloadAt(255), nullptr);

    const CUsbHidReport Empty;
    // Even with an empty payload, GetPayload points just past byte 0.
    QCOMPARE(Empty.GetPayload(), Empty.GetData() + 1);
}

// No application object is created, since these tests need neither an event loop nor a GUI.
QTEST_APPLESS_MAIN(TestUsbHidReport)
#include "tst_CUsbHidReport.moc"
