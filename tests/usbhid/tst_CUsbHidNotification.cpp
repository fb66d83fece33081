// Device-change notifications on virtual devices: registering a window,
// the broadcasts it is then sent, and what the manager's handling of them
// does to the pipes and answers.
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "UsbHidResult.h"
#include "UsbHidTestSupport.h"

#include "platform/DeviceNotify.h"

#include <QtTest>

#include <memory>

using namespace usbhidtest;
using km90::platform::BroadcastDeviceInterfaceChange;

namespace {

// An interface class other than HID, so a broadcast sent with it must be filtered out before it
// reaches the registered window.
constexpr GUID OtherClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Event and device-type codes that only the data rows of NothingHandled use; each one is expected
// to leave the pipe as it is.
constexpr DWORD DBT_DEVNODES_CHANGED = 0x0007;
constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr DWORD DBT_DEVICEREMOVEPENDING = 0x8003;
constexpr DWORD DBT_DEVTYP_VOLUME = 2;
constexpr DWORD DBT_DEVTYP_HANDLE = 6;

GUID HidClass()
{
    // The library stays in use while HidD_GetHidGuid writes the class GUID that the broadcasts
    // below are sent with.
    CLibraryUse Use;
    GUID Guid = {};
    HidLib::HidD_GetHidGuid(&Guid);
    return Guid;
}

// Meters, each on a hub of its own, found by a manager whose window passes
// every broadcast to it.
struct Fixture {
    // The meters are added to the tree before FindDevices so that the manager finds them, and the
    // window is registered only afterwards; the tests take manager device i to be the meter of
    // Interfaces[i].
    explicit Fixture(int Meters = 1)
    {
        for (int i = 0; i < Meters; ++i)
            Interfaces.push_back(Tree.AddHidDevice(Tree.AddHub(), MeterInfo()));
        Manager.FindDevices();
        RegisterResult = Manager.RegisterNotification(Window.Handle());
    }

    // Returns the first pipe of the device at that index, with no check that the manager has such
    // a device.
    CUsbHidPipe *Pipe(quint8 Device) const { return Manager.GetDevice(Device)->GetPipe(0); }

    VirtualDeviceTree Tree;
    std::vector<std::shared_ptr<VirtualHidInterface>> Interfaces;
    CUsbHidManager Manager;
    // Members are destroyed in reverse order, so the window that holds &Manager goes first and the
    // tree outlives the manager.
    CForwardingWindow Window{&Manager};
    // Stays -1 until the constructor stores the answer to the registration.
    int RegisterResult = -1;
};

} // namespace

class TestUsbHidNotification : public QObject
{
    Q_OBJECT

private slots:
    void RegisterTwice();
    void RegisterRefused();
    void BroadcastsOfTheHidClassArrive();
    void DestroyingTheManagerUnregisters();
    void NothingHandled_data();
    void NothingHandled();
    void RemovalThenArrival();
    void ArrivalWhileAnotherInterfaceIsMissing();
    void ReopenRefused();
};

// A second registration is refused whatever window it names, even null, which gives
// ALREADY_REGISTERED here rather than the NO_WINDOW of RegisterRefused; so the registered check
// comes before any check of the window.
void TestUsbHidNotification::RegisterTwice()
{
    CUsbHidManager Manager;
    CForwardingWindow Window, Other;
    QCOMPARE(Manager.UnregisterNotification(), int(USBHID_ERR_NOT_REGISTERED));
    QCOMPARE(Manager.RegisterNotification(Window.Handle()), int(USBHID_OK));
    QCOMPARE(Manager.RegisterNotification(Window.Handle()), int(USBHID_ERR_ALREADY_REGISTERED));
    QCOMPARE(Manager.RegisterNotification(Other.Handle()), int(USBHID_ERR_ALREADY_REGISTERED));
    QCOMPARE(Manager.RegisterNotification(nullptr), int(USBHID_ERR_ALREADY_REGISTERED));

    QCOMPARE(Manager.UnregisterNotification(), int(USBHID_OK));
    QCOMPARE(Manager.UnregisterNotification(), int(USBHID_ERR_NOT_REGISTERED));
    QCOMPARE(Manager.RegisterNotification(Other.Handle()), int(USBHID_OK));
    QCOMPARE(Manager.UnregisterNotification(), int(USBHID_OK));
}

