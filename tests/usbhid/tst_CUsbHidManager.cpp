// The device manager's and the device's lists: indexes, moves, limits, and
// what a new search and the manager's destruction do to earlier pipes.
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "UsbHidResult.h"
#include "UsbHidTestSupport.h"

#include <QTest>

#include <memory>
#include <thread>

using namespace usbhidtest;

namespace {

// The time waited after injecting a report before checking that the handler received nothing.
constexpr int QuietMs = 100;

// The manager's devices as letters: A for Devices[0], B for Devices[1], ...
QString Letters(const CUsbHidManager &Manager, const QList<CUsbHidDevice *> &Devices)
{
    QString Result;
    for (int i = 0; i < Manager.GetDeviceCount(); ++i)
        Result += QChar(char16_t(u'A' + Devices.indexOf(Manager.GetDevice(quint8(i)))));
    return Result;
}

} // namespace

class TestUsbHidManager : public QObject
{
    Q_OBJECT

private slots:
    void NewManager();
    void AddAndRemove();
    void IndexesEqualToTheCount();
    void MoveDevice_data();
    void MoveDevice();
    void AddingStopsAtTheIndexRange();
    void FindDevicesTwice();
    void DestroyingTheManagerStopsReading();
};

void TestUsbHidManager::NewManager()
{
    // A new manager holds no devices, and index 0 already gives null.
    CUsbHidManager Manager;
    QCOMPARE(Manager.GetDeviceCount(), 0);
    QVERIFY(!Manager.GetDevice(0));
}

void TestUsbHidManager::AddAndRemove()
{
    VirtualDeviceTree Tree;
    const DEVINST Hub = Tree.AddHub();
    const auto pInterface = Tree.AddHidDevice(Hub, MeterInfo());

    CUsbHidManager Manager;
    // AddDevice returns the new device's index. The device's key is 0 until a pipe is added.
    QCOMPARE(Manager.AddDevice(), 0);
    CUsbHidDevice *pDevice = Manager.GetDevice(0);
    QCOMPARE(pDevice->GetKey(), DEVINST(0));

    // The pipe is created with new and handed to the device. Removing the device later destroys
    // it.
    auto *pPipe = new CUsbHidPipe;
    QCOMPARE(pPipe->Open(pInterface->GetDevicePath().c_str(), DevInfoOf(*pInterface)), int(USBHID_OK));
    // AddPipe returns the pipe's index and gives the device the pipe's key, here the hub, since
    // the meter is not composite. FindDeviceByKey then finds that device from the pipe.
    QCOMPARE(pDevice->AddPipe(pPipe), 0);
    QCOMPARE(pDevice->GetKey(), Hub);
    QCOMPARE(pDevice->GetPipe(0), pPipe);
    QCOMPARE(Manager.FindDeviceByKey(pPipe), pDevice);

    // Removing the device destroys its pipe, which closes its handles.
    QVERIFY(Manager.RemoveDevice(0));
    QCOMPARE(Manager.GetDeviceCount(), 0);
    QCOMPARE(pInterface->GetOpenHandleCount(), std::size_t(0));
}

void TestUsbHidManager::IndexesEqualToTheCount()
{
    CUsbHidManager Manager;
    QCOMPARE(Manager.AddDevice(), 0);
    QCOMPARE(Manager.AddDevice(), 1);
    CUsbHidDevice *pFirst = Manager.GetDevice(0);
    CUsbHidDevice *pSecond = Manager.GetDevice(1);
    // The pipe is never opened, but it still counts toward the device's pipes.
    pFirst->AddPipe(new CUsbHidPipe);

    // With two devices, index 2 equals the count and is out of range. The getter gives null,
    // remove and move return false, and the list is left as it was. The same holds for pipes at
    // index 1.
    QVERIFY(!Manager.GetDevice(2));
    QVERIFY(!Manager.RemoveDevice(2));
    QVERIFY(!Manager.MoveDevice(2, 0));
    QVERIFY(!Manager.MoveDevice(0, 2));
    QCOMPARE(Manager.GetDeviceCount(), 2);
    QCOMPARE(Manager.GetDevice(0), pFirst);
    QCOMPARE(Manager.GetDevice(1), pSecond);

    QVERIFY(!pFirst->GetPipe(1));
    QVERIFY(!pFirst->RemovePipe(1));
    QCOMPARE(pFirst->GetPipeCount(), 1);
    QVERIFY(pFirst->RemovePipe(0));
    QCOMPARE(pFirst->GetPipeCount(), 0);
}

