// Report lengths from HID report descriptors: well-known real descriptors,
// the global item state, and malformed input, which must fail without a
// read past the buffer (every descriptor is handed over in a buffer of
// exactly its length, so AddressSanitizer sees any overrun).

#include "HidReportDescriptor.h"

#include <QTest>

#include <cstdint>
#include <vector>

using Bytes = std::vector<std::uint8_t>;
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(HidDescriptorResult)

namespace {

// The boot keyboard of HID 1.11, appendix B: modifiers, reserved
// byte and six key codes in; five LEDs and padding out.
const Bytes BOOT_KEYBOARD = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
    0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01,
    0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07,
    0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};

// The boot mouse: three buttons, five bits of padding, X and Y.
const Bytes BOOT_MOUSE = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01,
    0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01,
    0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F,
    0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};

// A gamepad: 16 buttons, a 4-bit hat switch with 4 bits of padding, four
// 8-bit axes (X, Y, Z, Rz): 56 bits.
const Bytes GAMEPAD = {
    0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x35, 0x00, 0x45, 0x01,
    0x75, 0x01, 0x95, 0x10, 0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x81, 0x02, 0x05, 0x01,
    0x25, 0x07, 0x46, 0x3B, 0x01, 0x75, 0x04, 0x95, 0x01, 0x65, 0x14, 0x09, 0x39, 0x81,
    0x42, 0x65, 0x00, 0x95, 0x01, 0x81, 0x01, 0x26, 0xFF, 0x00, 0x46, 0xFF, 0x00, 0x09,
    0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x35, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0xC0};

// Vendor-defined page 0xFF00, 64 bytes in and 64 bytes out, no report id:
// the KM-90's shape.
const Bytes VENDOR_64_64 = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x03, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75,
    0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};

// A mouse as report 1 (3 bytes in) and a vendor collection with a 7-byte
// feature report 2, a 32-byte input report 3 and a 63-byte output report 4.
const Bytes NUMBERED_WITH_FEATURE = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09,
    0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81,
    0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0,
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x01, 0x15, 0x00, 0x26,
    0xFF, 0x00, 0x75, 0x08, 0x95, 0x07, 0xB1, 0x02, 0x85, 0x03, 0x09, 0x02, 0x95, 0x20,
    0x81, 0x02, 0x85, 0x04, 0x09, 0x03, 0x95, 0x3F, 0x91, 0x02, 0xC0};

// Report 1 gets 16 bits, Push, report 2 gets 80 bits, Pop, then report 1
// five times 16 bits more: 96 bits. A Pop that did not restore the report
// id (or the count) would make report 2 the longest.
const Bytes PUSH_POP_REPORT_ID = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02,
    0xA4, 0x85, 0x02, 0x95, 0x0A, 0x81, 0x02, 0xB4,
    0x81, 0x02, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02, 0xC0};

// Four-byte items (an extended Usage carrying the Consumer page, a
// four-byte Report Count) and a long item, which is skipped whole even
// though its data bytes look like main items.
const Bytes LONG_AND_WIDE_ITEMS = {
    0x0B, 0x01, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0xFE, 0x04, 0xF0, 0x81, 0x02, 0x91, 0x02,
    0x75, 0x08, 0x97, 0x05, 0x00, 0x00, 0x00, 0x81, 0x02, 0xC0};

// Only zero-bit main items of one kind and one bit of another.
const Bytes ZERO_AND_ONE_BIT = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x00, 0x91, 0x02,
    0x75, 0x01, 0x95, 0x01, 0xB1, 0x02, 0xC0};

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A vendor collection whose input report carries dataBytes bytes, in
// Report Count steps of at most 12288.
Bytes InputOfBytes(std::uint32_t dataBytes)
{
    Bytes d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08};
    while (dataBytes > 0) {
        const std::uint32_t count = dataBytes < 12288 ? dataBytes : 12288;
        d = d + Bytes{0x96, std::uint8_t(count & 0xFF), std::uint8_t(count >> 8), 0x81, 0x02};
        dataBytes -= count;
    }
    return d + Bytes{0xC0};
}

Bytes Repeat(const Bytes& part, int times)
{
    Bytes d;
    for (int i = 0; i < times; ++i)
        d = d + part;
    return d;
}

} // namespace

class TestHidReportDescriptor : public QObject
{
    Q_OBJECT

private slots:
    void lengths_data();
    void lengths();
    void everyPrefixFails_data();
    void everyPrefixFails();
    void malformed_data();
    void malformed();
    void invalidArguments();
};