// A refused registration holds nothing: the next one with a live window
// succeeds.
void TestUsbHidNotification::RegisterRefused()
{
    CUsbHidManager Manager;
    QCOMPARE(Manager.RegisterNotification(nullptr), int(USBHID_ERR_NO_WINDOW));

    // The handle is kept after its window is destroyed, so it is not null but stale; registering
    // it fails as ERR_REGISTER rather than NO_WINDOW.
    auto pGone = std::make_unique<CForwardingWindow>();
    const HWND hGone = pGone->Handle();
    pGone.reset();
    QCOMPARE(Manager.RegisterNotification(hGone), int(USBHID_ERR_REGISTER));
    QCOMPARE(Manager.UnregisterNotification(), int(USBHID_ERR_NOT_REGISTERED));

    CForwardingWindow Window;
    QCOMPARE(Manager.RegisterNotification(Window.Handle()), int(USBHID_OK));
}

// The filter names the HID class: its broadcasts reach the window, those
// of another class do not, and none does after unregistering.
void TestUsbHidNotification::BroadcastsOfTheHidClassArrive()
{
    const GUID Hid = HidClass();
    QVERIFY(Hid != GUID{});
    CUsbHidManager Manager;
    CForwardingWindow Window;
    QCOMPARE(Manager.RegisterNotification(Window.Handle()), int(USBHID_OK));

    // The answer is 1 when the broadcast reached the registered window and 0 when it reached no
    // window, as the count after unregistering shows.
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEARRIVAL, "\\\\?\\hid#x", Hid), DWORD(1));
    // The same path with another class GUID reaches nothing, so the window's count stays at the
    // single HID broadcast.
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEARRIVAL, "\\\\?\\hid#x", OtherClass), DWORD(0));
    QCOMPARE(Window.BroadcastCount(), 1);

    QCOMPARE(Manager.UnregisterNotification(), int(USBHID_OK));
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEREMOVECOMPLETE, "\\\\?\\hid#x", Hid), DWORD(0));
    QCOMPARE(Window.BroadcastCount(), 1);
}

void TestUsbHidNotification::DestroyingTheManagerUnregisters()
{
    const GUID Hid = HidClass();
    // The window is declared outside the manager's scope so that it outlives the manager and can
    // count what still arrives afterwards.
    CForwardingWindow Window;
    {
        CUsbHidManager Manager;
        QCOMPARE(Manager.RegisterNotification(Window.Handle()), int(USBHID_OK));
        QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEARRIVAL, "\\\\?\\hid#x", Hid), DWORD(1));
    }
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEARRIVAL, "\\\\?\\hid#x", Hid), DWORD(0));
    QCOMPARE(Window.BroadcastCount(), 1);
}

