// The device tree as the configuration-manager calls show it: the
// grandparent of a HID interface, the walk from the root, presence, the
// device paths, and node numbers that follow the place, not the history.
#include "SystemLibraries.h"

#include "platform/VirtualDevices.h"

#include <QTest>

#include <algorithm>
#include <memory>
#include <set>

using namespace km90::platform;

namespace {

enum class Layout { SingleInterface, Composite, TwoDevicesOnOneHub };

VirtualUsbDeviceInfo device_info(WORD productId)
{
    VirtualUsbDeviceInfo info;
    info.vendorId = 0x7A3C;
    info.productId = productId;
    return info;
}

// One node of every kind: a hub on root port 1 with a hub on its port 2,
// a simple device with two collections on port 3 of the inner hub, and a
// composite device with one interface on port 4 of the outer hub. With
// bReversed the same places are filled in another order.
std::vector<DEVINST> build_every_kind(VirtualDeviceTree& tree, bool bReversed)
{
    const DEVINST outer = tree.AddHub(0, 1);
    std::vector<DEVINST> simple;
    std::vector<DEVINST> composite;
    const auto addSimple = [&] {
        const DEVINST inner = tree.AddHub(outer, 2);
        const auto pDevice = tree.AddUsbDevice(inner, device_info(1), UsbDeviceKind::Simple, 3);
        // A braced list is evaluated in order: collection 1, then 2.
        simple = {inner, pDevice->GetDevInst(), pDevice->AddHidInterface()->GetDevInst(),
                  pDevice->AddHidInterface()->GetDevInst()};
    };
    const auto addComposite = [&] {
        const auto pDevice = tree.AddUsbDevice(outer, device_info(2), UsbDeviceKind::Composite, 4);
        const DEVINST hid = pDevice->AddHidInterface()->GetDevInst();
        composite = {pDevice->GetDevInst(), pDevice->GetUsbInterfaceDevInst(0), hid};
    };
    if (bReversed) {
        addComposite();
        addSimple();
    } else {
        addSimple();
        addComposite();
    }
    std::vector<DEVINST> all = {outer};
    all.insert(all.end(), simple.begin(), simple.end());
    all.insert(all.end(), composite.begin(), composite.end());
    return all;
}

} // namespace

Q_DECLARE_METATYPE(Layout)

class tst_DeviceTree : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void grandparentIsDeviceKey_data();
    void grandparentIsDeviceKey();
    void walkIsPreOrderOfPresentNodes();
    void listingOrderIsAddingOrder();
    void callArguments();
    void rootNotLocatable();
    void devicePathsUniqueAndStable();
    void numbersFollowThePlace();
    void kindsAtOnePlaceNumberedApart();
    void removedInterfaceReachesNoSuccessor();

private:
    std::unique_ptr<VirtualDeviceTree> m_pTree;
    std::unique_ptr<SystemLibraries> m_pLibs;
};

void tst_DeviceTree::init()
{
    m_pTree = std::make_unique<VirtualDeviceTree>();
    m_pLibs = std::make_unique<SystemLibraries>();
    QVERIFY(m_pLibs->IsComplete());
}

void tst_DeviceTree::cleanup()
{
    m_pLibs.reset();
    m_pTree.reset();
}

void tst_DeviceTree::grandparentIsDeviceKey_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::newRow("single-interface device: its hub") << Layout::SingleInterface;
    QTest::newRow("composite device: the device") << Layout::Composite;
    QTest::newRow("two devices on one hub: the hub") << Layout::TwoDevicesOnOneHub;
}

// The key is found as the transport finds it: CM_Get_Parent twice from the
// SP_DEVINFO_DATA that the detail call returned.
void tst_DeviceTree::grandparentIsDeviceKey()
{
    QFETCH(Layout, layout);
    const DEVINST otherHub = m_pTree->AddHub();
    const DEVINST hub = m_pTree->AddHub();
    m_pTree->AddHidDevice(otherHub, device_info(0x0099));

    std::vector<DEVINST> expectedKeys;
    std::vector<std::shared_ptr<VirtualHidInterface>> interfaces;
    switch (layout) {
    case Layout::SingleInterface:
        interfaces.push_back(m_pTree->AddHidDevice(hub, device_info(0x0011)));
        expectedKeys = {hub};
        break;
    case Layout::Composite: {
        const auto pDevice = m_pTree->AddUsbDevice(hub, device_info(0x0011), UsbDeviceKind::Composite);
        interfaces.push_back(pDevice->AddHidInterface());
        interfaces.push_back(pDevice->AddHidInterface());
        expectedKeys = {pDevice->GetDevInst(), pDevice->GetDevInst()};
        // Each interface sits below a USB interface node of its own.
        QVERIFY(pDevice->GetUsbInterfaceDevInst(0) != pDevice->GetUsbInterfaceDevInst(1));
        QCOMPARE(DeviceModel::Instance().GetParent(interfaces[1]->GetDevInst()), pDevice->GetUsbInterfaceDevInst(1));
        break;
    }
    case Layout::TwoDevicesOnOneHub:
        interfaces.push_back(m_pTree->AddHidDevice(hub, device_info(0x0011)));
        interfaces.push_back(m_pTree->AddHidDevice(hub, device_info(0x0012)));
        expectedKeys = {hub, hub};
        break;
    }

    const auto listed = m_pLibs->ListPresentInterfaces();
    QCOMPARE(listed.size(), interfaces.size() + 1);
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        const auto& entry = listed[i + 1];
        QCOMPARE(entry.path, interfaces[i]->GetDevicePath());
        QCOMPARE(entry.device.DevInst, interfaces[i]->GetDevInst());
        QCOMPARE(m_pLibs->GetGrandparent(entry.device.DevInst), expectedKeys[i]);
    }
    QCOMPARE(m_pLibs->GetGrandparent(listed[0].device.DevInst), otherHub);
}

