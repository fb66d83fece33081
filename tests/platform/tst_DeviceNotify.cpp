// Device-change registrations and broadcasts to our window stand-in.
#include "platform/DeviceChangeWindow.h"
#include "platform/Kernel.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using km90::platform::BroadcastDeviceInterfaceChange;
using km90::platform::DeviceChangeWindow;

namespace {

// Class that the HID window registers for; every broadcast in these tests carries it, so only
// registrations made with it should receive them.
constexpr GUID kHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// Registered by a second window, which must hear nothing of the HID broadcasts.
constexpr GUID kOtherClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Interface name sent with each broadcast; the recording window's copy is compared with it byte
// for byte.
constexpr const char* kPath = "\\\\?\\hid#vid_7a3c&pid_0011#7&1&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Fields of one delivered record, copied inside the handler so they can be checked after the
// broadcast has returned.
struct Received {
    DWORD event;
    DWORD deviceType;
    DWORD size;
    GUID classGuid;
    QByteArray name;
};

class RecordingWindow : public DeviceChangeWindow {
public:
    // Calls Destroy while received still exists; the "destroyed" data row relies on this
    // destructor to leave a handle to a window that is gone.
    ~RecordingWindow() override { Destroy(); }

    std::vector<Received> received;

protected:
    // Reads every header as a device-interface record; the test then checks deviceType to confirm
    // that it really is one.
    void OnDeviceChange(DWORD dwEvent, const DEV_BROADCAST_HDR* pHeader) override
    {
        const auto* pRecord = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(pHeader);
        // A QByteArray built from a char pointer copies up to the first zero byte, so name holds
        // the path without its terminator.
        received.push_back(Received{dwEvent, pHeader->dbch_devicetype, pHeader->dbch_size, pRecord->dbcc_classguid,
                                    QByteArray(pRecord->dbcc_name)});
    }
};

// A handler that blocks until released, to catch Destroy returning while
// a handler still runs.
class BlockingWindow : public DeviceChangeWindow {
public:
    ~BlockingWindow() override { Destroy(); }

    // Blocks the test thread until the handler has entered, or five seconds pass, so Destroy is
    // called while the handler is known to be running.
    void WaitUntilEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_bEntered; });
    }
    // Setting the flag under the mutex keeps the wakeup from being lost between the handler's
    // check of m_bReleased and its wait.
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReleased = true;
        m_changed.notify_all();
    }

    // Atomic because the broadcaster thread writes it and the test thread reads it right after
    // Destroy returns.
    std::atomic<bool> bHandlerDone{false};
    // Must be set before registering; when true the handler destroys its own window instead of
    // blocking.
    bool bDestroyInHandler = false;

protected:
    void OnDeviceChange(DWORD, const DEV_BROADCAST_HDR*) override
    {
        if (bDestroyInHandler) {
            Destroy();
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bEntered = true;
        m_changed.notify_all();
        // Keeps the handler inside the delivery until Release, bounded at five seconds so the test
        // cannot hang.
        m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_bReleased; });
        bHandlerDone = true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bEntered = false;
    bool m_bReleased = false;
};

// Zeroed record with only size, device type and class set; the class decides which broadcasts a
// registration receives.
DEV_BROADCAST_DEVICEINTERFACE_A filter_for(const GUID& classGuid)
{
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = classGuid;
    return filter;
}

