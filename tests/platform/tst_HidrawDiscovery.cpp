// The hidraw provider's view of sysfs, through the calls the transport
// makes: the interfaces listed, their paths, device keys (CM_Get_Parent
// twice), ids, report lengths and strings, on fake trees in a temporary
// directory, also with files missing or malformed.
#include "DeviceIoSupport.h"
#include "FakeSysfsTree.h"

#include "platform/linux/HidrawMonitor.h"
#include "platform/linux/HidrawSysfs.h"

#include <QTest>

#include <memory>
#include <sys/stat.h>

using namespace km90::platform;

namespace {

// Builds fake sysfs and /dev trees with fake::Tree in a temporary directory, starts a
// HidrawMonitor over them and checks what SystemLibraries' Windows-style calls report: the listed
// paths and their order, device keys two parents up, ids and report lengths through io::Describe,
// strings, and input buffer counts. init makes a fresh tree and libraries for every test function.
// OpenListed starts the monitor and lists the interfaces only on its first call, so each test must
// build or change its tree before that call. ParseUsbDeviceName is tested on its own by name.
constexpr const char* kClassSuffix = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Each value is a tree that build() constructs.
enum class Layout { SingleMeter, Composite, TwoMetersOnOneHub, MetersOnTwoHubs, MetersOnTwoBuses, Unrelated };
// How mutate replaces a file; every mutation starts by removing the existing file.
enum class Mutation { Remove, Garbage, Oversize, Fifo, Dangling, RegularFile };

// Expected listed path: a fixed prefix, then the location, then kClassSuffix; a composite
// interface adds its &mi_NN part in front of the location.
QString path_of(const QString& location)
{
    return "\\\\?\\hid#vid_7a3c&pid_0011" + location + kClassSuffix;
}

void build(Layout layout, fake::Tree& tree)
{
    switch (layout) {
    case Layout::SingleMeter:
        tree.AddMeter("1-2", 1, 0);
        break;
    case Layout::Composite: {
        fake::UsbDevice device;
        device.name = "1-3";
        // Written in sysfs form, with a leading space and a trailing newline.
        device.bNumInterfaces = fake::Bytes(" 2\n");
        const QString dir = tree.AddUsbDevice(device);
        // Listed in hidraw order, placed in interface order.
        tree.AddHid(tree.AddInterface(dir, 1), 2, 0, fake::HidUevent(3, 0x7A3C, 0x0011), fake::KeyboardDescriptor());
        tree.AddHid(tree.AddInterface(dir, 0), 3, 1, fake::HidUevent(3, 0x7A3C, 0x0011), fake::MeterDescriptor());
        break;
    }
    case Layout::TwoMetersOnOneHub:
        tree.AddMeter("1-2", 1, 0);
        tree.AddMeter("1-1", 2, 1);
        break;
    case Layout::MetersOnTwoHubs:
        tree.AddMeter("1-4.2", 1, 0);
        tree.AddMeter("1-1", 2, 1);
        break;
    case Layout::MetersOnTwoBuses:
        tree.AddMeter("2-1", 1, 0);
        tree.AddMeter("1-1", 2, 1);
        break;
    case Layout::Unrelated: {
        tree.AddMeter("1-2", 1, 0);
        // Bluetooth (bus 0005) and uhid (bus 0003, but no USB device above).
        const QString bluetooth = tree.Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/bluetooth/hci0";
        QDir().mkpath(bluetooth);
        // The bus number is the first HidUevent argument: 5 is skipped as not USB, and the uhid
        // node below it uses 3 but has no USB device above it, so it is skipped too.
        tree.AddHid(bluetooth, 4, 1, fake::HidUevent(5, 0x046D, 0xB33C), fake::KeyboardDescriptor());
        const QString uhid = tree.Sys() + "/devices/virtual/misc/uhid";
        QDir().mkpath(uhid);
        tree.AddHid(uhid, 5, 2, fake::HidUevent(3, 0x7A3C, 0x0011), fake::MeterDescriptor());
        // A meter whose node is not there (yet).
        fake::UsbDevice device;
        device.name = "1-6";
        // The trailing false leaves this interface without a device node, so it is not listed.
        tree.AddHid(tree.AddInterface(tree.AddUsbDevice(device), 0), 6, 3, fake::HidUevent(3, 0x7A3C, 0x0011),
                    fake::MeterDescriptor(), false);
        break;
    }
    }
}

HANDLE open_path(const std::string& path, DWORD access)
{
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Removes the file first, so Remove leaves it absent and every other mutation creates its
// replacement from scratch.
void mutate(const QString& path, Mutation mutation)
{
    QFile::remove(path);
    switch (mutation) {
    case Mutation::Remove:
        break;
    case Mutation::Garbage:
        fake::Tree::Write(path, "\x85\x00garbage\xff\n");
        break;
    case Mutation::Oversize:
        // 5000 bytes of '1', more than the scan accepts from one file.
        fake::Tree::Write(path, fake::Bytes(5000, '1'));
        break;
    case Mutation::Fifo:
        ::mkfifo(QFile::encodeName(path).constData(), 0644);
        break;
    case Mutation::Dangling:
        // Points to a path that does not exist, so the link is dangling.
        QFile::link(path + ".gone", path);
        break;
    case Mutation::RegularFile:
        fake::Tree::Write(path, "not a node\n");
        break;
    }
}

} // namespace

// Needed so Layout and Mutation can be QTest data columns.
Q_DECLARE_METATYPE(Layout)
Q_DECLARE_METATYPE(Mutation)

class tst_HidrawDiscovery : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layouts_data();
    void layouts();
    void malformedFiles_data();
    void malformedFiles();
    void indexedStrings_data();
    void indexedStrings();
    void utf8Strings_data();
    void utf8Strings();
    void inputBuffers_data();
    void inputBuffers();
    void deviceNames_data();
    void deviceNames();

private:
    // The listed interface at index, opened with access 0.
    HANDLE OpenListed(std::size_t index);
    // Counts CM_Get_Parent steps from node up to the root.
    int DepthOf(DEVINST node) const;

