// Discovery through CUsbHidManager::FindDevices on virtual device trees:
// listing, matching, grouping by device key and ordering by the tree.
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "UsbHidResult.h"
#include "UsbHidTestSupport.h"

#include <QTest>

using namespace usbhidtest;
using km90::platform::UsbDeviceKind;

namespace {

// Gives the interface's device path as a QString, so it can be compared with a pipe's GetPath().
QString PathOf(const VirtualHidInterface &Interface)
{
    return QString::fromStdString(Interface.GetDevicePath());
}

// Lists the manager's device keys in index order. The quint8 cast holds because the manager keeps
// at most MaxDevices entries.
QList<DEVINST> Keys(const CUsbHidManager &Manager)
{
    QList<DEVINST> Result;
    for (int i = 0; i < Manager.GetDeviceCount(); ++i)
        Result.append(Manager.GetDevice(quint8(i))->GetKey());
    return Result;
}

} // namespace

class TestUsbHidEnum : public QObject
{
    Q_OBJECT

private slots:
    void NoInterface();
    void ListingFails();
    void Filter_data();
    void Filter();
    void ExclusiveInterfaceNeverMatched();
    void CompositeDevice();
    void SimpleDevicesOnOneHub();
    void OrderedByTree_data();
    void OrderedByTree();
    void TreeRootNotFound();
    void DevicesPastTheIndexRange();
    void PipesPastTheIndexRange();
};

void TestUsbHidEnum::NoInterface()
{
    // A hub with no HID interface below it gives an empty list, and the search still returns
    // USBHID_OK.
    VirtualDeviceTree Tree;
    Tree.AddHub();
    CUsbHidManager Manager;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), 0);
}

void TestUsbHidEnum::ListingFails()
{
    VirtualDeviceTree Tree;
    Tree.AddHidDevice(Tree.AddHub(), MeterInfo());
    CUsbHidManager Manager;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), 1);

    // When listing the interfaces fails, FindDevices returns USBHID_ERR_FAILED. It also drops the
    // device the earlier search found, so the count falls from 1 to 0.
    Tree.SetInterfaceListFailure(ERROR_NOT_ENOUGH_MEMORY);
    QCOMPARE(Manager.FindDevices(), int(USBHID_ERR_FAILED));
    QCOMPARE(Manager.GetDeviceCount(), 0);
}

void TestUsbHidEnum::Filter_data()
{
    // A zero identifier or a null string matches anything. A set field must match exactly: case
    // counts ("km-90"), the whole string counts ("Limiter " and "Limit"), and every set field must
    // match at once ("all but one").
    QTest::addColumn<quint16>("vendorId");
    QTest::addColumn<quint16>("productId");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("matches");

    QTest::newRow("anything") << quint16(0) << quint16(0) << QString() << QString() << true;
    QTest::newRow("vendor id") << MeterVendorId << quint16(0) << QString() << QString() << true;
    QTest::newRow("other vendor id") << quint16(0x7A3D) << quint16(0) << QString() << QString() << false;
    QTest::newRow("product id") << quint16(0) << MeterProductId << QString() << QString() << true;
    QTest::newRow("other product id") << quint16(0) << quint16(0x0012) << QString() << QString() << false;
    QTest::newRow("product") << quint16(0) << quint16(0) << "KM-90" << QString() << true;
    QTest::newRow("product in other case") << quint16(0) << quint16(0) << "km-90" << QString() << false;
    QTest::newRow("second string") << quint16(0) << quint16(0) << QString() << "Limiter" << true;
    QTest::newRow("other second string") << quint16(0) << quint16(0) << QString() << "Limiter " << false;
    QTest::newRow("all four") << MeterVendorId << MeterProductId << "KM-90" << "Limiter" << true;
    QTest::newRow("all but one") << MeterVendorId << MeterProductId << "KM-90" << "Limit" << false;
}