// The rows order the manager's checks: registration comes before the event; events other than
// arrival and removal complete are unhandled even without a header; a removal whose header is
// missing or not an interface header changes nothing; and a manager without devices answers
// NOT_PRESENT.
void TestUsbHidNotification::NothingHandled_data()
{
    QTest::addColumn<bool>("registered");
    QTest::addColumn<bool>("devices");
    QTest::addColumn<DWORD>("event");
    // -1: no header at all.
    QTest::addColumn<int>("deviceType");
    QTest::addColumn<int>("expected");

    const int Interface = int(DBT_DEVTYP_DEVICEINTERFACE);
    QTest::newRow("not registered") << false << true << DBT_DEVICEREMOVECOMPLETE << Interface
                                    << int(USBHID_ERR_NOT_REGISTERED);
    QTest::newRow("query remove") << true << true << DBT_DEVICEQUERYREMOVE << Interface
                                  << int(USBHID_ERR_UNHANDLED_EVENT);
    QTest::newRow("remove pending") << true << true << DBT_DEVICEREMOVEPENDING << Interface
                                    << int(USBHID_ERR_UNHANDLED_EVENT);
    QTest::newRow("nodes changed, no header") << true << true << DBT_DEVNODES_CHANGED << -1
                                              << int(USBHID_ERR_UNHANDLED_EVENT);
    QTest::newRow("volume") << true << true << DBT_DEVICEREMOVECOMPLETE << int(DBT_DEVTYP_VOLUME)
                            << int(USBHID_NO_CHANGE);
    QTest::newRow("handle") << true << true << DBT_DEVICEREMOVECOMPLETE << int(DBT_DEVTYP_HANDLE)
                            << int(USBHID_NO_CHANGE);
    QTest::newRow("removal without header") << true << true << DBT_DEVICEREMOVECOMPLETE << -1
                                            << int(USBHID_NO_CHANGE);
    QTest::newRow("no devices") << true << false << DBT_DEVICEREMOVECOMPLETE << Interface
                                << int(USBHID_NOT_PRESENT);
}

// The meter is unplugged unseen, so a pipe that was asked would close: a
// broadcast that is not handled leaves it open.
void TestUsbHidNotification::NothingHandled()
{
    QFETCH(bool, registered);
    QFETCH(bool, devices);
    QFETCH(DWORD, event);
    QFETCH(int, deviceType);
    QFETCH(int, expected);

    VirtualDeviceTree Tree;
    const auto pInterface = Tree.AddHidDevice(Tree.AddHub(), MeterInfo());
    CUsbHidManager Manager;
    // The window is built without the manager, so it forwards nothing; the manager sees only the
    // explicit HandleDeviceChange call below.
    CForwardingWindow Window;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    if (registered)
        QCOMPARE(Manager.RegisterNotification(Window.Handle()), int(USBHID_OK));
    // Clear drops the devices that were found, so pPipe stays null and only the answer is checked.
    if (!devices)
        Manager.Clear();
    CUsbHidPipe *pPipe = devices ? Manager.GetDevice(0)->GetPipe(0) : nullptr;
    QVERIFY(pInterface->Unplug());

    // The header has the size of a plain header and the row's device type; a row with -1 passes
    // nullptr in its place.
    DEV_BROADCAST_HDR Header = {sizeof(DEV_BROADCAST_HDR), DWORD(deviceType), 0};
    QCOMPARE(Manager.HandleDeviceChange(event, deviceType < 0 ? nullptr : &Header), expected);
    if (pPipe)
        QVERIFY(pPipe->IsOpen());
}

// One meter out and in again: the removal closes its pipe, the arrival
// reopens it on the same path, and the pipe writes to the meter again.
void TestUsbHidNotification::RemovalThenArrival()
{
    Fixture F;
    QCOMPARE(F.RegisterResult, int(USBHID_OK));
    CUsbHidPipe *pPipe = F.Pipe(0);
    // The path is kept to show that the reopen uses the same path.
    const QString Path = pPipe->GetPath();

    // The window forwards the unplug broadcast to the manager before Unplug returns, so the answer
    // is already recorded here.
    QVERIFY(F.Interfaces.at(0)->Unplug());
    QCOMPARE(F.Window.Results(), QList<int>{USBHID_DEVICES_CHANGED});
    QVERIFY(!pPipe->IsOpen());

    QVERIFY(F.Interfaces.at(0)->Plug());
    QCOMPARE(F.Window.Results(), (QList<int>{USBHID_DEVICES_CHANGED, USBHID_DEVICES_CHANGED}));
    QVERIFY(pPipe->IsOpen());
    QCOMPARE(pPipe->GetPath(), Path);
    CUsbHidReport Report;
    // The report is sized to the pipe's output length, and byte 1 carries a marker that the
    // written reports are checked against.
    pPipe->GetOutputReportLength(&Report);
    Report.GetData()[1] = 0x42;
    QCOMPARE(pPipe->WriteReport(&Report, PatienceMs), int(USBHID_OK));
    QCOMPARE(F.Interfaces.at(0)->GetWrittenReports().size(), std::size_t(1));
    QCOMPARE(F.Interfaces.at(0)->GetWrittenReports().at(0).at(1), BYTE(0x42));

    // Another arrival finds the pipe open.
    const std::string Other = F.Interfaces.at(0)->GetDevicePath();
    // Every pipe is already open, so an arrival on the meter's own path answers NO_CHANGE.
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEARRIVAL, Other.c_str(), HidClass()), DWORD(1));
    QCOMPARE(F.Window.Results().last(), int(USBHID_NO_CHANGE));
}

