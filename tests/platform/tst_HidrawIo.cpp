// I/O of the hidraw provider on fake trees whose nodes are sockets the test
// plays the device on: reports both ways with the report id as Windows
// gives it, one node file for all handles, a node that goes away, arrival
// and removal with stable paths, a device that takes no reports, feature
// reports, access granted a moment after an arrival, and discovery beside
// an interface the user may not open.
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "DeviceIoSupport.h"
#include "FakeSysfsTree.h"
#include "UsbHidResult.h"

#include "platform/linux/HidrawMonitor.h"

#include <QTest>

#include <linux/capability.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace km90::platform;

namespace {

constexpr int kEventTimeoutMs = 5000;
constexpr int kQuietMs = 300;
constexpr DWORD kStallProbeMs = 200;
constexpr int kMaxWritesUntilStall = 256;
// Well below the monitor's access window: what takes no wait for access.
constexpr qint64 kAtOnceMs = 500;
constexpr const char* kMeterPath =
    "\\\\?\\hid#vid_7a3c&pid_0011#usb-1-2:1.0#{4d1e55b2-f16f-11cf-88cb-001111000030}";

QByteArray bytes(std::initializer_list<int> values, int length = 0)
{
    QByteArray data;
    for (const int value : values)
        data.append(char(value));
    if (data.size() < length)
        data.append(length - data.size(), '\0');
    return data;
}

// Whether the other end of a connection has closed it within timeoutMs.
bool closed_by_peer(int fd, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    char byte = 0;
    while (!deadline.hasExpired()) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, int(deadline.remainingTime())) != 1)
            return false;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0)
            return true;
    }
    return false;
}