void TestUsbHidEnum::Filter()
{
    QFETCH(quint16, vendorId);
    QFETCH(quint16, productId);
    QFETCH(QString, product);
    QFETCH(QString, second);
    QFETCH(bool, matches);

    VirtualDeviceTree Tree;
    const auto pMeter = Tree.AddHidDevice(Tree.AddHub(), MeterInfo());
    CUsbHidManager Manager;
    // The filter must be set before FindDevices, which applies it while it opens each pipe.
    Manager.SetFilter(vendorId, productId, product, second);
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), matches ? 1 : 0);
    // A pipe that does not match is closed again at once.
    QCOMPARE(pMeter->GetOpenHandleCount(), std::size_t(matches ? 3 : 0));
}

void TestUsbHidEnum::ExclusiveInterfaceNeverMatched()
{
    // Both meters sit on one hub, but opening the first fails with a sharing violation. Only the
    // free one becomes a pipe, and no handle on the refused interface is left open.
    VirtualDeviceTree Tree;
    const DEVINST Hub = Tree.AddHub();
    const auto pHeld = Tree.AddHidDevice(Hub, MeterInfo());
    const auto pFree = Tree.AddHidDevice(Hub, MeterInfo());
    pHeld->SetAccessRefused(ERROR_SHARING_VIOLATION);

    CUsbHidManager Manager;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), 1);
    const CUsbHidDevice *pDevice = Manager.GetDevice(0);
    QCOMPARE(pDevice->GetPipeCount(), 1);
    QCOMPARE(pDevice->GetPipe(0)->GetPath(), PathOf(*pFree));
    QCOMPARE(pHeld->GetOpenHandleCount(), std::size_t(0));
}

void TestUsbHidEnum::CompositeDevice()
{
    VirtualDeviceTree Tree;
    // On a composite device, every HID interface is grouped under the USB device's DEVINST as its
    // key. The pipes are kept in the order their interfaces were added, and the device's
    // description is read through its pipes.
    const auto pUsb = Tree.AddUsbDevice(Tree.AddHub(), MeterInfo(), UsbDeviceKind::Composite);
    const auto pFirst = pUsb->AddHidInterface();
    const auto pSecond = pUsb->AddHidInterface();

    CUsbHidManager Manager;
    Manager.SetFilter(MeterVendorId, MeterProductId, QString(), QString());
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), 1);
    const CUsbHidDevice *pDevice = Manager.GetDevice(0);
    QCOMPARE(pDevice->GetKey(), pUsb->GetDevInst());
    QCOMPARE(pDevice->GetPipeCount(), 2);
    QCOMPARE(pDevice->GetPipe(0)->GetPath(), PathOf(*pFirst));
    QCOMPARE(pDevice->GetPipe(1)->GetPath(), PathOf(*pSecond));
    // m_Info is read directly as a member, and holds the meter's product text and vendor id.
    QCOMPARE(pDevice->m_Info.GetProduct(), QString("KM-90"));
    QCOMPARE(pDevice->m_Info.GetVendorId(), MeterVendorId);
}

// Not composite: the key is the hub, so both meters form one device.
void TestUsbHidEnum::SimpleDevicesOnOneHub()
{
    VirtualDeviceTree Tree;
    const DEVINST Hub = Tree.AddHub();
    const auto pFirst = Tree.AddHidDevice(Hub, MeterInfo());
    const auto pSecond = Tree.AddHidDevice(Hub, MeterInfo());

    CUsbHidManager Manager;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), 1);
    const CUsbHidDevice *pDevice = Manager.GetDevice(0);
    QCOMPARE(pDevice->GetKey(), Hub);
    QCOMPARE(pDevice->GetPipeCount(), 2);
    // The pipes follow the order in which the interfaces were added to the hub.
    QCOMPARE(pDevice->GetPipe(0)->GetPath(), PathOf(*pFirst));
    QCOMPARE(pDevice->GetPipe(1)->GetPath(), PathOf(*pSecond));
}

void TestUsbHidEnum::OrderedByTree_data()
{
    // The hubs (0: A, 1: B, 2: C below A) in the order their meters are
    // added, which is the listing order.
    QTest::addColumn<QList<int>>("listing");
    QTest::newRow("listed in tree order") << QList<int>{0, 2, 1};
    // Take {1, 2, 0}: meters are added on B, then C, then A, so the listing order is B, C, A. The
    // keys still come out A, C, B.
    QTest::newRow("listed against tree order") << QList<int>{1, 2, 0};
    QTest::newRow("nested hub listed first") << QList<int>{2, 1, 0};
}