void TestHidReportDescriptor::lengths_data()
{
    QTest::addColumn<Bytes>("descriptor");
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("output");
    QTest::addColumn<int>("feature");
    QTest::addColumn<int>("usagePage");
    QTest::addColumn<int>("usage");
    QTest::addColumn<bool>("numbered");

    QTest::newRow("boot keyboard") << BOOT_KEYBOARD << 9 << 2 << 0 << 0x01 << 0x06 << false;
    QTest::newRow("boot mouse") << BOOT_MOUSE << 4 << 0 << 0 << 0x01 << 0x02 << false;
    QTest::newRow("gamepad") << GAMEPAD << 8 << 0 << 0 << 0x01 << 0x05 << false;
    QTest::newRow("vendor 64/64") << VENDOR_64_64 << 65 << 65 << 0 << 0xFF00 << 0x01 << false;
    QTest::newRow("report ids, feature") << NUMBERED_WITH_FEATURE << 33 << 64 << 8 << 0x01 << 0x02 << true;
    QTest::newRow("push/pop restores report id") << PUSH_POP_REPORT_ID << 13 << 0 << 0 << 0xFF00 << 0x01 << true;
    QTest::newRow("long and four-byte items") << LONG_AND_WIDE_ITEMS << 6 << 0 << 0 << 0x0C << 0x01 << false;
    QTest::newRow("zero bits, one bit") << ZERO_AND_ONE_BIT << 0 << 0 << 2 << 0xFF00 << 0x01 << false;
    // Without report ids every main item belongs to the one report of its kind.
    QTest::newRow("keyboard and mouse, no ids") << BOOT_KEYBOARD + BOOT_MOUSE << 12 << 2 << 0 << 0x01 << 0x06 << false;
    QTest::newRow("longest report that fits") << InputOfBytes(65534) << 65535 << 0 << 0 << 0xFF00 << 0x01 << false;
    QTest::newRow("reserved items, at the size limit")
        << Bytes{0xA1, 0x01} + Bytes(HID_MAX_DESCRIPTOR_BYTES - 3, 0x00) + Bytes{0xC0} << 0 << 0 << 0 << 0 << 0 << false;
}

void TestHidReportDescriptor::lengths()
{
    QFETCH(Bytes, descriptor);
    QFETCH(int, input);
    QFETCH(int, output);
    QFETCH(int, feature);
    QFETCH(int, usagePage);
    QFETCH(int, usage);
    QFETCH(bool, numbered);

    hid_descriptor_caps_t caps;
    const HidDescriptorResult result = ParseHidReportDescriptor(descriptor.data(), descriptor.size(), &caps);
    QCOMPARE(result, HidDescriptorResult::Ok);
    QCOMPARE(int(caps.inputReportByteLength), input);
    QCOMPARE(int(caps.outputReportByteLength), output);
    QCOMPARE(int(caps.featureReportByteLength), feature);
    QCOMPARE(int(caps.usagePage), usagePage);
    QCOMPARE(int(caps.usage), usage);
    QCOMPARE(caps.bNumberedReports, numbered);
}

void TestHidReportDescriptor::everyPrefixFails_data()
{
    QTest::addColumn<Bytes>("descriptor");
    QTest::newRow("boot keyboard") << BOOT_KEYBOARD;
    QTest::newRow("boot mouse") << BOOT_MOUSE;
    QTest::newRow("gamepad") << GAMEPAD;
    QTest::newRow("vendor 64/64") << VENDOR_64_64;
    QTest::newRow("long and four-byte items") << LONG_AND_WIDE_ITEMS;
}

// A descriptor of one top-level collection, cut anywhere, ends before the
// collection, inside an item or inside the collection.
void TestHidReportDescriptor::everyPrefixFails()
{
    QFETCH(Bytes, descriptor);
    for (std::size_t n = 0; n < descriptor.size(); ++n) {
        const Bytes prefix(descriptor.begin(), descriptor.begin() + std::ptrdiff_t(n));
        hid_descriptor_caps_t caps;
        const HidDescriptorResult result = ParseHidReportDescriptor(prefix.data(), prefix.size(), &caps);
        QVERIFY2(result != HidDescriptorResult::Ok, qPrintable(QString("prefix of %1 bytes").arg(n)));
    }
}

