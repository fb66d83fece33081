// Report traffic through CreateFileA, ReadFile(Ex) and WriteFile on virtual
// HID interfaces: readers and their queues, the write modes, unplugging
// with I/O pending, exclusive interfaces, and the output report handler
// through which a simulated device attaches.
#include "AppProtocol.h"
#include "CSimMeter.h"
#include "SystemLibraries.h"

#include "platform/DeviceChangeWindow.h"
#include "platform/Kernel.h"
#include "platform/VirtualDevices.h"

#include <QTest>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

using namespace km90::platform;

namespace {

// Drives a virtual composite USB device with two HID interfaces through the Win32 file calls and
// checks both what each call returns and what the interface recorded. init builds a fresh
// VirtualDeviceTree for every test function. cleanup closes each handle that Open collected, then
// drops the interfaces, the device and the tree, so every test starts with no open handles and
// default modes. Readers get per-handle queues that InjectInputReport fills.
// SetOutputReportHandler routes written reports into test code or into a CSimMeter, which answers
// through InjectInputReport.
constexpr USHORT kReportLength = 65;
// Upper bound for waits that are expected to succeed; reaching it means the awaited completion
// never came.
constexpr DWORD kWaitMs = 5000;
// How long a wait must time out for the operation to count as still pending; here a timeout is the
// expected result, so it stays short.
constexpr DWORD kStallProbeMs = 150;
constexpr int kBackToBackReports = 200;

using Report = std::vector<BYTE>;

// Both share flags are passed so that several handles on one interface can coexist, as the tests
// need. On failure this returns INVALID_HANDLE_VALUE with the last error left by CreateFileA.
HANDLE open_path(const std::string& path, DWORD access, DWORD flags = 0)
{
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// Zero-pads the given leading bytes to one full report; for example {0, 1} gives 0, 1 followed by
// 63 zeros.
Report full_report(std::initializer_list<BYTE> head)
{
    Report report(kReportLength, 0);
    std::copy(head.begin(), head.end(), report.begin());
    return report;
}

// What ReadFileEx's completion routine saw on this thread.
struct Completion {
    int calls = 0;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
};
// Thread-local because a ReadFileEx completion routine runs as an APC on the issuing thread during
// an alertable wait; tests reset it before issuing the read.
thread_local Completion t_completion;

// Counts calls and keeps only the last error and byte count; the OVERLAPPED pointer is not used.
void CALLBACK record_completion(DWORD dwErrorCode, DWORD dwBytes, LPOVERLAPPED)
{
    ++t_completion.calls;
    t_completion.error = dwErrorCode;
    t_completion.bytes = dwBytes;
}

// Receives the HID class broadcasts, on the thread that unplugs.
class BroadcastWindow : public DeviceChangeWindow {
public:
    // Registers this window for device-interface broadcasts filtered to the HID class GUID, so
    // unrelated device classes never reach OnDeviceChange.
    BroadcastWindow()
    {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_HID;
        m_hNotification = RegisterDeviceNotificationA(Handle(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    // The notification is unregistered before Destroy, so no broadcast is aimed at a window that
    // is already gone.
    ~BroadcastWindow() override
    {
        UnregisterDeviceNotification(m_hNotification);
        Destroy();
    }

    std::vector<std::pair<DWORD, std::string>> received;

protected:
    // The cast holds because the filter asks only for DBT_DEVTYP_DEVICEINTERFACE records; each
    // event and its path are appended in arrival order for unplugEndsPendingIo to compare.
    void OnDeviceChange(DWORD dwEvent, const DEV_BROADCAST_HDR* pHeader) override
    {
        const auto* pRecord = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(pHeader);
        received.emplace_back(dwEvent, pRecord->dbcc_name);
    }

private:
    HDEVNOTIFY m_hNotification = nullptr;
};

} // namespace

// Needed so WriteMode can be a QTest data column and be read by QFETCH.
Q_DECLARE_METATYPE(VirtualHidInterface::WriteMode)

class tst_HidIo : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void everyReaderHasItsOwnQueue();
    void fullQueueDropsItsOldestReport();
    void writeModes_data();
    void writeModes();
    void stalledWriteIsCancellable();
    void unplugEndsPendingIo();
    void exclusiveInterfaceOpensOnlyWithoutAccess();
    void handlerRunsOnTheWritersThread();
    void handlerReplacementWaitsForRunningCall();
    void simulatedMeterAttaches();

private:
    HANDLE Open(DWORD access, DWORD flags = 0);

    std::unique_ptr<VirtualDeviceTree> m_pTree;
    std::shared_ptr<VirtualUsbDevice> m_pDevice;
    std::shared_ptr<VirtualHidInterface> m_pHid;
    // Second interface on the same device; it shows that reports stay per interface and that an
    // unplug broadcasts every interface.
    std::shared_ptr<VirtualHidInterface> m_pSecond;
    // Only handles that opened successfully are kept, and cleanup closes each of them once.
    std::vector<HANDLE> m_handles;
};

void tst_HidIo::init()
{
    m_pTree = std::make_unique<VirtualDeviceTree>();
    VirtualUsbDeviceInfo info;
    info.vendorId = 0x7A3C;
    info.productId = 0x0011;
    // Composite kind, so both AddHidInterface calls attach to this single device and unplug
    // together.
    m_pDevice = m_pTree->AddUsbDevice(m_pTree->AddHub(), info, UsbDeviceKind::Composite);
    m_pHid = m_pDevice->AddHidInterface();
    m_pSecond = m_pDevice->AddHidInterface();
    QVERIFY(m_pHid && m_pSecond);
}

void tst_HidIo::cleanup()
{
    // Handles are closed before the objects they refer to are released.
    for (const HANDLE hFile : m_handles)
        CloseHandle(hFile);
    m_handles.clear();
    m_pHid.reset();
    m_pSecond.reset();
    m_pDevice.reset();
    m_pTree.reset();
}

HANDLE tst_HidIo::Open(DWORD access, DWORD flags)
{
    // Always opens m_pHid; m_pSecond is never opened, so it has no readers.
    const HANDLE hFile = open_path(m_pHid->GetDevicePath(), access, flags);
    if (hFile != INVALID_HANDLE_VALUE)
        m_handles.push_back(hFile);
    return hFile;
}

void tst_HidIo::everyReaderHasItsOwnQueue()
{
    // Four handles are opened, but only the two with read access count as readers; write-only and
    // access-0 handles get no queue.
    const HANDLE hFirst = Open(GENERIC_READ);
    const HANDLE hSecond = Open(GENERIC_READ | GENERIC_WRITE);
    QVERIFY(Open(GENERIC_WRITE) != INVALID_HANDLE_VALUE);
    QVERIFY(Open(0) != INVALID_HANDLE_VALUE);

    // Only the handles with read access are readers; short reports are
    // padded to the input report length.
    QCOMPARE(m_pHid->InjectInputReport({0, 1}), std::size_t(2));
    QCOMPARE(m_pHid->InjectInputReport({0, 2, 3}), std::size_t(2));
    QCOMPARE(m_pSecond->InjectInputReport({0, 9}), std::size_t(0));

    for (const HANDLE hFile : {hFirst, hSecond}) {
        for (const Report& expected : {full_report({0, 1}), full_report({0, 2, 3})}) {
            // One byte longer than a report and filled with 0xAA, so the check on the last byte
            // proves the read stored exactly 65 bytes and no more.
            Report buffer(kReportLength + 1, 0xAA);
            DWORD bytes = 0;
            QVERIFY(ReadFile(hFile, buffer.data(), DWORD(buffer.size()), &bytes, nullptr));
            QCOMPARE(bytes, DWORD(kReportLength));
            QCOMPARE(Report(buffer.begin(), buffer.begin() + kReportLength), expected);
            QCOMPARE(buffer.back(), BYTE(0xAA));
        }
    }
    // One byte short of a report: the read is refused as a whole instead of being truncated.
    Report shortBuffer(kReportLength - 1);
    DWORD bytes = 0;
    QVERIFY(!ReadFile(hFirst, shortBuffer.data(), DWORD(shortBuffer.size()), &bytes, nullptr));
    QCOMPARE(GetLastError(), ERROR_INVALID_USER_BUFFER);
}

void tst_HidIo::fullQueueDropsItsOldestReport()
{
    const HANDLE hRead = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    const HANDLE hControl = Open(GENERIC_READ | GENERIC_WRITE);
    const SystemLibraries libs;
    // Shrinks only hRead's queue to 2. After reports 1, 2 and 3 arrive, it holds 2 and 3, and
    // report 1 is dropped.
    QVERIFY(libs.HidD_SetNumInputBuffers(hRead, 2));

    for (BYTE i = 1; i <= 3; ++i)
        m_pHid->InjectInputReport({0, i});
    // A drop counts once its handle reads: no handle has read yet.
    QCOMPARE(m_pHid->GetDroppedInputReportCount(), std::size_t(0));
    // Manual-reset and initially unsignaled, so the wait below succeeds only once the pending read
    // completes.
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Report buffer(kReportLength);
    DWORD bytes = 0;
    for (BYTE expected = 2; expected <= 3; ++expected) {
        // With reports already queued, an overlapped read completes at once and returns TRUE.
        QVERIFY(ReadFile(hRead, buffer.data(), kReportLength, &bytes, &overlapped));
        QCOMPARE(buffer[1], expected);
    }
    // The count of 1 is the report that hRead lost; hControl lost nothing.
    QCOMPARE(m_pHid->GetDroppedInputReportCount(), std::size_t(1));
    // The control handle kept its default of 32, so it still holds all three.
    QVERIFY(ReadFile(hControl, buffer.data(), kReportLength, &bytes, nullptr));
    QCOMPARE(buffer[1], BYTE(1));

    // Empty: the read waits for the next report.
    QVERIFY(!ReadFile(hRead, buffer.data(), kReportLength, &bytes, &overlapped));
    QCOMPARE(GetLastError(), ERROR_IO_PENDING);
    // Confirms the interface counts one pending read before the report is injected, so report 4
    // completes that read rather than going into the queue.
    QVERIFY(m_pHid->WaitForPendingReads(1, kWaitMs));
    m_pHid->InjectInputReport({0, 4});
    QCOMPARE(WaitForSingleObject(overlapped.hEvent, kWaitMs), WAIT_OBJECT_0);
    QVERIFY(GetOverlappedResult(hRead, &overlapped, &bytes, FALSE));
    QCOMPARE(bytes, DWORD(kReportLength));
    QCOMPARE(buffer[1], BYTE(4));

    // An empty report completes a read with no bytes.
    m_pHid->InjectInputReport(nullptr, 0);
    // This read finds the empty report queued, so it completes at once with 0 bytes.
    QVERIFY(ReadFile(hRead, buffer.data(), kReportLength, &bytes, &overlapped));
    QCOMPARE(bytes, DWORD(0));
    CloseHandle(overlapped.hEvent);
}

// Column meanings: length is what is passed to WriteFile; error is the expected last error, where
// ERROR_SUCCESS means WriteFile returns TRUE; bTaken says whether the report ends up in
// GetWrittenReports. A length of 64 is refused even in CompleteAtOnce mode.
void tst_HidIo::writeModes_data()
{
    QTest::addColumn<VirtualHidInterface::WriteMode>("mode");
    QTest::addColumn<DWORD>("length");
    QTest::addColumn<DWORD>("error");
    QTest::addColumn<bool>("bTaken");
    using Mode = VirtualHidInterface::WriteMode;
    QTest::newRow("completes at once") << Mode::CompleteAtOnce << DWORD(kReportLength) << ERROR_SUCCESS << true;
    QTest::newRow("fails at once") << Mode::FailAtOnce << DWORD(kReportLength) << ERROR_GEN_FAILURE << false;
    QTest::newRow("stalls until released") << Mode::Stall << DWORD(kReportLength) << ERROR_IO_PENDING << true;
    QTest::newRow("other length than the output report")
        << Mode::CompleteAtOnce << DWORD(kReportLength - 1) << ERROR_INVALID_USER_BUFFER << false;
}

void tst_HidIo::writeModes()
{
    QFETCH(VirtualHidInterface::WriteMode, mode);
    QFETCH(DWORD, length);
    QFETCH(DWORD, error);
    QFETCH(bool, bTaken);
    const HANDLE hWrite = Open(GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    // The second argument is the error that FailAtOnce reports, which is why that row expects
    // ERROR_GEN_FAILURE.
    m_pHid->SetWriteMode(mode, ERROR_GEN_FAILURE);

    const Report report = full_report({0, 0x06, 0x02});
    OVERLAPPED overlapped{};
    // Created signaled so the later checks show that WriteFile reset it: a stalled write keeps it
    // unsignaled until release, and a failed one leaves it unsignaled.
    overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    SetLastError(ERROR_SUCCESS);
    const BOOL result = WriteFile(hWrite, report.data(), length, nullptr, &overlapped);
    QCOMPARE(result != FALSE, error == ERROR_SUCCESS);
    if (!result)
        QCOMPARE(GetLastError(), error);
    if (error == ERROR_IO_PENDING) {
        // While stalled, the report is neither completed nor recorded; it is recorded only when
        // ReleasePendingWrites lets the one held write finish.
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, kStallProbeMs), WAIT_TIMEOUT);
        QVERIFY(m_pHid->GetWrittenReports().empty());
        QCOMPARE(m_pHid->ReleasePendingWrites(), std::size_t(1));
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, kWaitMs), WAIT_OBJECT_0);
        DWORD bytes = 0;
        QVERIFY(GetOverlappedResult(hWrite, &overlapped, &bytes, FALSE));
        QCOMPARE(bytes, DWORD(kReportLength));
    } else if (error != ERROR_SUCCESS) {
        // Failed at once: the event stays reset.
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);
    }
    // A stalled write that was then released counts as taken, just like an immediate success.
    QCOMPARE(m_pHid->GetWrittenReports(), bTaken ? std::vector<Report>{report} : std::vector<Report>{});
    CloseHandle(overlapped.hEvent);
}