void TestUsbHidEnum::OrderedByTree()
{
    QFETCH(QList<int>, listing);

    VirtualDeviceTree Tree;
    // A and B are top-level hubs. C is created as a child of A.
    const DEVINST HubA = Tree.AddHub();
    const DEVINST HubB = Tree.AddHub();
    // Port 1 of A, before the meter on A, so it comes first below A.
    const DEVINST HubC = Tree.AddHub(HubA);
    const DEVINST Hubs[] = {HubA, HubB, HubC};
    // Each entry picks a hub by its position in Hubs. A meter that is not composite takes its hub
    // as its key.
    for (int Hub : listing)
        QVERIFY(Tree.AddHidDevice(Hubs[Hub], MeterInfo()));

    CUsbHidManager Manager;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    // Pre-order: A, then C below A, then B.
    QCOMPARE(Keys(Manager), (QList<DEVINST>{HubA, HubC, HubB}));
}

void TestUsbHidEnum::TreeRootNotFound()
{
    VirtualDeviceTree Tree;
    const DEVINST HubA = Tree.AddHub();
    const DEVINST HubB = Tree.AddHub();
    Tree.AddHidDevice(HubB, MeterInfo());
    Tree.AddHidDevice(HubA, MeterInfo());
    // When the tree root cannot be located, the devices keep the listing order. The meter on B was
    // added first, so the keys are B then A, not tree order.
    Tree.SetRootLocatable(false);

    CUsbHidManager Manager;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Keys(Manager), (QList<DEVINST>{HubB, HubA}));
}

// 256 meters on 256 hubs: the 256th device would have no 8-bit index, so
// discovery stops adding devices at 255, all reachable and tree-ordered.
void TestUsbHidEnum::DevicesPastTheIndexRange()
{
    // Two top-level hubs each get 128 child hubs with one meter each, 256 in all. Pre-order visits
    // the first parent's children and then the second's, which is the order of Hubs.
    constexpr int HubsPerParent = 128;
    VirtualDeviceTree Tree;
    QList<DEVINST> Hubs;
    for (int Parent = 0; Parent < 2; ++Parent) {
        const DEVINST Top = Tree.AddHub();
        for (int i = 0; i < HubsPerParent; ++i) {
            Hubs.append(Tree.AddHub(Top));
            QVERIFY(Tree.AddHidDevice(Hubs.back(), MeterInfo()));
        }
    }

    CUsbHidManager Manager;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), CUsbHidManager::MaxDevices);
    // The device dropped is the last in tree order, the 128th child of the second parent. The kept
    // keys are therefore the first 255 entries of Hubs.
    Hubs.removeLast();
    QCOMPARE(Keys(Manager), Hubs);
    // Index MaxDevices is one past the last kept device, so GetDevice gives null.
    QVERIFY(!Manager.GetDevice(quint8(CUsbHidManager::MaxDevices)));
}

void TestUsbHidEnum::PipesPastTheIndexRange()
{
    VirtualDeviceTree Tree;
    const auto pUsb = Tree.AddUsbDevice(Tree.AddHub(), MeterInfo(), UsbDeviceKind::Composite);
    // One more interface than MaxPipes is added to one composite device, so one pipe must be
    // refused.
    for (int i = 0; i <= CUsbHidDevice::MaxPipes; ++i)
        QVERIFY(pUsb->AddHidInterface());

    CUsbHidManager Manager;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), 1);
    const CUsbHidDevice *pDevice = Manager.GetDevice(0);
    QCOMPARE(pDevice->GetPipeCount(), CUsbHidDevice::MaxPipes);
    const auto Interfaces = pUsb->GetInterfaces();
    // The last kept pipe belongs to interface MaxPipes - 1, so the pipe refused is the one added
    // last.
    QCOMPARE(pDevice->GetPipe(quint8(CUsbHidDevice::MaxPipes - 1))->GetPath(),
             PathOf(*Interfaces.at(CUsbHidDevice::MaxPipes - 1)));
    // The pipe that was not kept is closed.
    QCOMPARE(Interfaces.back()->GetOpenHandleCount(), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestUsbHidEnum)
#include "tst_CUsbHidEnum.moc"