void TestHidReportDescriptor::malformed_data()
{
    QTest::addColumn<Bytes>("descriptor");
    QTest::addColumn<HidDescriptorResult>("expected");

    using R = HidDescriptorResult;
    QTest::newRow("empty") << Bytes{} << R::Empty;
    QTest::newRow("items but no collection") << Bytes{0x05, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02} << R::NoCollection;
    QTest::newRow("one byte over the size limit")
        << Bytes{0xA1, 0x01} + Bytes(HID_MAX_DESCRIPTOR_BYTES - 2, 0x00) + Bytes{0xC0} << R::TooLong;
    QTest::newRow("two-byte item, one byte left") << Bytes{0x06, 0x00} << R::TruncatedItem;
    QTest::newRow("four-byte item, three left") << Bytes{0xA1, 0x01, 0x97, 0x40, 0x00, 0x00} << R::TruncatedItem;
    QTest::newRow("long item without its header") << Bytes{0xFE, 0x05} << R::TruncatedItem;
    QTest::newRow("long item data cut") << Bytes{0xFE, 0x05, 0xF0, 0x01, 0x02} << R::TruncatedItem;
    QTest::newRow("long item of 255 bytes, none there") << Bytes{0xFE, 0xFF, 0xF0} << R::TruncatedItem;
    QTest::newRow("report size 257") << Bytes{0xA1, 0x01, 0x76, 0x01, 0x01, 0xC0} << R::ReportSizeTooLarge;
    QTest::newRow("report size 2^32-1") << Bytes{0xA1, 0x01, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}
                                        << R::ReportSizeTooLarge;
    QTest::newRow("report count 12289") << Bytes{0xA1, 0x01, 0x96, 0x01, 0x30, 0xC0} << R::ReportCountTooLarge;
    QTest::newRow("report count 2^32-1") << Bytes{0xA1, 0x01, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}
                                         << R::ReportCountTooLarge;
    QTest::newRow("report id 0") << Bytes{0xA1, 0x01, 0x85, 0x00, 0xC0} << R::BadReportId;
    QTest::newRow("report id 256") << Bytes{0xA1, 0x01, 0x86, 0x00, 0x01, 0xC0} << R::BadReportId;
    QTest::newRow("report one byte too long") << InputOfBytes(65535) << R::ReportTooLong;
    // 256 bits x 12288: the product alone is too long.
    QTest::newRow("largest feature item") << Bytes{0xA1, 0x01, 0x76, 0x00, 0x01, 0x96, 0x00, 0x30, 0xB1, 0x02, 0xC0}
                                          << R::ReportTooLong;
    QTest::newRow("five pushes") << Bytes{0xA1, 0x01} + Repeat({0xA4}, 5) + Repeat({0xB4}, 5) + Bytes{0xC0}
                                 << R::PushTooDeep;
    QTest::newRow("pop without push") << Bytes{0xA1, 0x01, 0xA4, 0xB4, 0xB4, 0xC0} << R::PopWithoutPush;
    QTest::newRow("end without collection") << Bytes{0xA1, 0x01, 0xC0, 0xC0} << R::EndWithoutCollection;
    QTest::newRow("unclosed collection") << Bytes{0xA1, 0x01, 0xA1, 0x00, 0xC0} << R::UnclosedCollection;
    QTest::newRow("collections nested too deep")
        << Repeat({0xA1, 0x00}, int(HID_MAX_COLLECTION_DEPTH) + 1) + Repeat({0xC0}, int(HID_MAX_COLLECTION_DEPTH) + 1)
        << R::CollectionTooDeep;
}

void TestHidReportDescriptor::malformed()
{
    QFETCH(Bytes, descriptor);
    QFETCH(HidDescriptorResult, expected);

    hid_descriptor_caps_t caps;
    caps.inputReportByteLength = caps.outputReportByteLength = caps.featureReportByteLength = 7;
    caps.usagePage = caps.usage = 7;
    caps.bNumberedReports = true;
    const HidDescriptorResult result = ParseHidReportDescriptor(descriptor.data(), descriptor.size(), &caps);
    QCOMPARE(result, expected);
    QVERIFY(QByteArray(HidDescriptorResultText(result)) != QByteArray(HidDescriptorResultText(HidDescriptorResult::Ok)));
    QCOMPARE(int(caps.inputReportByteLength), 0);
    QCOMPARE(int(caps.outputReportByteLength), 0);
    QCOMPARE(int(caps.featureReportByteLength), 0);
    QCOMPARE(int(caps.usagePage), 0);
    QCOMPARE(int(caps.usage), 0);
    QCOMPARE(caps.bNumberedReports, false);
}

void TestHidReportDescriptor::invalidArguments()
{
    hid_descriptor_caps_t caps;
    QCOMPARE(ParseHidReportDescriptor(nullptr, 4, &caps), HidDescriptorResult::InvalidArgument);
    QCOMPARE(ParseHidReportDescriptor(VENDOR_64_64.data(), VENDOR_64_64.size(), nullptr),
             HidDescriptorResult::InvalidArgument);
    QCOMPARE(ParseHidReportDescriptor(nullptr, 0, &caps), HidDescriptorResult::Empty);
}

QTEST_APPLESS_MAIN(TestHidReportDescriptor)
#include "tst_hidreportdescriptor.moc"
