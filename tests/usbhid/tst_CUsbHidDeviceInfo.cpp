// A device's description as its pipe reads it: which string becomes which
// field, narrowing to Latin-1, and the identifiers.
#include "CUsbHidDeviceInfo.h"
#include "CUsbHidPipe.h"
#include "UsbHidResult.h"
#include "UsbHidTestSupport.h"

#include <QTest>

using namespace usbhidtest;

// Registers VirtualUsbDeviceInfo with Qt's meta-type system, so it can be a data column in
// Strings_data and be read back with QFETCH in Strings.
Q_DECLARE_METATYPE(VirtualUsbDeviceInfo)

namespace {

// Builds a description with only the product text and the strings at indexes 2 and 5 set. A
// nullopt argument leaves that string out rather than making it empty, so the rows can tell a
// missing string from an empty one.
VirtualUsbDeviceInfo Strings(std::optional<std::u16string> Product, std::optional<std::u16string> String2,
                             std::optional<std::u16string> String5)
{
    VirtualUsbDeviceInfo Info;
    Info.product = std::move(Product);
    if (String2)
        Info.indexedStrings[2] = *String2;
    if (String5)
        Info.indexedStrings[5] = *String5;
    return Info;
}

} // namespace

class TestUsbHidDeviceInfo : public QObject
{
    Q_OBJECT

private slots:
    void Strings_data();
    void Strings();
    void Identifiers();
};

void TestUsbHidDeviceInfo::Strings_data()
{
    QTest::addColumn<VirtualUsbDeviceInfo>("device");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("serialNumber");

    // The product field takes string 2. The second field takes string 5 when string 2 equals the
    // product text, and takes the product text otherwise. Here both texts are "KM-90", so second
    // is "Limiter".
    QTest::newRow("string 2 is the product: second is string 5")
        << ::Strings(u"KM-90", u"KM-90", u"Limiter") << QString() << "KM-90" << "Limiter" << QString();
    QTest::newRow("string 2 is the product, no string 5")
        << ::Strings(u"KM-90", u"KM-90", std::nullopt) << QString() << "KM-90" << QString() << QString();
    // "KM-90 Meter" differs from string 2, "KM-90", so string 5 is never used and second takes the
    // product text.
    QTest::newRow("string 2 differs: second is the product")
        << ::Strings(u"KM-90 Meter", u"KM-90", u"Limiter") << QString() << "KM-90" << "KM-90 Meter" << QString();
    // With no string 2 the product field is empty, and "KM-90" differs from the empty text, so
    // second takes the product text.
    QTest::newRow("string 2 missing")
        << ::Strings(u"KM-90", std::nullopt, u"Limiter") << QString() << QString() << "KM-90" << QString();
    // Two empty texts are equal, so string 5 is asked for.
    QTest::newRow("only string 5") << ::Strings(std::nullopt, std::nullopt, u"Five") << QString() << QString()
                                   << "Five" << QString();
    // With no product, no indexed strings and no manufacturer or serial number, all four fields
    // come out empty.
    QTest::newRow("no strings at all") << VirtualUsbDeviceInfo() << QString() << QString() << QString() << QString();

    // The product text and string 2 are equal, so second looks for string 5, which is absent, and
    // stays empty. The expected values pin how wide characters are narrowed, while the
    // 128-character serial number, all in range, comes through whole.
    VirtualUsbDeviceInfo Wide = ::Strings(u"K\u0100M", u"K\u0100M", std::nullopt);
    Wide.manufacturer = u"\u0141\u00F3d\u017A";
    Wide.serialNumber = std::u16string(128, u'7');
    QTest::newRow("narrowed to Latin-1") << Wide << QString::fromLatin1("A\xF3" "dz") << "K" << QString()
                                         << QString(128, QLatin1Char('7'));
    QTest::newRow("meter") << MeterInfo() << "Acme Audio" << "KM-90" << "Limiter" << "0042";
}

void TestUsbHidDeviceInfo::Strings()
{
    QFETCH(VirtualUsbDeviceInfo, device);
    QFETCH(QString, manufacturer);
    QFETCH(QString, product);
    QFETCH(QString, second);
    QFETCH(QString, serialNumber);

    // Each row builds its own tree with one HID device on a hub, and opens a pipe to it that must
    // succeed before the description is read.
    VirtualDeviceTree Tree;
    const auto pInterface = Tree.AddHidDevice(Tree.AddHub(), device);
    CUsbHidPipe Pipe;
    QCOMPARE(Pipe.Open(pInterface->GetDevicePath().c_str(), DevInfoOf(*pInterface)), int(USBHID_OK));

    CUsbHidDeviceInfo Info;
    Pipe.ReadDeviceInfo(&Info);
    QCOMPARE(Info.GetManufacturer(), manufacturer);
    QCOMPARE(Info.GetProduct(), product);
    QCOMPARE(Info.GetSecond(), second);
    QCOMPARE(Info.GetSerialNumber(), serialNumber);
}

// The identifiers come from the attributes; when they cannot be read (a
// dead handle, a closed pipe) a description read again holds 0, not what
// it held before.
void TestUsbHidDeviceInfo::Identifiers()
{
    VirtualDeviceTree Tree;
    const auto pInterface = Tree.AddHidDevice(Tree.AddHub(), MeterInfo());
    CUsbHidPipe Pipe;
    QCOMPARE(Pipe.Open(pInterface->GetDevicePath().c_str(), DevInfoOf(*pInterface)), int(USBHID_OK));

    CUsbHidDeviceInfo Info;
    Pipe.ReadDeviceInfo(&Info);
    // The identifiers and the version, 0x0102, come from the device's attributes through the open
    // pipe.
    QCOMPARE(Info.GetVendorId(), MeterVendorId);
    QCOMPARE(Info.GetProductId(), MeterProductId);
    QCOMPARE(Info.GetVersion(), quint16(0x0102));

    // Unplugging kills the handle while the pipe stays open. Reusing the same Info object shows
    // that a failed read clears both the earlier identifiers and the earlier texts.
    QVERIFY(pInterface->Unplug());
    Pipe.ReadDeviceInfo(&Info);
    QCOMPARE(Info.GetVendorId(), quint16(0));
    QCOMPARE(Info.GetProductId(), quint16(0));
    QCOMPARE(Info.GetVersion(), quint16(0));
    QVERIFY(Info.GetManufacturer().isEmpty());
    QVERIFY(Info.GetProduct().isEmpty());
}

QTEST_GUILESS_MAIN(TestUsbHidDeviceInfo)
#include "tst_CUsbHidDeviceInfo.moc"