    std::unique_ptr<fake::Tree> m_pTree;
    std::unique_ptr<HidrawMonitor> m_pMonitor;
    std::unique_ptr<SystemLibraries> m_pLibs;
    // Filled once, on the first OpenListed call.
    std::vector<SystemLibraries::Listed> m_listed;
};

void tst_HidrawDiscovery::init()
{
    m_pTree = std::make_unique<fake::Tree>();
    // Stops the test early if the temporary tree could not be created.
    QVERIFY(m_pTree->IsValid());
    m_pLibs = std::make_unique<SystemLibraries>();
    QVERIFY(m_pLibs->IsComplete());
}

void tst_HidrawDiscovery::cleanup()
{
    // The listing and the monitor are released before the libraries and the tree they read.
    m_listed.clear();
    m_pMonitor.reset();
    m_pLibs.reset();
    m_pTree.reset();
}

HANDLE tst_HidrawDiscovery::OpenListed(std::size_t index)
{
    // Once m_pMonitor exists, no further start or listing happens. If Start fails, the monitor
    // stays set with an empty list, so later calls also return INVALID_HANDLE_VALUE.
    if (!m_pMonitor) {
        m_pMonitor = std::make_unique<HidrawMonitor>(m_pTree->Sys().toStdString(), m_pTree->Dev().toStdString());
        if (!m_pMonitor->Start())
            return INVALID_HANDLE_VALUE;
        m_listed = m_pLibs->ListPresentInterfaces();
    }
    // An index past the listing gives INVALID_HANDLE_VALUE rather than an error.
    return index < m_listed.size() ? open_path(m_listed[index].path, 0) : INVALID_HANDLE_VALUE;
}

int tst_HidrawDiscovery::DepthOf(DEVINST node) const
{
    int depth = 0;
    DEVINST parent = 0;
    // Stops after 16 steps even if parents keep resolving, so a parent cycle cannot loop forever.
    while (m_pLibs->CM_Get_Parent(&parent, node, 0) == CR_SUCCESS && depth < 16) {
        node = parent;
        ++depth;
    }
    return depth;
}