HDEVNOTIFY register_for(const DeviceChangeWindow& window, const GUID& classGuid)
{
    DEV_BROADCAST_DEVICEINTERFACE_A filter = filter_for(classGuid);
    return RegisterDeviceNotificationA(window.Handle(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

} // namespace

class tst_DeviceNotify : public QObject {
    Q_OBJECT

private slots:
    void refusesWindowsThatAreNotThere_data();
    void refusesWindowsThatAreNotThere();
    void broadcastReachesMatchingRegistrations_data();
    void broadcastReachesMatchingRegistrations();
    void unregisterEndsDelivery();
    void destroyWaitsForRunningHandler();
    void handlerMayDestroyItsWindow();
};

void tst_DeviceNotify::refusesWindowsThatAreNotThere_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("null") << "null";
    QTest::newRow("never made") << "unknown";
    QTest::newRow("destroyed") << "destroyed";
}

void tst_DeviceNotify::refusesWindowsThatAreNotThere()
{
    QFETCH(QString, kind);

    HWND hWnd = nullptr;
    if (kind == "unknown") {
        // A nonzero value that was not returned for any window created here.
        hWnd = reinterpret_cast<HWND>(ULONG_PTR(0x1234));
    } else if (kind == "destroyed") {
        // The window lives only in this block, so its destructor has run before registration and
        // hWnd names a window that is gone.
        RecordingWindow window;
        hWnd = window.Handle();
        QVERIFY(hWnd);
    }
    DEV_BROADCAST_DEVICEINTERFACE_A filter = filter_for(kHidClass);
    // Cleared first so the error compared below can only come from the registration call.
    SetLastError(ERROR_SUCCESS);
    QCOMPARE(RegisterDeviceNotificationA(hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE), HDEVNOTIFY(nullptr));
    QCOMPARE(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

void tst_DeviceNotify::broadcastReachesMatchingRegistrations_data()
{
    QTest::addColumn<DWORD>("event");
    QTest::addColumn<int>("expectedDeliveries");

    QTest::newRow("arrival") << DBT_DEVICEARRIVAL << 1;
    QTest::newRow("removal complete") << DBT_DEVICEREMOVECOMPLETE << 1;
    QTest::newRow("another event") << DWORD(0x8001) << 0;
}

// Only windows registered for the broadcast's class hear of it, with the
// record the transport reads: device type 5 and the interface's path.
void tst_DeviceNotify::broadcastReachesMatchingRegistrations()
{
    QFETCH(DWORD, event);
    QFETCH(int, expectedDeliveries);

    RecordingWindow hidWindow, otherWindow;
    const HDEVNOTIFY hHid = register_for(hidWindow, kHidClass);
    const HDEVNOTIFY hOther = register_for(otherWindow, kOtherClass);
    QVERIFY(hHid);
    QVERIFY(hOther);

    // The return value counts deliveries: an arrival with one matching registration gives 1, while
    // the 0x8001 row gives 0 even though hidWindow is registered.
    QCOMPARE(BroadcastDeviceInterfaceChange(event, kPath, kHidClass), DWORD(expectedDeliveries));
    QVERIFY(otherWindow.received.empty());
    QCOMPARE(int(hidWindow.received.size()), expectedDeliveries);
    if (expectedDeliveries > 0) {
        const Received& got = hidWindow.received.front();
        QCOMPARE(got.event, event);
        QCOMPARE(got.deviceType, DBT_DEVTYP_DEVICEINTERFACE);
        QVERIFY(got.size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_A));
        QVERIFY(got.classGuid == kHidClass);
        QCOMPARE(got.name, QByteArray(kPath));
    }
    QVERIFY(UnregisterDeviceNotification(hHid));
    QVERIFY(UnregisterDeviceNotification(hOther));
}

void tst_DeviceNotify::unregisterEndsDelivery()
{
    RecordingWindow window;
    const HDEVNOTIFY hNotify = register_for(window, kHidClass);
    QVERIFY(hNotify);
    QVERIFY(UnregisterDeviceNotification(hNotify));
    // With the only registration gone, nothing is delivered and the count is 0.
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEARRIVAL, kPath, kHidClass), DWORD(0));
    QVERIFY(window.received.empty());

    SetLastError(ERROR_SUCCESS);
    // A handle already unregistered is refused a second time.
    QCOMPARE(UnregisterDeviceNotification(hNotify), FALSE);
    QCOMPARE(GetLastError(), ERROR_INVALID_HANDLE);
}

// Destroy on the owner's thread must not return while a broadcast on
// another thread is still inside the window's handler.
void tst_DeviceNotify::destroyWaitsForRunningHandler()
{
    BlockingWindow window;
    const HDEVNOTIFY hNotify = register_for(window, kHidClass);
    QVERIFY(hNotify);
    std::thread broadcaster([] { BroadcastDeviceInterfaceChange(DBT_DEVICEARRIVAL, kPath, kHidClass); });
    window.WaitUntilEntered();
    // The 100 ms delay lets Destroy start while the handler is still blocked, so Destroy returning
    // after it shows that it waited for Release.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window.Release();
    });
    window.Destroy();
    // Read immediately after Destroy returns; it is true only if Destroy waited for the blocked
    // handler to finish.
    const bool bHandlerDoneAtDestroy = window.bHandlerDone;
    releaser.join();
    broadcaster.join();

    QVERIFY(bHandlerDoneAtDestroy);
    QCOMPARE(window.Handle(), HWND(nullptr));
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEARRIVAL, kPath, kHidClass), DWORD(0));
    // The registration outlives its window and still unregisters successfully.
    QVERIFY(UnregisterDeviceNotification(hNotify));
}

void tst_DeviceNotify::handlerMayDestroyItsWindow()
{
    BlockingWindow window;
    window.bDestroyInHandler = true;
    const HDEVNOTIFY hNotify = register_for(window, kHidClass);
    QVERIFY(hNotify);
    // The broadcast returns and still counts the delivery even though the handler destroyed the
    // window inside it.
    QCOMPARE(BroadcastDeviceInterfaceChange(DBT_DEVICEREMOVECOMPLETE, kPath, kHidClass), DWORD(1));
    QCOMPARE(window.Handle(), HWND(nullptr));
    QVERIFY(UnregisterDeviceNotification(hNotify));
}

// Runs the test slots without creating a Qt application object.
QTEST_APPLESS_MAIN(tst_DeviceNotify)
#include "tst_DeviceNotify.moc"