void tst_DeviceTree::walkIsPreOrderOfPresentNodes()
{
    const DEVINST hubA = m_pTree->AddHub();
    const DEVINST hubB = m_pTree->AddHub();
    const DEVINST inner = m_pTree->AddHub(hubA);
    const auto pOnInner = m_pTree->AddHidDevice(inner, device_info(1));
    const auto pComposite = m_pTree->AddUsbDevice(hubB, device_info(2), UsbDeviceKind::Composite);
    const auto pFirst = pComposite->AddHidInterface();
    const auto pSecond = pComposite->AddHidInterface();
    const DeviceModel& model = DeviceModel::Instance();

    const std::vector<DEVINST> all = {model.GetRoot(),
                                      hubA,
                                      inner,
                                      pOnInner->GetUsbDeviceDevInst(),
                                      pOnInner->GetDevInst(),
                                      hubB,
                                      pComposite->GetDevInst(),
                                      pComposite->GetUsbInterfaceDevInst(0),
                                      pFirst->GetDevInst(),
                                      pComposite->GetUsbInterfaceDevInst(1),
                                      pSecond->GetDevInst()};
    QCOMPARE(m_pLibs->WalkTree(), all);

    // An unplugged device leaves the walk with everything below it, and
    // comes back with the same nodes.
    QVERIFY(m_pTree->Unplug(pOnInner->GetUsbDeviceDevInst()));
    const std::vector<DEVINST> withoutDevice = {all[0], all[1], all[2], all[5], all[6], all[7], all[8], all[9], all[10]};
    QCOMPARE(m_pLibs->WalkTree(), withoutDevice);
    DEVINST node = 0;
    QCOMPARE(m_pLibs->CM_Get_Parent(&node, pOnInner->GetDevInst(), 0), CR_INVALID_DEVNODE);
    QVERIFY(m_pTree->Plug(pOnInner->GetUsbDeviceDevInst()));
    QCOMPARE(m_pLibs->WalkTree(), all);

    QVERIFY(pFirst->Unplug());
    QCOMPARE(m_pLibs->CM_Get_Sibling(&node, pComposite->GetUsbInterfaceDevInst(0), 0), CR_SUCCESS);
    QCOMPARE(node, pComposite->GetUsbInterfaceDevInst(1));
    QCOMPARE(m_pLibs->CM_Get_Child(&node, pComposite->GetUsbInterfaceDevInst(0), 0), CR_NO_SUCH_DEVNODE);
    QCOMPARE(node, DEVINST(0));
}

// Discovery orders devices by the tree, so the listing must not already be
// in tree order: it follows the order the interfaces were added.
void tst_DeviceTree::listingOrderIsAddingOrder()
{
    const DEVINST hubA = m_pTree->AddHub();
    const DEVINST hubB = m_pTree->AddHub();
    const auto pOnB = m_pTree->AddHidDevice(hubB, device_info(1));
    const auto pOnA = m_pTree->AddHidDevice(hubA, device_info(2));

    const auto listed = m_pLibs->ListPresentInterfaces();
    QCOMPARE(listed.size(), std::size_t(2));
    QCOMPARE(listed[0].device.DevInst, pOnB->GetDevInst());
    QCOMPARE(listed[1].device.DevInst, pOnA->GetDevInst());
    const auto walk = m_pLibs->WalkTree();
    QVERIFY(std::find(walk.begin(), walk.end(), pOnA->GetDevInst()) <
            std::find(walk.begin(), walk.end(), pOnB->GetDevInst()));

    // Unplugged and back: the same place in the listing.
    QVERIFY(pOnB->Unplug());
    QCOMPARE(m_pLibs->ListPresentInterfaces().size(), std::size_t(1));
    QVERIFY(pOnB->Plug());
    QCOMPARE(m_pLibs->ListPresentInterfaces()[0].device.DevInst, pOnB->GetDevInst());
}