void tst_HidrawDiscovery::layouts_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::addColumn<QStringList>("paths");
    // Interfaces with the same number have the same device key.
    QTest::addColumn<QList<int>>("keyGroups");
    // DepthOf counts one step from a key directly below the root, as for a single meter's hub.
    QTest::addColumn<QList<int>>("keyDepths"); // below the root
    QTest::addColumn<QList<int>>("keyKinds");
    QTest::addColumn<QList<int>>("inputLengths");
    QTest::addColumn<QList<int>>("outputLengths");
    QTest::addColumn<QList<int>>("usagePages");

    const int hub = int(DeviceNodeKind::Hub);
    const int device = int(DeviceNodeKind::UsbDevice);
    // Each row lists paths in the expected order regardless of build order; for example 2-1 is
    // built before 1-1 but listed after it.
    QTest::newRow("single-interface meter: its hub") << Layout::SingleMeter << QStringList{path_of("#usb-1-2:1.0")}
                                                      << QList<int>{0} << QList<int>{1} << QList<int>{hub}
                                                      << QList<int>{65} << QList<int>{65} << QList<int>{0xFF00};
    // The composite's interfaces are added with interface 1 first, yet are expected in interface
    // order. The keyboard interface reports 9 input bytes, no output report and usage page 1.
    QTest::newRow("composite device: the device")
        << Layout::Composite << QStringList{path_of("&mi_00#usb-1-3:1.0"), path_of("&mi_01#usb-1-3:1.1")}
        << QList<int>{0, 0} << QList<int>{2, 2} << QList<int>{device, device} << QList<int>{65, 9}
        << QList<int>{65, 0} << QList<int>{0xFF00, 0x0001};
    QTest::newRow("two meters on one hub: one key")
        << Layout::TwoMetersOnOneHub << QStringList{path_of("#usb-1-1:1.0"), path_of("#usb-1-2:1.0")}
        << QList<int>{0, 0} << QList<int>{1, 1} << QList<int>{hub, hub} << QList<int>{65, 65} << QList<int>{65, 65}
        << QList<int>{0xFF00, 0xFF00};
    // Behind the external hub at 1-4, meter 1-4.2 is keyed by that hub at depth 2, while meter 1-1
    // is keyed by the root hub at depth 1.
    QTest::newRow("root hub and external hub: two keys")
        << Layout::MetersOnTwoHubs << QStringList{path_of("#usb-1-1:1.0"), path_of("#usb-1-4.2:1.0")}
        << QList<int>{0, 1} << QList<int>{1, 2} << QList<int>{hub, hub} << QList<int>{65, 65} << QList<int>{65, 65}
        << QList<int>{0xFF00, 0xFF00};
    QTest::newRow("two buses: two keys")
        << Layout::MetersOnTwoBuses << QStringList{path_of("#usb-1-1:1.0"), path_of("#usb-2-1:1.0")}
        << QList<int>{0, 1} << QList<int>{1, 1} << QList<int>{hub, hub} << QList<int>{65, 65} << QList<int>{65, 65}
        << QList<int>{0xFF00, 0xFF00};
    QTest::newRow("not USB, not below a USB device, no node: skipped")
        << Layout::Unrelated << QStringList{path_of("#usb-1-2:1.0")} << QList<int>{0} << QList<int>{1}
        << QList<int>{hub} << QList<int>{65} << QList<int>{65} << QList<int>{0xFF00};
}