// Every pipe is asked: a pipe reopened does not hide another whose
// interface is still missing, even when the missing one is asked first,
// and pipes closed already change nothing.
void TestUsbHidNotification::ArrivalWhileAnotherInterfaceIsMissing()
{
    Fixture F(2);
    QCOMPARE(F.RegisterResult, int(USBHID_OK));
    QCOMPARE(F.Manager.GetDeviceCount(), 2);

    QVERIFY(F.Interfaces.at(0)->Unplug());
    QVERIFY(F.Interfaces.at(1)->Unplug());
    QCOMPARE(F.Window.Results(), (QList<int>{USBHID_DEVICES_CHANGED, USBHID_DEVICES_CHANGED}));
    QVERIFY(!F.Pipe(0)->IsOpen());
    QVERIFY(!F.Pipe(1)->IsOpen());
    const std::string Path = F.Interfaces.at(1)->GetDevicePath();
    // A removal for a meter whose pipe is already closed changes nothing.
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEREMOVECOMPLETE, Path.c_str(), HidClass()), DWORD(1));
    QCOMPARE(F.Window.Results().last(), int(USBHID_NO_CHANGE));

    QVERIFY(F.Interfaces.at(1)->Plug());
    // Pipe 1 is reopened, yet the answer is NOT_PRESENT because meter 0 is still missing; the
    // missing interface outweighs the reopen.
    QCOMPARE(F.Window.Results().last(), int(USBHID_NOT_PRESENT));
    QVERIFY(!F.Pipe(0)->IsOpen());
    QVERIFY(F.Pipe(1)->IsOpen());

    QVERIFY(F.Interfaces.at(0)->Plug());
    // Only once both pipes are open is the answer DEVICES_CHANGED.
    QCOMPARE(F.Window.Results().last(), int(USBHID_DEVICES_CHANGED));
    QVERIFY(F.Pipe(0)->IsOpen());
    QVERIFY(F.Pipe(1)->IsOpen());
}

// A reopen that fails changes nothing in the answer; the pipe stays closed
// until a later arrival opens it.
void TestUsbHidNotification::ReopenRefused()
{
    Fixture F;
    QCOMPARE(F.RegisterResult, int(USBHID_OK));
    QVERIFY(F.Interfaces.at(0)->Unplug());
    // While opening is refused with access denied, the reopen on plug fails and the pipe stays
    // closed.
    F.Interfaces.at(0)->SetOpenRefused(ERROR_ACCESS_DENIED);
    QVERIFY(F.Interfaces.at(0)->Plug());
    QCOMPARE(F.Window.Results().last(), int(USBHID_NO_CHANGE));
    QVERIFY(!F.Pipe(0)->IsOpen());

    // ERROR_SUCCESS lifts the refusal, but the meter is already plugged in, so a later arrival has
    // to be broadcast by hand.
    F.Interfaces.at(0)->SetOpenRefused(ERROR_SUCCESS);
    const std::string Path = F.Interfaces.at(0)->GetDevicePath();
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEARRIVAL, Path.c_str(), HidClass()), DWORD(1));
    QCOMPARE(F.Window.Results().last(), int(USBHID_DEVICES_CHANGED));
    QVERIFY(F.Pipe(0)->IsOpen());
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(TestUsbHidNotification)
#include "tst_CUsbHidNotification.moc"