void TestUsbHidManager::MoveDevice_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QString>("order");

    // A move takes the entry out at from and inserts it at to. ABC with 2 to 0 gives CAB, and with
    // 0 to 2 gives BCA.
    QTest::newRow("2 to 0") << 2 << 0 << "CAB";
    QTest::newRow("0 to 2") << 0 << 2 << "BCA";
    QTest::newRow("1 to 1") << 1 << 1 << "ABC";
}

void TestUsbHidManager::MoveDevice()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QString, order);

    CUsbHidManager Manager;
    QList<CUsbHidDevice *> Devices;
    for (int i = 0; i < 3; ++i)
        Devices.append(Manager.GetDevice(quint8(Manager.AddDevice())));
    QCOMPARE(Letters(Manager, Devices), QString("ABC"));

    QVERIFY(Manager.MoveDevice(quint8(from), quint8(to)));
    QCOMPARE(Letters(Manager, Devices), order);
}

// Indexes are 8-bit: past 255 entries nothing more is added, so every kept
// entry stays reachable by its index.
void TestUsbHidManager::AddingStopsAtTheIndexRange()
{
    CUsbHidManager Manager;
    for (int i = 0; i < CUsbHidManager::MaxDevices; ++i)
        QCOMPARE(Manager.AddDevice(), i);
    // Once MaxDevices entries exist, AddDevice returns -1 and the count stays unchanged.
    QCOMPARE(Manager.AddDevice(), -1);
    QCOMPARE(Manager.GetDeviceCount(), CUsbHidManager::MaxDevices);
    QVERIFY(Manager.GetDevice(quint8(CUsbHidManager::MaxDevices - 1)));

    CUsbHidDevice *pDevice = Manager.GetDevice(0);
    for (int i = 0; i < CUsbHidDevice::MaxPipes; ++i)
        QCOMPARE(pDevice->AddPipe(new CUsbHidPipe), i);
    // The refused pipe stays with the test, which frees it through unique_ptr.
    const auto pRefused = std::make_unique<CUsbHidPipe>();
    QCOMPARE(pDevice->AddPipe(pRefused.get()), -1);
    QCOMPARE(pDevice->GetPipeCount(), CUsbHidDevice::MaxPipes);
    // The last slot still holds the pipe added before, not the refused one.
    QVERIFY(pDevice->GetPipe(quint8(CUsbHidDevice::MaxPipes - 1)) != pRefused.get());
}

// The second search first destroys the first one's devices and pipes: the
// reading pipe stops, its handles are closed.
void TestUsbHidManager::FindDevicesTwice()
{
    VirtualDeviceTree Tree;
    const auto pInterface = Tree.AddHidDevice(Tree.AddHub(), MeterInfo());
    CUsbHidManager Manager;
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    CRecordingHandler Handler;
    // The handler reads from the first search's pipe. WaitForPendingReads makes sure a read is
    // outstanding before the second search begins.
    Handler.SetPipe(Manager.GetDevice(0)->GetPipe(0));
    QVERIFY(Handler.StartReading());
    QVERIFY(pInterface->WaitForPendingReads(1, PatienceMs));

    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), 1);
    // The interface now holds only the new pipe's handles and has no pending read, so the old read
    // is gone. A report injected now never reaches the handler.
    QCOMPARE(pInterface->GetOpenHandleCount(), std::size_t(3));
    QCOMPARE(pInterface->GetPendingReadCount(), std::size_t(0));
    pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(QuietMs));
    QCOMPARE(Handler.Count(), 0);
}

// Devices and their pipes go first, with their read threads, and only then
// the manager's use of the libraries.
void TestUsbHidManager::DestroyingTheManagerStopsReading()
{
    VirtualDeviceTree Tree;
    const auto pInterface = Tree.AddHidDevice(Tree.AddHub(), MeterInfo());
    CRecordingHandler Handler;
    {
        CUsbHidManager Manager;
        QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
        // The library use count is 2 while the manager lives, and it drops to 0 once the manager
        // is destroyed.
        QCOMPARE(GetHidLibrariesUseCount(), quint32(2));
        // The handler is declared outside the block, so it outlives the manager and can be checked
        // after the manager's destruction.
        QVERIFY(Manager.GetDevice(0)->GetPipe(0)->StartReading(&Handler));
        QVERIFY(pInterface->WaitForPendingReads(1, PatienceMs));
    }
    QCOMPARE(GetHidLibrariesUseCount(), quint32(0));
    QCOMPARE(pInterface->GetOpenHandleCount(), std::size_t(0));
    pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(QuietMs));
    QCOMPARE(Handler.Count(), 0);
}

QTEST_GUILESS_MAIN(TestUsbHidManager)
#include "tst_CUsbHidManager.moc"