void tst_HidrawDiscovery::layouts()
{
    QFETCH(Layout, layout);
    QFETCH(QStringList, paths);
    QFETCH(QList<int>, keyGroups);
    QFETCH(QList<int>, keyDepths);
    QFETCH(QList<int>, keyKinds);
    QFETCH(QList<int>, inputLengths);
    QFETCH(QList<int>, outputLengths);
    QFETCH(QList<int>, usagePages);
    build(layout, *m_pTree);

    // The first call starts the monitor and fills m_listed; this handle only proves that opening
    // works.
    const HANDLE hFirst = OpenListed(0);
    QVERIFY(hFirst != INVALID_HANDLE_VALUE);
    CloseHandle(hFirst);
    QStringList listedPaths;
    for (const SystemLibraries::Listed& listed : m_listed)
        listedPaths << QString::fromLatin1(listed.path.c_str());
    QCOMPARE(listedPaths, paths);

    std::vector<DEVINST> keys;
    for (std::size_t i = 0; i < m_listed.size(); ++i) {
        // The key is reached by going two parents up from the interface's node, and its kind and
        // depth are checked per row.
        const DEVINST key = m_pLibs->GetGrandparent(m_listed[i].device.DevInst);
        QCOMPARE(int(DeviceModel::Instance().GetKind(key)), keyKinds[int(i)]);
        QCOMPARE(DepthOf(key), keyDepths[int(i)]);
        keys.push_back(key);
        // Two keys must be equal exactly when their group numbers match; for example, groups 0 and
        // 1 require different keys.
        for (std::size_t j = 0; j < i; ++j)
            QCOMPARE(keys[j] == key, keyGroups[int(j)] == keyGroups[int(i)]);

        const HANDLE hDevice = OpenListed(i);
        QVERIFY(hDevice != INVALID_HANDLE_VALUE);
        HIDD_ATTRIBUTES attributes{};
        HIDP_CAPS caps{};
        QVERIFY(io::Describe(*m_pLibs, hDevice, attributes, caps));
        QCOMPARE(attributes.VendorID, USHORT(0x7A3C));
        QCOMPARE(attributes.ProductID, USHORT(0x0011));
        // Every row expects version 0x0100; malformedFiles shows that it becomes 0 when bcdDevice
        // is missing or unreadable.
        QCOMPARE(attributes.VersionNumber, USHORT(0x0100));
        QCOMPARE(int(caps.InputReportByteLength), inputLengths[int(i)]);
        QCOMPARE(int(caps.OutputReportByteLength), outputLengths[int(i)]);
        QCOMPARE(int(caps.FeatureReportByteLength), 0);
        QCOMPARE(int(caps.UsagePage), usagePages[int(i)]);
        CloseHandle(hDevice);
    }
}

void tst_HidrawDiscovery::malformedFiles_data()
{
    // The hid/ and usb/ prefixes name a file below the HID directory or the USB device directory;
    // "class" is the hidraw class link and "node" is the device node.
    QTest::addColumn<QString>("file"); // "hid/...", "usb/...", "class", "node"
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<bool>("bListed");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("manufacturer"); // null: the call fails
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("indexedProduct"); // string 2, named by the descriptors

    const QString none;
    // The rows above the blank line keep the broken meter out of the listing; the rows below keep
    // it listed and only zero the version or fail a string.
    QTest::newRow("no report descriptor") << "hid/report_descriptor" << Mutation::Remove << false << 0 << none << none
                                          << none;
    QTest::newRow("report descriptor garbage") << "hid/report_descriptor" << Mutation::Garbage << false << 0 << none
                                               << none << none;
    QTest::newRow("report descriptor too long") << "hid/report_descriptor" << Mutation::Oversize << false << 0
                                                << none << none << none;
    QTest::newRow("report descriptor a FIFO") << "hid/report_descriptor" << Mutation::Fifo << false << 0 << none
                                              << none << none;
    QTest::newRow("no HID uevent") << "hid/uevent" << Mutation::Remove << false << 0 << none << none << none;
    QTest::newRow("HID uevent garbage") << "hid/uevent" << Mutation::Garbage << false << 0 << none << none << none;
    QTest::newRow("class link dangling") << "class" << Mutation::Dangling << false << 0 << none << none << none;
    QTest::newRow("no node") << "node" << Mutation::Remove << false << 0 << none << none << none;
    QTest::newRow("node a regular file") << "node" << Mutation::RegularFile << false << 0 << none << none << none;

    QTest::newRow("no bcdDevice") << "usb/bcdDevice" << Mutation::Remove << true << 0 << "KAVRO"
                                  << "KM-90"
                                  << "KM-90";
    QTest::newRow("bcdDevice garbage") << "usb/bcdDevice" << Mutation::Garbage << true << 0 << "KAVRO"
                                       << "KM-90"
                                       << "KM-90";
    QTest::newRow("no manufacturer") << "usb/manufacturer" << Mutation::Remove << true << 0x0100 << none << "KM-90"
                                     << "KM-90";
    QTest::newRow("manufacturer too long") << "usb/manufacturer" << Mutation::Oversize << true << 0x0100 << none
                                           << "KM-90"
                                           << "KM-90";
    // Product and the string at index 2 both fail, showing that the indexed string is read from
    // the same product file.
    QTest::newRow("product a FIFO") << "usb/product" << Mutation::Fifo << true << 0x0100 << "KAVRO" << none << none;
    // Without usable descriptors no index is named, so only the indexed call fails.
    QTest::newRow("no descriptors") << "usb/descriptors" << Mutation::Remove << true << 0x0100 << "KAVRO"
                                    << "KM-90" << none;
    QTest::newRow("descriptors garbage") << "usb/descriptors" << Mutation::Garbage << true << 0x0100 << "KAVRO"
                                         << "KM-90" << none;
    QTest::newRow("no idVendor: the ids are the HID device's") << "usb/idVendor" << Mutation::Remove << true << 0x0100
                                                                << "KAVRO"
                                                                << "KM-90"
                                                                << "KM-90";
}