// Without the capabilities that let root past file permissions, on this
// thread only, so that a node's mode counts for a test running as root.
class PermissionsApply {
public:
    PermissionsApply()
    {
        if (::geteuid() != 0)
            return;
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_bLowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~PermissionsApply()
    {
        if (m_bLowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    bool IsInEffect() const { return ::geteuid() != 0 || m_bLowered; }

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_bLowered = false;
};

// Gives everyone access to a node after delayMs (never when negative), on
// a thread of its own, as udev does a moment after the node appears.
class LateGrant {
public:
    LateGrant(const QString& node, int delayMs)
    {
        if (delayMs < 0)
            return;
        m_thread = std::thread([path = QFile::encodeName(node), delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ::chmod(path.constData(), 0666);
        });
    }
    ~LateGrant()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    LateGrant(const LateGrant&) = delete;
    LateGrant& operator=(const LateGrant&) = delete;

private:
    std::thread m_thread;
};

// A HID interface on a USB device of its own whose node comes with mode.
void add_with_node_mode(fake::Tree& tree, const fake::UsbDevice& device, int hidraw, const fake::Bytes& uevent,
                        const fake::Bytes& descriptor, mode_t mode)
{
    tree.AddHid(tree.AddInterface(tree.AddUsbDevice(device), 0), hidraw + 1, hidraw, uevent, descriptor, false);
    QVERIFY(tree.AddNode(hidraw, mode));
}

void add_meter_with_node_mode(fake::Tree& tree, mode_t mode)
{
    add_with_node_mode(tree, fake::UsbDevice(), 0, fake::HidUevent(3, 0x7A3C, 0x0011), fake::MeterDescriptor(), mode);
}

} // namespace

class tst_HidrawIo : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void reportsCrossTheNode_data();
    void reportsCrossTheNode();
    void oneNodeFileForAllHandles();
    void nodeHangupFailsReads();
    void arrivalAndRemovalKeepThePath();
    void otherDeviceAtThePortIsNew();
    void treeLaidOutAgain_data();
    void treeLaidOutAgain();
    void writeToStalledDeviceStaysPending();
    void featureReports_data();
    void featureReports();
    void accessGrantedLate_data();
    void accessGrantedLate();
    void discoveryBesideInaccessibleArrival_data();
    void discoveryBesideInaccessibleArrival();

private:
    bool StartMonitor();
    // Starts the monitor, opens the only interface for reading and writing
    // and accepts its connection to node 0; -1 if one of them fails.
    int StartAndOpen(HANDLE& hDevice);
    // The path of the only listed interface, or empty.
    std::string OnlyPath() const;
    // The meter's path opens on node hidraw, and a report sent there is read.
    void CheckMeterReadsFrom(int hidraw);

    std::unique_ptr<fake::Tree> m_pTree;
    std::unique_ptr<HidrawMonitor> m_pMonitor;
    std::unique_ptr<SystemLibraries> m_pLibs;
    std::unique_ptr<io::RecordingWindow> m_pWindow;
};

void tst_HidrawIo::init()
{
    m_pTree = std::make_unique<fake::Tree>();
    QVERIFY(m_pTree->IsValid());
    m_pLibs = std::make_unique<SystemLibraries>();
    QVERIFY(m_pLibs->IsComplete());
    m_pWindow = std::make_unique<io::RecordingWindow>();
    QVERIFY(m_pWindow->IsRegistered());
}

void tst_HidrawIo::cleanup()
{
    m_pMonitor.reset();
    m_pWindow.reset();
    m_pLibs.reset();
    m_pTree.reset();
}

bool tst_HidrawIo::StartMonitor()
{
    m_pMonitor = std::make_unique<HidrawMonitor>(m_pTree->Sys().toStdString(), m_pTree->Dev().toStdString());
    return m_pMonitor->Start();
}

int tst_HidrawIo::StartAndOpen(HANDLE& hDevice)
{
    if (!StartMonitor())
        return -1;
    hDevice = io::Open(OnlyPath(), GENERIC_READ | GENERIC_WRITE);
    return hDevice == INVALID_HANDLE_VALUE ? -1 : m_pTree->Accept(0);
}

std::string tst_HidrawIo::OnlyPath() const
{
    const std::vector<SystemLibraries::Listed> listed = m_pLibs->ListPresentInterfaces();
    return listed.size() == 1 ? listed[0].path : std::string();
}

void tst_HidrawIo::CheckMeterReadsFrom(int hidraw)
{
    const HANDLE hDevice = io::Open(kMeterPath, GENERIC_READ | GENERIC_WRITE);
    QVERIFY(hDevice != INVALID_HANDLE_VALUE);
    const int device = m_pTree->Accept(hidraw);
    QByteArray read;
    DWORD error = ERROR_SUCCESS;
    if (device >= 0 && fake::Send(device, bytes({0xE0, 0x44}, 64)))
        read = io::ReadUntil(hDevice, 65, kEventTimeoutMs, [](const QByteArray&) { return true; }, error);
    CloseHandle(hDevice);
    QCOMPARE(read, bytes({0, 0xE0, 0x44}, 65));
}

void tst_HidrawIo::reportsCrossTheNode_data()
{
    QTest::addColumn<QByteArray>("descriptor");
    QTest::addColumn<QByteArray>("deviceSends"); // as hidraw gives it
    QTest::addColumn<QByteArray>("readGets");    // as ReadFile gives it
    QTest::addColumn<QByteArray>("written");     // WriteFile's and the device's

    QTest::newRow("no report ids: a 0 in front") << fake::MeterDescriptor() << bytes({0xE0, 1, 2}, 64)
                                                 << bytes({0, 0xE0, 1, 2}, 65) << bytes({0, 0x1F, 0, 1, 0x5A}, 65);
    QTest::newRow("no report ids, short report: zeros after it")
        << fake::MeterDescriptor() << bytes({0xE0, 7}) << bytes({0, 0xE0, 7}, 65) << bytes({0, 0x1F}, 65);
    QTest::newRow("numbered reports: as they come") << fake::NumberedDescriptor() << bytes({1, 8, 7, 6, 5, 4, 3, 2, 1})
                                                    << bytes({1, 8, 7, 6, 5, 4, 3, 2, 1}) << bytes({2, 4, 3, 2, 1});
}

void tst_HidrawIo::reportsCrossTheNode()
{
    QFETCH(QByteArray, descriptor);
    QFETCH(QByteArray, deviceSends);
    QFETCH(QByteArray, readGets);
    QFETCH(QByteArray, written);
    m_pTree->AddMeter("1-2", 1, 0, descriptor);
    HANDLE hDevice = INVALID_HANDLE_VALUE;
    const int device = StartAndOpen(hDevice);
    QVERIFY(device >= 0);

    io::Operation write;
    QCOMPARE(write.StartWrite(hDevice, written), DWORD(ERROR_IO_PENDING));
    QCOMPARE(write.Wait(kEventTimeoutMs), DWORD(ERROR_SUCCESS));
    QCOMPARE(fake::Receive(device, kEventTimeoutMs), written);

    QVERIFY(fake::Send(device, deviceSends));
    io::Operation read;
    QCOMPARE(read.StartRead(hDevice, DWORD(readGets.size())), DWORD(ERROR_IO_PENDING));
    QCOMPARE(read.Wait(kEventTimeoutMs), DWORD(ERROR_SUCCESS));
    QCOMPARE(read.Data(), readGets);
    CloseHandle(hDevice);
}

// Every handle is a reader of every report, as on hidraw, from one node
// file: a second file would give each report twice. Handles without access
// open none; the file closes with the last handle that needs it.
void tst_HidrawIo::oneNodeFileForAllHandles()
{
    m_pTree->AddMeter("1-2", 1, 0);
    QVERIFY(StartMonitor());
    const std::string path = OnlyPath();

    const HANDLE hQuery = io::Open(path, 0, 0);
    QVERIFY(hQuery != INVALID_HANDLE_VALUE);
    QCOMPARE(m_pTree->Accept(0, kQuietMs), -1);
    const HANDLE hFirst = io::Open(path, GENERIC_READ | GENERIC_WRITE);
    const HANDLE hSecond = io::Open(path, GENERIC_READ);
    QVERIFY(hFirst != INVALID_HANDLE_VALUE);
    QVERIFY(hSecond != INVALID_HANDLE_VALUE);
    const int device = m_pTree->Accept(0);
    QVERIFY(device >= 0);
    QCOMPARE(m_pTree->Accept(0, kQuietMs), -1);

    QVERIFY(fake::Send(device, bytes({0xE0, 0x33}, 64)));
    for (const HANDLE hReader : {hFirst, hSecond}) {
        io::Operation read;
        QCOMPARE(read.StartRead(hReader, 65), DWORD(ERROR_IO_PENDING));
        QCOMPARE(read.Wait(kEventTimeoutMs), DWORD(ERROR_SUCCESS));
        QCOMPARE(read.Data(), bytes({0, 0xE0, 0x33}, 65));
    }
    // Once only: nothing more is waiting for either.
    for (const HANDLE hReader : {hFirst, hSecond}) {
        io::Operation read;
        QCOMPARE(read.StartRead(hReader, 65), DWORD(ERROR_IO_PENDING));
        QCOMPARE(read.Wait(kQuietMs), DWORD(WAIT_TIMEOUT));
        CancelIo(hReader);
    }

    CloseHandle(hFirst);
    QVERIFY(!closed_by_peer(device, kQuietMs));
    CloseHandle(hSecond);
    QVERIFY(closed_by_peer(device, kEventTimeoutMs));
    CloseHandle(hQuery);
}

// The node's end of file reaches a pending read at once, before any
// rescan, and a write finds the device gone.
void tst_HidrawIo::nodeHangupFailsReads()
{
    m_pTree->AddMeter("1-2", 1, 0);
    HANDLE hDevice = INVALID_HANDLE_VALUE;
    const int device = StartAndOpen(hDevice);
    QVERIFY(device >= 0);

    io::Operation read;
    QCOMPARE(read.StartRead(hDevice, 65), DWORD(ERROR_IO_PENDING));
    QCOMPARE(read.Wait(kQuietMs), DWORD(WAIT_TIMEOUT));
    ::shutdown(device, SHUT_RDWR);
    QCOMPARE(read.Wait(kEventTimeoutMs), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    io::Operation write;
    QCOMPARE(write.StartWrite(hDevice, bytes({0, 0x1F}, 65)), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(hDevice);
}

// Unplugged: pending reads fail, the removal is broadcast, the path no
// longer opens. Plugged in again at the same port with another hidraw
// number: the same path and node arrive again and open on the new node;
// the old handle stays dead.
void tst_HidrawIo::arrivalAndRemovalKeepThePath()
{
    QVERIFY(StartMonitor());
    QVERIFY(OnlyPath().empty());

    std::size_t seen = m_pWindow->Count();
    QString hidDir = m_pTree->AddMeter("1-2", 1, 0);
    QCOMPARE(m_pWindow->WaitFor(DBT_DEVICEARRIVAL, seen, kEventTimeoutMs), std::string(kMeterPath));
    const std::vector<SystemLibraries::Listed> before = m_pLibs->ListPresentInterfaces();
    QCOMPARE(before.size(), std::size_t(1));
    const HANDLE hOld = io::Open(kMeterPath, GENERIC_READ | GENERIC_WRITE);
    QVERIFY(hOld != INVALID_HANDLE_VALUE);
    QVERIFY(m_pTree->Accept(0) >= 0);
    io::Operation pending;
    QCOMPARE(pending.StartRead(hOld, 65), DWORD(ERROR_IO_PENDING));

    seen = m_pWindow->Count();
    m_pTree->Remove(0, QFileInfo(hidDir + "/../..").canonicalFilePath());
    QCOMPARE(m_pWindow->WaitFor(DBT_DEVICEREMOVECOMPLETE, seen, kEventTimeoutMs), std::string(kMeterPath));
    QCOMPARE(pending.Wait(kEventTimeoutMs), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    QVERIFY(m_pLibs->ListPresentInterfaces().empty());
    QCOMPARE(io::Open(kMeterPath, GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    seen = m_pWindow->Count();
    hidDir = m_pTree->AddMeter("1-2", 2, 1);
    QCOMPARE(m_pWindow->WaitFor(DBT_DEVICEARRIVAL, seen, kEventTimeoutMs), std::string(kMeterPath));
    const std::vector<SystemLibraries::Listed> after = m_pLibs->ListPresentInterfaces();
    QCOMPARE(after.size(), std::size_t(1));
    QCOMPARE(after[0].path, before[0].path);
    QCOMPARE(after[0].device.DevInst, before[0].device.DevInst);
    CheckMeterReadsFrom(1);
    io::Operation stale;
    QCOMPARE(stale.StartRead(hOld, 65), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(hOld);
}

// A device with other ids at the same port is another interface: the old
// one is removed, the new one arrives with a path of its own.
void tst_HidrawIo::otherDeviceAtThePortIsNew()
{
    const QString hidDir = m_pTree->AddMeter("1-2", 1, 0);
    QVERIFY(StartMonitor());
    const std::size_t seen = m_pWindow->Count();
    m_pTree->Remove(0, QFileInfo(hidDir + "/../..").canonicalFilePath());
    QCOMPARE(m_pWindow->WaitFor(DBT_DEVICEREMOVECOMPLETE, seen, kEventTimeoutMs), std::string(kMeterPath));

    fake::UsbDevice other;
    other.idProduct = fake::Bytes("0012\n");
    m_pTree->AddHid(m_pTree->AddInterface(m_pTree->AddUsbDevice(other), 0), 2, 1,
                    fake::HidUevent(3, 0x7A3C, 0x0012), fake::MeterDescriptor());
    const std::string path = "\\\\?\\hid#vid_7a3c&pid_0012#usb-1-2:1.0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    QCOMPARE(m_pWindow->WaitFor(DBT_DEVICEARRIVAL, seen, kEventTimeoutMs), path);
    QCOMPARE(OnlyPath(), path);
    QCOMPARE(io::Open(kMeterPath, 0, 0), INVALID_HANDLE_VALUE);
}

void tst_HidrawIo::treeLaidOutAgain_data()
{
    QTest::addColumn<bool>("bAtStart"); // the meter is there when the monitor starts
    QTest::addColumn<bool>("bRoot");    // the directory above sys and dev goes too

    QTest::newRow("sys and dev removed and laid out again") << true << false;
    QTest::newRow("their directory removed too") << true << true;
    QTest::newRow("no tree yet at the start") << false << true;
}

// The sys and dev trees are removed and laid out again, as km90-sim does
// when it ends and is started again on the same directory: the meter goes,
// and comes back with its old path and node, opening on its new node.
void tst_HidrawIo::treeLaidOutAgain()
{
    QFETCH(bool, bAtStart);
    QFETCH(bool, bRoot);
    DEVINST before = 0;
    std::size_t seen = m_pWindow->Count();
    if (bAtStart) {
        m_pTree->AddMeter("1-2", 1, 0);
        QVERIFY(StartMonitor());
        before = DeviceModel::Instance().FindHidInterface(kMeterPath);
        QVERIFY(before != 0);
        seen = m_pWindow->Count();
        m_pTree->RemoveAll(bRoot);
        QCOMPARE(m_pWindow->WaitFor(DBT_DEVICEREMOVECOMPLETE, seen, kEventTimeoutMs), std::string(kMeterPath));
    } else {
        m_pTree->RemoveAll(bRoot);
        QVERIFY(StartMonitor());
    }

    seen = m_pWindow->Count();
    m_pTree->LayOut();
    m_pTree->AddMeter("1-2", 2, 1);
    QCOMPARE(m_pWindow->WaitFor(DBT_DEVICEARRIVAL, seen, kEventTimeoutMs), std::string(kMeterPath));
    if (bAtStart)
        QCOMPARE(DeviceModel::Instance().FindHidInterface(kMeterPath), before);
    CheckMeterReadsFrom(1);
}

// The device reads nothing: writes queue up in the node until one no longer
// fits. That one stays pending without blocking the caller; cancelled, it
// is never sent, and closing does not wait for it.
void tst_HidrawIo::writeToStalledDeviceStaysPending()
{
    m_pTree->AddMeter("1-2", 1, 0);
    HANDLE hDevice = INVALID_HANDLE_VALUE;
    const int device = StartAndOpen(hDevice);
    QVERIFY(device >= 0);

    // Writes until one stays pending; how many completed before it.
    QElapsedTimer call;
    std::unique_ptr<io::Operation> pStalled;
    const auto stall = [&]() {
        int completed = 0;
        pStalled.reset();
        while (completed < kMaxWritesUntilStall) {
            auto pWrite = std::make_unique<io::Operation>();
            call.start();
            const DWORD started = pWrite->StartWrite(hDevice, bytes({0, 0x1F, 0, 1, completed & 0xFF}, 65));
            if (started != ERROR_IO_PENDING || call.elapsed() >= 1000)
                break; // failed, or WriteFile blocked
            if (pWrite->Wait(kStallProbeMs) == WAIT_TIMEOUT) {
                pStalled = std::move(pWrite);
                break;
            }
            ++completed;
        }
        return completed;
    };
    const int completed = stall();
    QVERIFY2(pStalled, "no write stalled");
    QVERIFY(CancelIo(hDevice));
    QCOMPARE(pStalled->Wait(kEventTimeoutMs), DWORD(ERROR_OPERATION_ABORTED));

    // The device takes what was sent, and not the cancelled one.
    int received = 0;
    while (fake::Receive(device, kQuietMs).size() == 65)
        ++received;
    QCOMPARE(received, completed);
    io::Operation next;
    QCOMPARE(next.StartWrite(hDevice, bytes({0, 0x1F}, 65)), DWORD(ERROR_IO_PENDING));
    QCOMPARE(next.Wait(kEventTimeoutMs), DWORD(ERROR_SUCCESS));

    // Stalled once more, then closed: CloseHandle does not wait for the device.
    stall();
    QVERIFY2(pStalled, "no write stalled");
    call.start();
    CloseHandle(hDevice);
    QVERIFY2(call.elapsed() < 2000, "CloseHandle waited for the device");
    QCOMPARE(pStalled->Wait(kEventTimeoutMs), DWORD(ERROR_OPERATION_ABORTED));
}

void tst_HidrawIo::featureReports_data()
{
    QTest::addColumn<bool>("bCharacterDevice");
    QTest::newRow("socket node: no ioctls") << false;
    QTest::newRow("character device: the ioctl reaches it") << true;
}

// Feature reports go through the hidraw ioctls; a socket has none, and
// /dev/null, a character device, knows no HID ioctl.
void tst_HidrawIo::featureReports()
{
    QFETCH(bool, bCharacterDevice);
    m_pTree->AddMeter("1-2", 1, 0, fake::NumberedDescriptor());
    if (bCharacterDevice) {
        m_pTree->RemoveNode(0);
        QVERIFY(QFile::link("/dev/null", m_pTree->Node(0)));
    }
    QVERIFY(StartMonitor());
    for (const DWORD access : {DWORD(GENERIC_READ | GENERIC_WRITE), DWORD(0)}) {
        const HANDLE hDevice = io::Open(OnlyPath(), access, 0);
        QVERIFY(hDevice != INVALID_HANDLE_VALUE);
        BYTE report[3] = {3, 0xAA, 0xAA};
        QVERIFY(!m_pLibs->HidD_GetFeature(hDevice, report, sizeof report));
        QCOMPARE(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
        QVERIFY(!m_pLibs->HidD_SetFeature(hDevice, report, sizeof report));
        QCOMPARE(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
        CloseHandle(hDevice);
    }
}

void tst_HidrawIo::accessGrantedLate_data()
{
    QTest::addColumn<bool>("bJustArrived");
    QTest::addColumn<int>("grantAfterMs"); // -1: never
    QTest::addColumn<int>("minArrivalMs");
    QTest::addColumn<int>("maxArrivalMs");

    const int window = int(HidrawMonitor::kAccessWindow.count());
    QTest::newRow("just arrived: held back until granted") << true << 300 << 300 << window - 100;
    QTest::newRow("just arrived, never granted: listed after the window")
        << true << -1 << window << kEventTimeoutMs;
    QTest::newRow("found at start: listed at once") << false << -1 << 0 << kEventTimeoutMs;
}

// A node that the user may not open yet. One that has just arrived is
// listed once access comes (the change of mode wakes the monitor) or the
// window has passed; one found at the start is listed at once. Either way
// an open answers at once: it opens or is refused.
void tst_HidrawIo::accessGrantedLate()
{
    QFETCH(bool, bJustArrived);
    QFETCH(int, grantAfterMs);
    QFETCH(int, minArrivalMs);
    QFETCH(int, maxArrivalMs);
    // For the monitor's thread too, which starts below.
    PermissionsApply permissions;
    if (!permissions.IsInEffect())
        QSKIP("cannot drop the capabilities that pass file permissions");
    const std::size_t seen = m_pWindow->Count();
    if (!bJustArrived)
        add_meter_with_node_mode(*m_pTree, 0);
    QVERIFY(StartMonitor());
    QElapsedTimer timer;
    timer.start();
    if (bJustArrived)
        add_meter_with_node_mode(*m_pTree, 0);
    const LateGrant grant(m_pTree->Node(0), grantAfterMs);

    QCOMPARE(m_pWindow->WaitFor(DBT_DEVICEARRIVAL, seen, kEventTimeoutMs), std::string(kMeterPath));
    const qint64 arrivalMs = timer.elapsed();
    QVERIFY2(arrivalMs >= minArrivalMs && arrivalMs < maxArrivalMs, qPrintable(QString::number(arrivalMs)));
    timer.start();
    HANDLE hDevice = io::Open(kMeterPath, GENERIC_READ | GENERIC_WRITE);
    const qint64 openMs = timer.elapsed();
    const DWORD error = GetLastError();
    QVERIFY2(openMs < kAtOnceMs, qPrintable(QString::number(openMs)));
    QCOMPARE(hDevice != INVALID_HANDLE_VALUE, grantAfterMs >= 0);
    if (hDevice == INVALID_HANDLE_VALUE) {
        QCOMPARE(error, DWORD(ERROR_ACCESS_DENIED));
        // An open without access still works, for the transport's fallback.
        hDevice = io::Open(kMeterPath, 0, 0);
        QVERIFY(hDevice != INVALID_HANDLE_VALUE);
    }
    CloseHandle(hDevice);
}

void tst_HidrawIo::discoveryBesideInaccessibleArrival_data()
{
    QTest::addColumn<int>("meterGrantAfterMs"); // -1: open to the user from the start

    QTest::newRow("meter open to the user") << -1;
    QTest::newRow("meter's access 300 ms late") << 300;
}

// A keyboard that the user may not open arrives beside the meter, and the
// window's discovery, which opens every listed interface, runs: it finds
// the meter without waiting for the keyboard's access, also when the
// meter's own access came late.
void tst_HidrawIo::discoveryBesideInaccessibleArrival()
{
    QFETCH(int, meterGrantAfterMs);
    PermissionsApply permissions;
    if (!permissions.IsInEffect())
        QSKIP("cannot drop the capabilities that pass file permissions");
    QVERIFY(StartMonitor());
    const std::size_t seen = m_pWindow->Count();
    fake::UsbDevice keyboard;
    keyboard.name = "1-3";
    keyboard.idVendor = fake::Bytes("046d\n");
    keyboard.idProduct = fake::Bytes("c31c\n");
    add_with_node_mode(*m_pTree, keyboard, 1, fake::HidUevent(3, 0x046D, 0xC31C), fake::KeyboardDescriptor(), 0);
    add_meter_with_node_mode(*m_pTree, meterGrantAfterMs < 0 ? 0666 : 0);
    const LateGrant grant(m_pTree->Node(0), meterGrantAfterMs);
    QCOMPARE(m_pWindow->WaitFor(DBT_DEVICEARRIVAL, seen, kEventTimeoutMs, kMeterPath), std::string(kMeterPath));

    CUsbHidManager manager;
    manager.SetFilter(0x7A3C, 0x0011, QString(), QString());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(manager.FindDevices(), int(USBHID_OK));
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed < kAtOnceMs, qPrintable(QString::number(elapsed)));
    QCOMPARE(manager.GetDeviceCount(), 1);
    QCOMPARE(manager.GetDevice(0)->GetPipeCount(), 1);
    QCOMPARE(manager.GetDevice(0)->GetPipe(0)->GetPath(), QString(kMeterPath));
}

QTEST_GUILESS_MAIN(tst_HidrawIo)
#include "tst_HidrawIo.moc"