void tst_HidIo::stalledWriteIsCancellable()
{
    const HANDLE hWrite = Open(GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    m_pHid->SetWriteMode(VirtualHidInterface::WriteMode::Stall);
    const Report report = full_report({0, 1});
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    QVERIFY(!WriteFile(hWrite, report.data(), kReportLength, nullptr, &overlapped));
    QCOMPARE(GetLastError(), ERROR_IO_PENDING);
    QCOMPARE(m_pHid->GetPendingWriteCount(), std::size_t(1));

    // Cancelling ends the stalled write as aborted; it is no longer held, so releasing afterwards
    // finds nothing and nothing is recorded.
    QVERIFY(CancelIo(hWrite));
    // Set to nonzero so the check below shows that the aborted result reports 0 bytes.
    DWORD bytes = 1;
    QVERIFY(!GetOverlappedResult(hWrite, &overlapped, &bytes, TRUE));
    QCOMPARE(GetLastError(), ERROR_OPERATION_ABORTED);
    QCOMPARE(bytes, DWORD(0));
    QCOMPARE(m_pHid->GetPendingWriteCount(), std::size_t(0));
    QCOMPARE(m_pHid->ReleasePendingWrites(), std::size_t(0));
    QVERIFY(m_pHid->GetWrittenReports().empty());

    // Writes that stall after the mode changed back still complete at once.
    m_pHid->SetWriteMode(VirtualHidInterface::WriteMode::CompleteAtOnce);
    // With an event set and no byte pointer, the write completes at once in CompleteAtOnce mode
    // and returns TRUE.
    QVERIFY(WriteFile(hWrite, report.data(), kReportLength, nullptr, &overlapped));
    CloseHandle(overlapped.hEvent);
}

// Unplugging the composite device: pending I/O ends with
// ERROR_DEVICE_NOT_CONNECTED, new I/O fails with it, both interfaces are
// broadcast as removed and, plugged in again, as arrived; the old handles
// stay dead, new ones work.
void tst_HidIo::unplugEndsPendingIo()
{
    // Created before the unplug on this thread. window.received is checked right after Plug with
    // no message loop, so the check relies on the broadcasts being delivered here during Unplug
    // and Plug.
    BroadcastWindow window;
    const HANDLE hRead = Open(GENERIC_READ, FILE_FLAG_OVERLAPPED);
    const HANDLE hWrite = Open(GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    m_pHid->SetWriteMode(VirtualHidInterface::WriteMode::Stall);

    Report readBuffer(kReportLength);
    OVERLAPPED readOverlapped{};
    // Reset first because t_completion is thread-local and earlier tests on this thread may have
    // left counts in it.
    t_completion = Completion{};
    QVERIFY(ReadFileEx(hRead, readBuffer.data(), kReportLength, &readOverlapped, &record_completion));
    const Report report = full_report({0, 1});
    OVERLAPPED writeOverlapped{};
    writeOverlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    QVERIFY(!WriteFile(hWrite, report.data(), kReportLength, nullptr, &writeOverlapped));
    // Waits until the read is registered as pending, so the unplug has a pending read to end.
    QVERIFY(m_pHid->WaitForPendingReads(1, kWaitMs));

    QVERIFY(m_pDevice->Unplug());
    QVERIFY(!m_pHid->IsPresent());
    QVERIFY(!m_pSecond->IsPresent());
    // Never signaled; the alertable wait on it returns WAIT_IO_COMPLETION only because the read's
    // completion routine runs.
    const HANDLE hStop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    QCOMPARE(WaitForSingleObjectEx(hStop, kWaitMs, TRUE), WAIT_IO_COMPLETION);
    QCOMPARE(t_completion.calls, 1);
    QCOMPARE(t_completion.error, ERROR_DEVICE_NOT_CONNECTED);
    DWORD bytes = 1;
    QVERIFY(!GetOverlappedResult(hWrite, &writeOverlapped, &bytes, TRUE));
    QCOMPARE(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // Unplugging ended the stalled write itself, so none is left to release and nothing was
    // recorded.
    QCOMPARE(m_pHid->ReleasePendingWrites(), std::size_t(0));
    QVERIFY(m_pHid->GetWrittenReports().empty());

    QVERIFY(!ReadFileEx(hRead, readBuffer.data(), kReportLength, &readOverlapped, &record_completion));
    QCOMPARE(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    QVERIFY(!WriteFile(hWrite, report.data(), kReportLength, nullptr, &writeOverlapped));
    QCOMPARE(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // No reader takes reports while the device is absent.
    QCOMPARE(m_pHid->InjectInputReport(report), std::size_t(0));

    QVERIFY(m_pDevice->Plug());
    // Removal of both interfaces, in interface order, comes before either arrival.
    const std::vector<std::pair<DWORD, std::string>> expected = {
        {DBT_DEVICEREMOVECOMPLETE, m_pHid->GetDevicePath()},
        {DBT_DEVICEREMOVECOMPLETE, m_pSecond->GetDevicePath()},
        {DBT_DEVICEARRIVAL, m_pHid->GetDevicePath()},
        {DBT_DEVICEARRIVAL, m_pSecond->GetDevicePath()},
    };
    QCOMPARE(window.received, expected);
    // Replugging does not revive handles opened before the unplug; only new opens work.
    QVERIFY(!ReadFileEx(hRead, readBuffer.data(), kReportLength, &readOverlapped, &record_completion));
    QCOMPARE(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    const HANDLE hNew = Open(GENERIC_READ);
    QVERIFY(hNew != INVALID_HANDLE_VALUE);
    QCOMPARE(m_pHid->InjectInputReport(report), std::size_t(1));
    QVERIFY(ReadFile(hNew, readBuffer.data(), kReportLength, &bytes, nullptr));
    // The report is already full length, so the buffer matches it byte for byte.
    QCOMPARE(readBuffer, report);
    CloseHandle(hStop);
    CloseHandle(writeOverlapped.hEvent);
}

void tst_HidIo::exclusiveInterfaceOpensOnlyWithoutAccess()
{
    // With access refused, every open that asks for read or write fails with the given error,
    // while an access-0 open still succeeds.
    m_pHid->SetAccessRefused(ERROR_SHARING_VIOLATION);
    for (const DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD(GENERIC_READ), DWORD(GENERIC_WRITE)}) {
        QCOMPARE(Open(access, FILE_FLAG_OVERLAPPED), INVALID_HANDLE_VALUE);
        QCOMPARE(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    QVERIFY(Open(0) != INVALID_HANDLE_VALUE);
    QCOMPARE(m_pHid->GetOpenHandleCount(), std::size_t(1));

    // An open refusal applies even to access 0, unlike the access refusal.
    m_pHid->SetOpenRefused(ERROR_ACCESS_DENIED);
    QCOMPARE(Open(0), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), ERROR_ACCESS_DENIED);

    // Passing ERROR_SUCCESS lifts each refusal.
    m_pHid->SetOpenRefused(ERROR_SUCCESS);
    m_pHid->SetAccessRefused(ERROR_SUCCESS);
    QVERIFY(Open(GENERIC_READ | GENERIC_WRITE) != INVALID_HANDLE_VALUE);
    // The access-0 handle is closed here and erased from m_handles so that cleanup does not close
    // it a second time; one handle then remains open.
    CloseHandle(m_handles.front());
    m_handles.erase(m_handles.begin());
    QCOMPARE(m_pHid->GetOpenHandleCount(), std::size_t(1));
}

// The handler answers each report with an input report from the writer's
// own thread while another thread reads them, back to back.
void tst_HidIo::handlerRunsOnTheWritersThread()
{
    const HANDLE hRead = Open(GENERIC_READ);
    const HANDLE hWrite = Open(GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    const SystemLibraries libs;
    // Sized to the whole run, so replies are not dropped even if the reader falls behind the
    // writer.
    QVERIFY(libs.HidD_SetNumInputBuffers(hRead, kBackToBackReports));
    std::atomic<bool> bOtherThread{false};
    std::thread::id writerThread;
    // The reply copies the written report, so byte 1 carries the writer's sequence number, and
    // byte 2 is set to 1 to mark it as a reply.
    m_pHid->SetOutputReportHandler([&](const BYTE* pReport, std::size_t length) {
        if (std::this_thread::get_id() != writerThread)
            bOtherThread = true;
        Report reply(pReport, pReport + length);
        reply[2] = 1;
        m_pHid->InjectInputReport(reply);
    });

    std::vector<BYTE> received;
    std::thread reader([&] {
        Report buffer(kReportLength);
        DWORD bytes = 0;
        for (int i = 0; i < kBackToBackReports; ++i) {
            // Stops at a failed read or an unmarked report; received then falls short and the
            // count check fails.
            if (!ReadFile(hRead, buffer.data(), kReportLength, &bytes, nullptr) || buffer[2] != 1)
                break;
            received.push_back(buffer[1]);
        }
    });
    std::thread writer([&] {
        // Set before the first WriteFile on this same thread, so every handler call that runs on
        // the writer's thread compares equal.
        writerThread = std::this_thread::get_id();
        OVERLAPPED overlapped{};
        // One OVERLAPPED without an event is reused for every write. This relies on each write
        // completing at once in the default mode, and the loop stops at the first write that does
        // not.
        for (int i = 0; i < kBackToBackReports; ++i) {
            const Report report = full_report({0, BYTE(i)});
            if (!WriteFile(hWrite, report.data(), kReportLength, nullptr, &overlapped))
                break;
        }
    });
    writer.join();
    reader.join();
    QVERIFY(!bOtherThread);
    QCOMPARE(int(received.size()), kBackToBackReports);
    for (int i = 0; i < kBackToBackReports; ++i)
        QCOMPARE(received[std::size_t(i)], BYTE(i));
    // The handler does not stop the interface from recording each report.
    QCOMPARE(int(m_pHid->GetWrittenReports().size()), kBackToBackReports);
}

void tst_HidIo::handlerReplacementWaitsForRunningCall()
{
    const HANDLE hWrite = Open(GENERIC_WRITE);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // Only the first call blocks: it signals entered, then waits for release while a second thread
    // tries to replace the handler.
    m_pHid->SetOutputReportHandler([&](const BYTE*, std::size_t) {
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
        }
        // Replacing the handler from inside it does not wait for itself.
        m_pHid->SetOutputReportHandler({});
    });
    const Report report = full_report({0, 1});
    std::thread writer([&] { WriteFile(hWrite, report.data(), kReportLength, nullptr, nullptr); });
    QCOMPARE(entered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);

    // Replacing the handler from another thread must wait for the running call, so this future
    // must still time out after the short probe.
    auto replaced = std::async(std::launch::async, [this] { m_pHid->SetOutputReportHandler({}); });
    QCOMPARE(replaced.wait_for(std::chrono::milliseconds(kStallProbeMs)), std::future_status::timeout);
    release.set_value();
    // Once the handler returns, the waiting replacement finishes.
    QCOMPARE(replaced.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    writer.join();

    // No handler any more: the device still takes the report.
    QVERIFY(WriteFile(hWrite, report.data(), kReportLength, nullptr, nullptr));
    // The handler cleared itself on its first call, so the second write runs no handler, yet the
    // device still records both reports.
    QCOMPARE(calls.load(), 1);
    QCOMPARE(m_pHid->GetWrittenReports().size(), std::size_t(2));
}

// The two calls a simulated meter needs: it gets every written report and
// sends its replies, here from inside the write.
void tst_HidIo::simulatedMeterAttaches()
{
    // Wires the meter both ways: each written report goes to WriteOutputReport, and each meter
    // report is injected back as an input report. Because the reply is queued during WriteFile,
    // the following synchronous ReadFile does not block.
    CSimMeter meter;
    m_pHid->SetOutputReportHandler(
        [&meter](const BYTE* pReport, std::size_t length) { meter.WriteOutputReport(pReport, length); });
    meter.SetInputReportHandler(
        [this](const SimReport& report) { m_pHid->InjectInputReport(report.data(), report.size()); });

    const HANDLE hControl = Open(GENERIC_READ | GENERIC_WRITE);
    const Report request = full_report({0, CMD_SYSINFO});
    QVERIFY(WriteFile(hControl, request.data(), kReportLength, nullptr, nullptr));
    Report reply(kReportLength);
    DWORD bytes = 0;
    QVERIFY(ReadFile(hControl, reply.data(), kReportLength, &bytes, nullptr));
    // The reply names the request's command, reports an OK status and carries an identity-sized
    // payload.
    QCOMPARE(reply[SIM_POS_COMMAND], CMD_SYSINFO);
    QCOMPARE(reply[SIM_POS_STATUS], SIM_STATUS_OK);
    QCOMPARE(reply[SIM_POS_LENGTH], BYTE(CSimMeter::IDENTITY_SIZE));

    // Events the meter produces on its own clock reach the reader too.
    meter.Advance(CSimMeter::LEVEL_PERIOD_MS);
    // Advancing the meter's clock by one level period produces an async event report with no
    // request.
    QVERIFY(ReadFile(hControl, reply.data(), kReportLength, &bytes, nullptr));
    QCOMPARE(reply[SIM_POS_COMMAND], SIM_CMD_ASYNC_EVENT);
    // Both handlers are cleared before the meter goes out of scope, so m_pHid keeps no handler
    // that refers to the destroyed meter, and the meter no longer calls into m_pHid.
    meter.SetInputReportHandler({});
    m_pHid->SetOutputReportHandler({});
}

QTEST_GUILESS_MAIN(tst_HidIo)
#include "tst_HidIo.moc"