void tst_HidrawDiscovery::malformedFiles()
{
    QFETCH(QString, file);
    QFETCH(Mutation, mutation);
    QFETCH(bool, bListed);
    QFETCH(int, version);
    QFETCH(QString, manufacturer);
    QFETCH(QString, product);
    QFETCH(QString, indexedProduct);

    // A good meter beside the broken one shows the scan goes on past it.
    m_pTree->AddMeter("1-1", 1, 1);
    const QString hidDir = m_pTree->AddMeter("1-2", 2, 0);
    // The USB device directory lies two levels above the HID directory; canonicalFilePath resolves
    // the relative path.
    const QString usbDir = QFileInfo(hidDir + "/../..").canonicalFilePath();
    if (file.startsWith("hid/"))
        mutate(hidDir + "/" + file.mid(4), mutation);
    else if (file.startsWith("usb/"))
        mutate(usbDir + "/" + file.mid(4), mutation);
    else if (file == "class")
        mutate(m_pTree->Sys() + "/class/hidraw/hidraw0", mutation);
    else
        mutate(m_pTree->Node(0), mutation);

    // The 2000 ms limit catches a scan that blocked on the FIFO or any other file.
    QElapsedTimer timer;
    timer.start();
    const HANDLE hGood = OpenListed(0);
    QVERIFY2(timer.elapsed() < 2000, "the scan waited on a file");
    QVERIFY(hGood != INVALID_HANDLE_VALUE);
    CloseHandle(hGood);
    // The good meter is always listed, and always at index 0.
    QCOMPARE(m_listed.size(), std::size_t(bListed ? 2 : 1));
    QVERIFY(QString::fromLatin1(m_listed[0].path.c_str()).contains("usb-1-1:1.0"));
    if (!bListed)
        return;

    const HANDLE hDevice = OpenListed(1);
    QVERIFY(hDevice != INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES attributes{};
    HIDP_CAPS caps{};
    QVERIFY(io::Describe(*m_pLibs, hDevice, attributes, caps));
    QCOMPARE(attributes.VendorID, USHORT(0x7A3C));
    QCOMPARE(attributes.ProductID, USHORT(0x0011));
    QCOMPARE(int(attributes.VersionNumber), version);
    // io::ReadString yields a null QString when the call fails, which the isNull checks compare
    // separately from the text.
    const QString gotManufacturer = io::ReadString(
        [this, hDevice](PVOID p, ULONG n) { return m_pLibs->HidD_GetManufacturerString(hDevice, p, n); });
    const QString gotProduct =
        io::ReadString([this, hDevice](PVOID p, ULONG n) { return m_pLibs->HidD_GetProductString(hDevice, p, n); });
    const QString gotIndexed =
        io::ReadString([this, hDevice](PVOID p, ULONG n) { return m_pLibs->HidD_GetIndexedString(hDevice, 2, p, n); });
    QCOMPARE(gotManufacturer.isNull(), manufacturer.isNull());
    QCOMPARE(gotManufacturer, manufacturer);
    QCOMPARE(gotProduct.isNull(), product.isNull());
    QCOMPARE(gotProduct, product);
    QCOMPARE(gotIndexed.isNull(), indexedProduct.isNull());
    QCOMPARE(gotIndexed, indexedProduct);
    CloseHandle(hDevice);
}

// An index returns a string only if the device descriptor names it in iManufacturer, iProduct or
// iSerialNumber; index 0 never does. With iProduct 5, index 5 returns the product and index 2
// fails.
void tst_HidrawDiscovery::indexedStrings_data()
{
    QTest::addColumn<int>("iManufacturer");
    QTest::addColumn<int>("iProduct");
    QTest::addColumn<int>("iSerialNumber");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("expected"); // null: the call fails

    QTest::newRow("manufacturer at 1") << 1 << 2 << 3 << 1 << "KAVRO";
    QTest::newRow("product at 2") << 1 << 2 << 3 << 2 << "KM-90";
    QTest::newRow("serial at 3") << 1 << 2 << 3 << 3 << "KM90-03-4711";
    QTest::newRow("5 named by none") << 1 << 2 << 3 << 5 << QString();
    QTest::newRow("0 is no string") << 0 << 0 << 0 << 0 << QString();
    QTest::newRow("product at 5") << 1 << 5 << 3 << 5 << "KM-90";
    QTest::newRow("2 unnamed") << 1 << 5 << 3 << 2 << QString();
}

void tst_HidrawDiscovery::indexedStrings()
{
    QFETCH(int, iManufacturer);
    QFETCH(int, iProduct);
    QFETCH(int, iSerialNumber);
    QFETCH(int, index);
    QFETCH(QString, expected);
    fake::UsbDevice device;
    // Builds the device descriptor with the string indices given by the row.
    device.descriptors = fake::DeviceDescriptor(quint8(iManufacturer), quint8(iProduct), quint8(iSerialNumber));
    m_pTree->AddMeter(device, 1, 0);

    const HANDLE hDevice = OpenListed(0);
    QVERIFY(hDevice != INVALID_HANDLE_VALUE);
    const QString got = io::ReadString([this, hDevice, index](PVOID p, ULONG n) {
        return m_pLibs->HidD_GetIndexedString(hDevice, ULONG(index), p, n);
    });
    QCOMPARE(got.isNull(), expected.isNull());
    QCOMPARE(got, expected);
    CloseHandle(hDevice);
}

void tst_HidrawDiscovery::utf8Strings_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QString>("expected");

    QTest::newRow("ASCII") << QByteArray("KM-90") << QString("KM-90");
    QTest::newRow("two-byte") << QByteArray("Pegelmesser \xC3\x84") << QString::fromUtf8("Pegelmesser \xC3\x84");
    QTest::newRow("three-byte") << QByteArray("\xE2\x82\xAC 9") << QString::fromUtf8("\xE2\x82\xAC 9");
    QTest::newRow("four-byte: a surrogate pair") << QByteArray("a\xF0\x9F\x94\x8A") << QString::fromUtf8("a\xF0\x9F\x94\x8A");
    // Each invalid sequence becomes a single U+FFFD: a stray continuation byte, a cut three-byte
    // sequence, an overlong two-byte form, or an encoded surrogate; a four-byte character becomes
    // a UTF-16 surrogate pair.
    QTest::newRow("stray continuation byte") << QByteArray("a\x80z") << QString::fromUtf16(u"a\uFFFDz");
    QTest::newRow("cut sequence") << QByteArray("a\xE2\x82") << QString::fromUtf16(u"a\uFFFD");
    QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << QString::fromUtf16(u"\uFFFD");
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << QString::fromUtf16(u"\uFFFD");
}