void tst_DeviceTree::callArguments()
{
    const DEVINST hub = m_pTree->AddHub();
    DEVINST node = 0xDEAD;
    QCOMPARE(m_pLibs->CM_Get_Child(nullptr, hub, 0), CR_INVALID_POINTER);
    QCOMPARE(m_pLibs->CM_Get_Child(&node, hub, 1), CR_INVALID_FLAG);
    QCOMPARE(node, DEVINST(0));
    node = 0xDEAD;
    QCOMPARE(m_pLibs->CM_Get_Sibling(&node, 0, 0), CR_INVALID_DEVNODE);
    QCOMPARE(node, DEVINST(0));
    QCOMPARE(m_pLibs->CM_Get_Parent(&node, DeviceModel::Instance().GetRoot(), 0), CR_NO_SUCH_DEVNODE);
    char otherId[] = "USB\\VID_7A3C&PID_0011\\1";
    QCOMPARE(m_pLibs->CM_Locate_DevNodeA(&node, otherId, 0), CR_NO_SUCH_DEVNODE);
}

void tst_DeviceTree::rootNotLocatable()
{
    m_pTree->AddHidDevice(m_pTree->AddHub(), device_info(1));
    m_pTree->SetRootLocatable(false);
    DEVINST node = 0xDEAD;
    QCOMPARE(m_pLibs->CM_Locate_DevNodeA(&node, nullptr, 0), CR_NO_SUCH_DEVNODE);
    QCOMPARE(node, DEVINST(0));
    QVERIFY(m_pLibs->WalkTree().empty());
    // Only the root is hidden; the interfaces are still listed.
    QCOMPARE(m_pLibs->ListPresentInterfaces().size(), std::size_t(1));
    m_pTree->SetRootLocatable(true);
    QCOMPARE(m_pLibs->CM_Locate_DevNodeA(&node, nullptr, 0), CR_SUCCESS);
    QCOMPARE(node, DeviceModel::Instance().GetRoot());
}

void tst_DeviceTree::devicePathsUniqueAndStable()
{
    const DEVINST hub = m_pTree->AddHub();

    // Equal ids everywhere: only the place tells the paths apart.
    const auto pComposite = m_pTree->AddUsbDevice(hub, device_info(0x11), UsbDeviceKind::Composite, 4);
    const auto pA = pComposite->AddHidInterface();
    const auto pB = pComposite->AddHidInterface();
    const auto pSimple = m_pTree->AddHidDevice(hub, device_info(0x11), {}, 5);
    const auto pSecondCollection = m_pTree->AddUsbDevice(hub, device_info(0x11), UsbDeviceKind::Simple, 6);
    const auto pC1 = pSecondCollection->AddHidInterface();
    const auto pC2 = pSecondCollection->AddHidInterface();

    std::set<std::string> paths;
    for (const auto& pHid : {pA, pB, pSimple, pC1, pC2}) {
        const std::string p = pHid->GetDevicePath();
        QVERIFY(!p.empty());
        QVERIFY(std::all_of(p.begin(), p.end(), [](char c) { return c > 0x20 && c < 0x7F; }));
        paths.insert(p);
    }
    QCOMPARE(paths.size(), std::size_t(5));

    // Unplugged and plugged in: the same path and node.
    const std::string simplePath = pSimple->GetDevicePath();
    const DEVINST simpleNode = pSimple->GetDevInst();
    QVERIFY(m_pTree->Unplug(pSimple->GetUsbDeviceDevInst()));
    QCOMPARE(pSimple->GetDevicePath(), simplePath);
    QVERIFY(m_pTree->Plug(pSimple->GetUsbDeviceDevInst()));
    QCOMPARE(pSimple->GetDevicePath(), simplePath);
    QCOMPARE(pSimple->GetDevInst(), simpleNode);

    // Taken away for good and another one put on the same port: the same
    // path and node again; on another port: new ones.
    const DEVINST simpleDevice = pSimple->GetUsbDeviceDevInst();
    QVERIFY(m_pTree->Remove(simpleDevice));
    QVERIFY(pSimple->GetDevicePath().empty());
    QVERIFY(!DeviceModel::Instance().IsKnown(simpleNode));
    const auto pAgain = m_pTree->AddHidDevice(hub, device_info(0x11), {}, 5);
    QCOMPARE(pAgain->GetDevicePath(), simplePath);
    QCOMPARE(pAgain->GetDevInst(), simpleNode);
    QCOMPARE(pAgain->GetUsbDeviceDevInst(), simpleDevice);
    const auto pElsewhere = m_pTree->AddHidDevice(hub, device_info(0x11), {}, 7);
    QVERIFY(pElsewhere->GetDevicePath() != simplePath);
    QVERIFY(pElsewhere->GetDevInst() != simpleNode);
    QVERIFY(pElsewhere->GetUsbDeviceDevInst() != simpleDevice);

    // A port is one place.
    QVERIFY(!m_pTree->AddUsbDevice(hub, device_info(0x11), UsbDeviceKind::Simple, 5));
    // A path that is in use already is refused, in any letter case.
    VirtualHidInterfaceInfo clash;
    std::string upper = simplePath;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(c)); });
    clash.devicePath = upper;
    QVERIFY(!m_pTree->AddHidDevice(hub, device_info(0x11), clash));
}