// Through HidD_GetProductString: sysfs gives UTF-8, the call UTF-16.
void tst_HidrawDiscovery::utf8Strings()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QString, expected);
    fake::UsbDevice device;
    // The trailing newline follows sysfs style; the expected strings lack it, so it must be
    // stripped.
    device.product = utf8 + "\n";
    m_pTree->AddMeter(device, 1, 0);

    const HANDLE hDevice = OpenListed(0);
    QVERIFY(hDevice != INVALID_HANDLE_VALUE);
    const QString got =
        io::ReadString([this, hDevice](PVOID p, ULONG n) { return m_pLibs->HidD_GetProductString(hDevice, p, n); });
    QCOMPARE(got, expected);
    CloseHandle(hDevice);
}

// Counts from 2 to 512 are accepted, and the rows just outside that range on either side are
// refused.
void tst_HidrawDiscovery::inputBuffers_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("bAccepted");

    QTest::newRow("the program's 200 accepted") << 200 << true;
    QTest::newRow("512 accepted") << 512 << true;
    QTest::newRow("513 refused") << 513 << false;
    QTest::newRow("2 accepted") << 2 << true;
    QTest::newRow("1 refused") << 1 << false;
}

// A handle's queue holds what it has not read of what the reader thread
// took out of hidraw's ring at once, so it takes as many as on Windows.
void tst_HidrawDiscovery::inputBuffers()
{
    QFETCH(int, count);
    QFETCH(bool, bAccepted);
    m_pTree->AddMeter("1-2", 1, 0);

    const HANDLE hDevice = OpenListed(0);
    QVERIFY(hDevice != INVALID_HANDLE_VALUE);
    // Cleared first, so the check after a refusal sees the call's own ERROR_INVALID_PARAMETER.
    SetLastError(ERROR_SUCCESS);
    QCOMPARE(bool(m_pLibs->HidD_SetNumInputBuffers(hDevice, ULONG(count))), bAccepted);
    if (!bAccepted)
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    ULONG now = 0;
    QVERIFY(m_pLibs->HidD_GetNumInputBuffers(hDevice, &now));
    // A refused count leaves the handle's buffer count different from the one requested.
    QCOMPARE(now == ULONG(count), bAccepted);
    CloseHandle(hDevice);
}