// A node's number is its place's: the same tree built again after other
// nodes came and went, and in another order, has the same numbers, all of
// them distinct, nonzero and not the root's.
void tst_DeviceTree::numbersFollowThePlace()
{
    const std::vector<DEVINST> first = build_every_kind(*m_pTree, false);
    const std::set<DEVINST> distinct(first.begin(), first.end());
    QCOMPARE(distinct.size(), first.size());
    QVERIFY(distinct.count(0) == 0);
    QVERIFY(distinct.count(DeviceModel::Instance().GetRoot()) == 0);

    m_pTree = std::make_unique<VirtualDeviceTree>();
    for (BYTE port = 5; port < 10; ++port) {
        const DEVINST hub = m_pTree->AddHub(0, port);
        m_pTree->AddHidDevice(hub, device_info(port));
        QVERIFY(m_pTree->Remove(hub));
    }
    const DEVINST stayingHub = m_pTree->AddHub(0, 10);
    QVERIFY(distinct.count(stayingHub) == 0);
    QCOMPARE(build_every_kind(*m_pTree, true), first);
}

// A hub where a device stood, a composite device where a simple one did:
// another node, another number; the first kind back: its number back.
void tst_DeviceTree::kindsAtOnePlaceNumberedApart()
{
    DeviceModel& model = DeviceModel::Instance();
    const DEVINST hub = m_pTree->AddHub();
    std::vector<DEVINST> numbers;
    const DEVINST simple = model.AddUsbDevice(hub, 3, false);
    numbers.push_back(simple);
    QVERIFY(model.RemoveNode(simple));
    numbers.push_back(model.AddUsbDevice(hub, 3, true));
    QVERIFY(model.RemoveNode(numbers.back()));
    numbers.push_back(model.AddHub(hub, 3));
    QVERIFY(model.RemoveNode(numbers.back()));
    numbers.push_back(model.AddHub(hub, 4));
    QVERIFY(model.RemoveNode(numbers.back()));
    for (const DEVINST number : numbers)
        QVERIFY(number != 0 && number != hub);
    QCOMPARE(std::set<DEVINST>(numbers.begin(), numbers.end()).size(), numbers.size());

    const DEVINST again = model.AddUsbDevice(hub, 3, false);
    QCOMPARE(again, simple);
    QCOMPARE(model.GetKind(again), DeviceNodeKind::UsbDevice);
    QVERIFY(model.RemoveNode(again));
}

// The interface put at a removed one's place has its number, but the old
// interface's controls reach neither it nor its handles.
void tst_DeviceTree::removedInterfaceReachesNoSuccessor()
{
    const DEVINST hub = m_pTree->AddHub();
    const auto pOld = m_pTree->AddHidDevice(hub, device_info(1), {}, 2);
    const DEVINST oldNode = pOld->GetDevInst();
    QVERIFY(m_pTree->Remove(pOld->GetUsbDeviceDevInst()));
    QCOMPARE(pOld->GetDevInst(), DEVINST(0));

    const auto pNew = m_pTree->AddHidDevice(hub, device_info(1), {}, 2);
    QCOMPARE(pNew->GetDevInst(), oldNode);
    const HANDLE hFile = CreateFileA(pNew->GetDevicePath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    const std::vector<BYTE> report(65, 0x5A);
    QCOMPARE(pOld->InjectInputReport(report), std::size_t(0));
    QCOMPARE(pOld->InjectReadError(ERROR_GEN_FAILURE), std::size_t(0));
    QCOMPARE(pOld->GetOpenHandleCount(), std::size_t(0));
    QVERIFY(pOld->GetDevicePath().empty());
    QVERIFY(!pOld->Unplug());
    QVERIFY(pNew->IsPresent());
    QCOMPARE(pNew->InjectInputReport(report), std::size_t(1));
    CloseHandle(hFile);
}

QTEST_GUILESS_MAIN(tst_DeviceTree)
#include "tst_DeviceTree.moc"