void tst_HidrawDiscovery::deviceNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("bValid");
    QTest::addColumn<int>("bus");
    QTest::addColumn<QList<int>>("ports");

    // Names have the form bus-port.port…, with up to seven ports, each from 1 to 255 and without
    // leading zeros; root hub and interface names are refused.
    QTest::newRow("root hub port") << "1-2" << true << 1 << QList<int>{2};
    QTest::newRow("behind two hubs") << "3-1.4.2" << true << 3 << QList<int>{1, 4, 2};
    QTest::newRow("seven tiers") << "1-1.2.3.4.5.6.7" << true << 1 << QList<int>{1, 2, 3, 4, 5, 6, 7};
    QTest::newRow("eight tiers") << "1-1.2.3.4.5.6.7.1" << false << 0 << QList<int>{};
    QTest::newRow("root hub") << "usb1" << false << 0 << QList<int>{};
    QTest::newRow("an interface") << "1-2:1.0" << false << 0 << QList<int>{};
    QTest::newRow("port 0") << "1-0" << false << 0 << QList<int>{};
    QTest::newRow("port 256") << "1-256" << false << 0 << QList<int>{};
    QTest::newRow("empty port") << "1-2..3" << false << 0 << QList<int>{};
    QTest::newRow("leading zero") << "1-02" << false << 0 << QList<int>{};
}

void tst_HidrawDiscovery::deviceNames()
{
    QFETCH(QString, name);
    QFETCH(bool, bValid);
    QFETCH(int, bus);
    QFETCH(QList<int>, ports);
    BYTE gotBus = 0;
    std::vector<BYTE> gotPorts;
    // Rejected rows expect bus 0 and no ports, so after a rejection the outputs read as if nothing
    // had been parsed.
    QCOMPARE(ParseUsbDeviceName(name.toStdString(), gotBus, gotPorts), bValid);
    QCOMPARE(int(gotBus), bus);
    QList<int> gotList;
    for (const BYTE port : gotPorts)
        gotList << port;
    QCOMPARE(gotList, ports);
}

QTEST_GUILESS_MAIN(tst_HidrawDiscovery)
#include "tst_HidrawDiscovery.moc"
