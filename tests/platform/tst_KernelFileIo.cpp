// File I/O on device paths through a provider: immediate, pending and
// failed operations, completion routines, cancelling and closing.
#include "platform/DeviceProvider.h"
#include "platform/Kernel.h"

#include <QTest>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using km90::platform::DeviceFile;
using km90::platform::DeviceProvider;
using km90::platform::IoRequest;

namespace {

// Exercises Win32-style file calls (CreateFileA, ReadFile, WriteFile, ReadFileEx,
// GetOverlappedResult, CancelIo, CloseHandle) against a provider registered once for the whole
// test case. Each successful open of kDevicePath makes FakeProvider build a new FakeFile and store
// it in pLastFile, so every test opens its handle first and only then reaches its device through
// pLastFile to set the answer or take requests. Requests left pending pass from the device's start
// call to the test thread under a mutex and condition variable, and the test ends them with
// CompleteOk, CancelIo or CloseHandle. Completion routines write to a per-thread record and a
// shared list of thread ids, so tests can check where and how often they ran.
constexpr const char* kDevicePath = "\\\\?\\fake#device#1";
constexpr const char* kRefusingPath = "\\\\?\\fake#refusing#1";
// Length of every buffer and of the device's report, so a full read reports 8 bytes.
constexpr DWORD kReportLength = 8;
// Fills buffers before a read so that any byte the call did not write stays 0xAA; also used as a
// starting byte count that a result must overwrite.
constexpr BYTE kSentinel = 0xAA;
// Bytes offered by a completion that arrives after the operation has ended; none of them may reach
// the caller's buffer.
constexpr BYTE kLateByte = 0x55;

// How the fake device answers the next read or write. CompleteElsewhere
// and FailElsewhere leave the request pending and have another thread end
// it before the start call returns.
enum class Answer { Pend, CompleteAtOnce, FailAtOnce, CompleteElsewhere, FailElsewhere };

// A device file that keeps pending requests for the test to complete.
class FakeFile : public DeviceFile {
public:
    // Read by each start call; tests set it after opening, because the FakeFile exists only once
    // the open has succeeded.
    Answer answer = Answer::Pend;
    // Error passed to Complete by FailAtOnce and FailElsewhere; the data rows expect the same code
    // back.
    DWORD failure = ERROR_DEVICE_NOT_CONNECTED;
    // The length is given explicitly, so QByteArray takes all eight bytes as they are.
    QByteArray report = QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", int(kReportLength));

    // Reads and writes go through the same Start, so one answer setting governs both kinds of
    // request.
    void StartRead(const std::shared_ptr<IoRequest>& pRequest) override { Start(pRequest); }
    void StartWrite(const std::shared_ptr<IoRequest>& pRequest) override { Start(pRequest); }

    // Only records the request; it neither completes it nor removes it from m_pending, so tests
    // check the cancel through WasCancelled.
    void Cancel(const std::shared_ptr<IoRequest>& pRequest) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled.push_back(pRequest);
    }

    // Only sets the flag that IsClosed reports; pending requests are not touched here.
    void Close() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bClosed = true;
    }

    // Waits (bounded) for the next request that was left pending.
    std::shared_ptr<IoRequest> TakePending()
    {
        // Requests come out in the order they were started, and a timeout yields nullptr, which
        // callers check with QVERIFY instead of hanging.
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate also catches a request pushed before the wait began, and it guards against
        // spurious wakeups.
        if (!m_started.wait_for(lock, std::chrono::seconds(5), [this] { return !m_pending.empty(); }))
            return nullptr;
        auto pRequest = m_pending.front();
        m_pending.erase(m_pending.begin());
        return pRequest;
    }

    // Compares shared_ptr identity, so only the very same request object counts as cancelled.
    bool WasCancelled(const std::shared_ptr<IoRequest>& pRequest)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_cancelled.begin(), m_cancelled.end(), pRequest) != m_cancelled.end();
    }

    bool IsClosed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bClosed;
    }

    // Completes as the device would: a read delivers the report.
    static bool CompleteOk(const std::shared_ptr<IoRequest>& pRequest, const QByteArray& report)
    {
        if (pRequest->GetType() == IoRequest::Type::Read)
            return pRequest->Complete(ERROR_SUCCESS, report.constData(), DWORD(report.size()));
        return pRequest->Complete(ERROR_SUCCESS, nullptr, pRequest->GetLength());
    }

private:
    // Only Pend stores the request for TakePending; each other answer ends it inside this call, so
    // it never reaches m_pending.
    void Start(const std::shared_ptr<IoRequest>& pRequest)
    {
        switch (answer) {
        // Completes before the I/O call that started the request has returned.
        case Answer::CompleteAtOnce:
            CompleteOk(pRequest, report);
            return;
        case Answer::FailAtOnce:
            pRequest->Complete(failure, nullptr, 0);
            return;
        // join makes the other thread finish the completion before Start returns, which is also
        // what keeps the by-reference capture of pRequest valid.
        case Answer::CompleteElsewhere:
            std::thread([&] { CompleteOk(pRequest, report); }).join();
            return;
        case Answer::FailElsewhere:
            std::thread([&] { pRequest->Complete(failure, nullptr, 0); }).join();
            return;
        case Answer::Pend:
            break;
        }
        // Locking only after the switch keeps the immediate answers free of m_mutex; notify_all
        // wakes a TakePending that is already waiting.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back(pRequest);
        m_started.notify_all();
    }

    // Guards m_pending, m_cancelled and m_bClosed; answer, failure and report are left unguarded
    // and are set by the test thread before any I/O starts.
    std::mutex m_mutex;
    std::condition_variable m_started;
    std::vector<std::shared_ptr<IoRequest>> m_pending;
    std::vector<std::shared_ptr<IoRequest>> m_cancelled;
    bool m_bClosed = false;
};

// Knows exactly two paths; anything else is reported as not found.
class FakeProvider : public DeviceProvider {
public:
    std::shared_ptr<FakeFile> pLastFile;

    // Ignores the access and flag arguments. Each success replaces pLastFile, so a test must read
    // pLastFile right after its own open.
    DWORD Open(const char* pPath, DWORD, DWORD, std::shared_ptr<DeviceFile>& pFile) override
    {
        if (std::strcmp(pPath, kRefusingPath) == 0)
            return ERROR_ACCESS_DENIED;
        if (std::strcmp(pPath, kDevicePath) != 0)
            return ERROR_FILE_NOT_FOUND;
        pLastFile = std::make_shared<FakeFile>();
        pFile = pLastFile;
        return ERROR_SUCCESS;
    }
};

// What the completion routine saw, for the thread that owns the record.
struct RoutineCall {
    int calls = 0;
    DWORD error = 0;
    DWORD bytes = 0;
    std::thread::id thread;
};
// thread_local, so each thread sees only the routines it ran itself; other threads copy it out
// before they finish.
thread_local RoutineCall t_routineCall;
std::mutex g_routineThreadsMutex;
// Shared by all threads, so its size counts every routine run during a test, wherever it happened.
std::vector<std::thread::id> g_routineThreads;

// Fills the calling thread's record first, then appends the thread id under the lock, because
// other threads may run routines at the same time.
void CALLBACK record_completion(DWORD dwErrorCode, DWORD dwBytes, LPOVERLAPPED)
{
    ++t_routineCall.calls;
    t_routineCall.error = dwErrorCode;
    t_routineCall.bytes = dwBytes;
    t_routineCall.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(g_routineThreadsMutex);
    g_routineThreads.push_back(std::this_thread::get_id());
}

// For signal_and_wait_for_answer: the event it sets, and the answer of
// the thread that the event wakes.
struct PingContext {
    HANDLE hPing = nullptr;
    std::future<void> answered;
    bool bAnswered = false;
};
PingContext g_ping;

// Sets the event and then stays inside the routine for up to 5 s until the waiter's future is
// ready. If waking the waiter were held back until the routine returned, this wait would time out
// and bAnswered would stay false.
void CALLBACK signal_and_wait_for_answer(DWORD, DWORD, LPOVERLAPPED)
{
    SetEvent(g_ping.hPing);
    g_ping.bAnswered = g_ping.answered.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// Columns of the data-driven tests: which call is issued and how a pending operation is ended.
enum class Op { Read, Write };
enum class Ending { CancelIo, CloseHandle };

} // namespace

// Needed so QTest::addColumn and QFETCH accept these enum types.
Q_DECLARE_METATYPE(Answer)
Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(Ending)

class tst_KernelFileIo : public QObject {
    Q_OBJECT

private slots:
    // Registers the provider once for every test; init resets the per-test routine records.
    void initTestCase();
    void cleanupTestCase();
    void init();

    void createFileFailures_data();
    void createFileFailures();
    void accessRights_data();
    void accessRights();
    void overlappedWriteResults_data();
    void overlappedWriteResults();
    void readFileExFailingAtOnceQueuesNothing();
    void completedElsewhereDuringStart_data();
    void completedElsewhereDuringStart();
    void pendingReadDelivers_data();
    void pendingReadDelivers();
    void synchronousReadWaitsForCompletion();
    void endingPendingOperation_data();
    void endingPendingOperation();
    void cancelIoLeavesOtherThreadsOperations();
    void completionRoutineRunsOnlyInIssuersAlertableWait();
    void completionRoutineWakesOthersWhileItRuns();
    void closeHandleEndsPendingReadFileEx();

private:
    // Defaults give an overlapped handle with read and write access; flags 0 gives a synchronous
    // handle.
    HANDLE OpenDevice(DWORD flags = FILE_FLAG_OVERLAPPED, DWORD access = GENERIC_READ | GENERIC_WRITE);

    // Created with the test object; cleanupTestCase unregisters it by the same raw pointer.
    std::shared_ptr<FakeProvider> m_pProvider = std::make_shared<FakeProvider>();
};

void tst_KernelFileIo::initTestCase()
{
    QVERIFY(km90::platform::RegisterDeviceProvider(m_pProvider));
}

void tst_KernelFileIo::cleanupTestCase()
{
    QVERIFY(km90::platform::UnregisterDeviceProvider(m_pProvider.get()));
}

void tst_KernelFileIo::init()
{
    // Resets only the main thread's record; worker threads start with a fresh zeroed record of
    // their own.
    t_routineCall = RoutineCall{};
    std::lock_guard<std::mutex> lock(g_routineThreadsMutex);
    // Cleared so size checks count only the runs of the current test.
    g_routineThreads.clear();
}

HANDLE tst_KernelFileIo::OpenDevice(DWORD flags, DWORD access)
{
    // Always OPEN_EXISTING on kDevicePath, so each call goes through FakeProvider::Open and
    // replaces pLastFile.
    return CreateFileA(kDevicePath, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

void tst_KernelFileIo::createFileFailures_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<DWORD>("disposition");
    QTest::addColumn<DWORD>("expectedError");

    QTest::newRow("no provider knows the path") << QByteArray("\\\\?\\other#1") << OPEN_EXISTING
                                                << ERROR_FILE_NOT_FOUND;
    QTest::newRow("provider refuses") << QByteArray(kRefusingPath) << OPEN_EXISTING << ERROR_ACCESS_DENIED;
    // A known path with a disposition other than OPEN_EXISTING still fails, with
    // ERROR_INVALID_PARAMETER instead of an error from the provider.
    QTest::newRow("creating, not opening") << QByteArray(kDevicePath) << DWORD(2) << ERROR_INVALID_PARAMETER;
}

void tst_KernelFileIo::createFileFailures()
{
    QFETCH(QByteArray, path);
    QFETCH(DWORD, disposition);
    QFETCH(DWORD, expectedError);

    // A failed open is expected to return INVALID_HANDLE_VALUE, not a null handle, with the error
    // left in GetLastError.
    const HANDLE hFile = CreateFileA(path.constData(), GENERIC_READ, FILE_SHARE_READ, nullptr, disposition, 0, nullptr);
    QCOMPARE(hFile, INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), expectedError);
}

void tst_KernelFileIo::accessRights_data()
{
    QTest::addColumn<DWORD>("access");
    QTest::addColumn<Op>("op");
    QTest::addColumn<bool>("allowed");

    QTest::newRow("read on read-only") << GENERIC_READ << Op::Read << true;
    QTest::newRow("write on read-only") << GENERIC_READ << Op::Write << false;
    QTest::newRow("read on write-only") << GENERIC_WRITE << Op::Read << false;
    // The cast is needed because the column is typed DWORD and a plain 0 is an int.
    QTest::newRow("write on no-access") << DWORD(0) << Op::Write << false;
}

// A handle opened without access rights (the control handle's fallback)
// can neither read nor write.
void tst_KernelFileIo::accessRights()
{
    QFETCH(DWORD, access);
    QFETCH(Op, op);
    QFETCH(bool, allowed);

    // A synchronous handle with only the row's access rights.
    const HANDLE hFile = OpenDevice(0, access);
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    // With CompleteAtOnce an allowed call returns at once instead of waiting for a request that
    // the test never takes.
    m_pProvider->pLastFile->answer = Answer::CompleteAtOnce;
    std::array<BYTE, kReportLength> buffer{};
    DWORD bytes = 0;
    const BOOL ok = op == Op::Read ? ReadFile(hFile, buffer.data(), kReportLength, &bytes, nullptr)
                                   : WriteFile(hFile, buffer.data(), kReportLength, &bytes, nullptr);
    // Compares the BOOL as a bool, since a success may be any non-zero value.
    QCOMPARE(ok != FALSE, allowed);
    if (!allowed)
        QCOMPARE(GetLastError(), ERROR_ACCESS_DENIED);
    QVERIFY(CloseHandle(hFile));
}

void tst_KernelFileIo::overlappedWriteResults_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<BOOL>("expectedResult");
    QTest::addColumn<DWORD>("expectedError");
    QTest::addColumn<bool>("eventSignalled");

    QTest::newRow("done at once") << Answer::CompleteAtOnce << TRUE << ERROR_SUCCESS << true;
    QTest::newRow("pending") << Answer::Pend << FALSE << ERROR_IO_PENDING << false;
    QTest::newRow("failed at once") << Answer::FailAtOnce << FALSE << ERROR_DEVICE_NOT_CONNECTED << false;
}

// The three answers of an overlapped WriteFile, and what they do to the
// record's event (which the call resets first).
void tst_KernelFileIo::overlappedWriteResults()
{
    QFETCH(Answer, answer);
    QFETCH(BOOL, expectedResult);
    QFETCH(DWORD, expectedError);
    QFETCH(bool, eventSignalled);

    const HANDLE hFile = OpenDevice();
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    FakeFile& device = *m_pProvider->pLastFile;
    device.answer = answer;
    OVERLAPPED overlapped{};
    // Manual-reset and created signalled, so a row that expects the event unsignalled proves the
    // write call reset it.
    overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    // Only the first five bytes are given; the other three are zero.
    const std::array<BYTE, kReportLength> report{0, 6, 1, 1, 42};

    // Clears the last error so that the success row's ERROR_SUCCESS cannot be left over from an
    // earlier call.
    SetLastError(ERROR_SUCCESS);
    QCOMPARE(WriteFile(hFile, report.data(), kReportLength, nullptr, &overlapped), expectedResult);
    QCOMPARE(GetLastError(), expectedError);
    // Only a write that completed at once sets the event before returning; pending and failed
    // writes leave it reset.
    QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0, eventSignalled);

    DWORD bytes = 0;
    if (answer == Answer::Pend) {
        // The device must see exactly the caller's 8 bytes while the write is still pending.
        const auto pRequest = device.TakePending();
        QVERIFY(pRequest);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(pRequest->GetData()), int(pRequest->GetLength())),
                 QByteArray(reinterpret_cast<const char*>(report.data()), int(kReportLength)));
        // Not waiting on an unfinished operation gives FALSE with ERROR_IO_INCOMPLETE.
        QCOMPARE(GetOverlappedResult(hFile, &overlapped, &bytes, FALSE), FALSE);
        QCOMPARE(GetLastError(), ERROR_IO_INCOMPLETE);
        // An empty report is enough for a write; CompleteOk reports the request's 8 bytes.
        QVERIFY(FakeFile::CompleteOk(pRequest, {}));
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 1000), WAIT_OBJECT_0);
    }
    const bool bSucceeds = answer != Answer::FailAtOnce;
    // Waits for the result: done-at-once and pending rows end with 8 bytes, the failed row with
    // FALSE and 0 bytes.
    QCOMPARE(GetOverlappedResult(hFile, &overlapped, &bytes, TRUE) != FALSE, bSucceeds);
    QCOMPARE(bytes, bSucceeds ? kReportLength : 0);
    QVERIFY(CloseHandle(overlapped.hEvent));
    QVERIFY(CloseHandle(hFile));
}

void tst_KernelFileIo::readFileExFailingAtOnceQueuesNothing()
{
    const HANDLE hFile = OpenDevice();
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    m_pProvider->pLastFile->answer = Answer::FailAtOnce;
    // Auto-reset and never set; it only gives the alertable wait something to wait on.
    const HANDLE hIdle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::array<BYTE, kReportLength> buffer{};
    OVERLAPPED overlapped{};

    QCOMPARE(ReadFileEx(hFile, buffer.data(), kReportLength, &overlapped, record_completion), FALSE);
    QCOMPARE(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // A 50 ms alertable wait times out instead of returning WAIT_IO_COMPLETION, so the failed call
    // queued no routine.
    QCOMPARE(WaitForSingleObjectEx(hIdle, 50, TRUE), WAIT_TIMEOUT);
    QCOMPARE(t_routineCall.calls, 0);
    QVERIFY(CloseHandle(hIdle));
    QVERIFY(CloseHandle(hFile));
}

void tst_KernelFileIo::completedElsewhereDuringStart_data()
{
    QTest::addColumn<bool>("ex");
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<DWORD>("expectedError");

    QTest::newRow("ReadFileEx, error") << true << Answer::FailElsewhere << ERROR_DEVICE_NOT_CONNECTED;
    QTest::newRow("ReadFileEx, report") << true << Answer::CompleteElsewhere << ERROR_SUCCESS;
    QTest::newRow("ReadFile, error") << false << Answer::FailElsewhere << ERROR_DEVICE_NOT_CONNECTED;
    QTest::newRow("ReadFile, report") << false << Answer::CompleteElsewhere << ERROR_SUCCESS;
}

// A read that the device has taken is pending, even when another thread
// ends it before the device's start call has returned: the call reports it
// pending, and its completion comes as any other, an error too.
void tst_KernelFileIo::completedElsewhereDuringStart()
{
    QFETCH(bool, ex);
    QFETCH(Answer, answer);
    QFETCH(DWORD, expectedError);

    const HANDLE hFile = OpenDevice();
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    m_pProvider->pLastFile->answer = answer;
    // Success rows expect the whole report of 8 bytes; error rows expect 0.
    const DWORD expectedBytes = expectedError == ERROR_SUCCESS ? kReportLength : 0;
    std::array<BYTE, kReportLength> buffer{};
    OVERLAPPED overlapped{};

    if (ex) {
        const HANDLE hIdle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        QCOMPARE(ReadFileEx(hFile, buffer.data(), kReportLength, &overlapped, record_completion), TRUE);
        // The routine runs inside this alertable wait, which therefore returns WAIT_IO_COMPLETION
        // instead of waiting the full 5 s.
        QCOMPARE(WaitForSingleObjectEx(hIdle, 5000, TRUE), WAIT_IO_COMPLETION);
        QCOMPARE(t_routineCall.calls, 1);
        QCOMPARE(t_routineCall.error, expectedError);
        QCOMPARE(t_routineCall.bytes, expectedBytes);
        QVERIFY(CloseHandle(hIdle));
    } else {
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // Reports pending even though the device has already ended the request, and the event is
        // already set on return.
        QCOMPARE(ReadFile(hFile, buffer.data(), kReportLength, nullptr, &overlapped), FALSE);
        QCOMPARE(GetLastError(), ERROR_IO_PENDING);
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        QVERIFY(CloseHandle(overlapped.hEvent));
    }
    // Preset to 0xAA, so a match proves GetOverlappedResult wrote the count, 0 included.
    DWORD bytes = kSentinel;
    // Not waiting is enough, because the operation ended before the read call returned.
    QCOMPARE(GetOverlappedResult(hFile, &overlapped, &bytes, FALSE) != FALSE, expectedError == ERROR_SUCCESS);
    if (expectedError != ERROR_SUCCESS)
        QCOMPARE(GetLastError(), expectedError);
    QCOMPARE(bytes, expectedBytes);
    QVERIFY(CloseHandle(hFile));
}

void tst_KernelFileIo::pendingReadDelivers_data()
{
    QTest::addColumn<bool>("withEvent");

    QTest::newRow("record with event") << true;
    QTest::newRow("record without event") << false;
}

// A read completed later from another thread fills the caller's buffer
// and record; GetOverlappedResult finds it by the record alone.
void tst_KernelFileIo::pendingReadDelivers()
{
    QFETCH(bool, withEvent);

    const HANDLE hFile = OpenDevice();
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    FakeFile& device = *m_pProvider->pLastFile;
    OVERLAPPED overlapped{};
    if (withEvent)
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::array<BYTE, kReportLength> buffer{};
    buffer.fill(kSentinel);

    QCOMPARE(ReadFile(hFile, buffer.data(), kReportLength, nullptr, &overlapped), FALSE);
    QCOMPARE(GetLastError(), ERROR_IO_PENDING);
    // While pending, the record's Internal field holds STATUS_PENDING.
    QCOMPARE(overlapped.Internal, ULONG_PTR(STATUS_PENDING));
    const auto pRequest = device.TakePending();
    QVERIFY(pRequest);
    QCOMPARE(pRequest->GetLength(), kReportLength);

    // The 20 ms delay lets GetOverlappedResult most likely be blocked already when the completion
    // arrives.
    std::thread device_thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        FakeFile::CompleteOk(pRequest, device.report);
    });
    DWORD bytes = 0;
    // In the row without an event the wait has to work from the record alone.
    const BOOL ok = GetOverlappedResult(hFile, &overlapped, &bytes, TRUE);
    device_thread.join();

    QVERIFY(ok);
    QCOMPARE(bytes, kReportLength);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), int(kReportLength)), device.report);
    if (withEvent) {
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        QVERIFY(CloseHandle(overlapped.hEvent));
    }
    QVERIFY(CloseHandle(hFile));
}

void tst_KernelFileIo::synchronousReadWaitsForCompletion()
{
    // Synchronous handle; the device thread starts first because ReadFile blocks until the request
    // completes.
    const HANDLE hFile = OpenDevice(0);
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    FakeFile& device = *m_pProvider->pLastFile;
    std::thread device_thread([&] {
        if (const auto pRequest = device.TakePending())
            FakeFile::CompleteOk(pRequest, device.report);
    });
    std::array<BYTE, kReportLength> buffer{};
    DWORD bytes = 0;
    const BOOL ok = ReadFile(hFile, buffer.data(), kReportLength, &bytes, nullptr);
    device_thread.join();

    QVERIFY(ok);
    QCOMPARE(bytes, kReportLength);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), int(kReportLength)), device.report);
    QVERIFY(CloseHandle(hFile));
}

void tst_KernelFileIo::endingPendingOperation_data()
{
    QTest::addColumn<Op>("op");
    QTest::addColumn<Ending>("ending");

    QTest::newRow("read, CancelIo") << Op::Read << Ending::CancelIo;
    QTest::newRow("write, CancelIo") << Op::Write << Ending::CancelIo;
    QTest::newRow("read, CloseHandle") << Op::Read << Ending::CloseHandle;
    QTest::newRow("write, CloseHandle") << Op::Write << Ending::CloseHandle;
}

// A cancelled or closed operation completes with ERROR_OPERATION_ABORTED,
// the provider is told, and the device's late completion writes nothing
// into the caller's buffer or record.
void tst_KernelFileIo::endingPendingOperation()
{
    QFETCH(Op, op);
    QFETCH(Ending, ending);

    const HANDLE hFile = OpenDevice();
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    // Holds its own reference, so the device outlives CloseHandle in the close rows.
    const std::shared_ptr<FakeFile> pDevice = m_pProvider->pLastFile;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::array<BYTE, kReportLength> buffer{};
    buffer.fill(kSentinel);

    const BOOL issued = op == Op::Read ? ReadFile(hFile, buffer.data(), kReportLength, nullptr, &overlapped)
                                       : WriteFile(hFile, buffer.data(), kReportLength, nullptr, &overlapped);
    QCOMPARE(issued, FALSE);
    QCOMPARE(GetLastError(), ERROR_IO_PENDING);
    const auto pRequest = pDevice->TakePending();
    QVERIFY(pRequest);

    QVERIFY(ending == Ending::CancelIo ? CancelIo(hFile) : CloseHandle(hFile));
    // Preset to 1, so 0 afterwards proves the abort wrote the count.
    DWORD bytes = 1;
    // In the CloseHandle rows the handle is already closed, yet the result still comes from the
    // record: FALSE with ERROR_OPERATION_ABORTED.
    QCOMPARE(GetOverlappedResult(hFile, &overlapped, &bytes, TRUE), FALSE);
    QCOMPARE(GetLastError(), ERROR_OPERATION_ABORTED);
    QCOMPARE(bytes, DWORD(0));
    QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    QVERIFY(pDevice->WasCancelled(pRequest));
    // Close reaches the device only when the handle itself was closed; CancelIo alone leaves it
    // open.
    QCOMPARE(pDevice->IsClosed(), ending == Ending::CloseHandle);

    QVERIFY(!pRequest->IsPending());
    const QByteArray late = QByteArray(qsizetype(kReportLength), char(kLateByte));
    // The ended request refuses a late completion, and the loop below shows its 0x55 bytes never
    // reached the buffer.
    QCOMPARE(pRequest->Complete(ERROR_SUCCESS, late.constData(), kReportLength), false);
    for (BYTE b : buffer)
        QCOMPARE(b, kSentinel);
    // After the abort, Internal holds the Win32 code ERROR_OPERATION_ABORTED and InternalHigh
    // holds 0 bytes.
    QCOMPARE(overlapped.Internal, ULONG_PTR(ERROR_OPERATION_ABORTED));
    QCOMPARE(overlapped.InternalHigh, ULONG_PTR(0));

    QVERIFY(CloseHandle(overlapped.hEvent));
    // Only the CancelIo rows still have an open handle to close.
    if (ending == Ending::CancelIo)
        QVERIFY(CloseHandle(hFile));
}

void tst_KernelFileIo::cancelIoLeavesOtherThreadsOperations()
{
    const HANDLE hFile = OpenDevice();
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    FakeFile& device = *m_pProvider->pLastFile;
    OVERLAPPED overlapped{};
    std::array<BYTE, kReportLength> buffer{};
    QCOMPARE(ReadFile(hFile, buffer.data(), kReportLength, nullptr, &overlapped), FALSE);
    const auto pRequest = device.TakePending();
    QVERIFY(pRequest);

    BOOL otherThreadsCancel = FALSE;
    // CancelIo from another thread succeeds but must leave this thread's request alone.
    std::thread other([&] { otherThreadsCancel = CancelIo(hFile); });
    other.join();
    QVERIFY(otherThreadsCancel);
    DWORD bytes = 0;
    QCOMPARE(GetOverlappedResult(hFile, &overlapped, &bytes, FALSE), FALSE);
    QCOMPARE(GetLastError(), ERROR_IO_INCOMPLETE);
    QVERIFY(pRequest->IsPending());

    // The issuing thread's own CancelIo ends the request.
    QVERIFY(CancelIo(hFile));
    QVERIFY(!pRequest->IsPending());
    QVERIFY(CloseHandle(hFile));
}

// The completion of a ReadFileEx is delivered only to the thread that
// issued it, and only in an alertable wait: neither another thread's
// alertable wait nor the issuer's plain wait or Sleep runs the routine.
void tst_KernelFileIo::completionRoutineRunsOnlyInIssuersAlertableWait()
{
    const HANDLE hFile = OpenDevice();
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    FakeFile& device = *m_pProvider->pLastFile;
    std::promise<void> completed;

    // Copied out of the issuer's thread_local record, because the main thread cannot read that
    // record directly.
    RoutineCall seenByIssuer;
    DWORD plainWait = 0, alertableWait = 0, laterWait = 0;
    int callsBeforeAlertable = -1;
    std::thread::id issuerId;
    std::array<BYTE, kReportLength> buffer{};
    std::thread issuer([&] {
        issuerId = std::this_thread::get_id();
        const HANDLE hStop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        OVERLAPPED overlapped{};
        // If the read is not issued, the issuer returns early; TakePending then times out, and
        // bCompleted fails the test.
        if (!ReadFileEx(hFile, buffer.data(), kReportLength, &overlapped, record_completion))
            return;
        // Waits until the main thread has completed the request and finished its own alertable
        // wait, so the routine is already queued before the plain wait starts.
        completed.get_future().wait();
        // A non-alertable wait and a Sleep must both pass without running the queued routine.
        plainWait = WaitForSingleObject(hStop, 30);
        Sleep(10);
        callsBeforeAlertable = t_routineCall.calls;
        // Only this alertable wait runs the routine, and it returns WAIT_IO_COMPLETION instead of
        // waiting 5 s.
        alertableWait = WaitForSingleObjectEx(hStop, 5000, TRUE);
        // A second alertable wait finds nothing queued, so the routine was delivered only once.
        laterWait = WaitForSingleObjectEx(hStop, 0, TRUE);
        seenByIssuer = t_routineCall;
        CloseHandle(hStop);
    });

    // No early return while the issuer runs.
    const auto pRequest = device.TakePending();
    const bool bCompleted = pRequest && FakeFile::CompleteOk(pRequest, device.report);
    const HANDLE hIdle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // An alertable wait on the main thread, after the completion, must not run the issuer's
    // routine.
    const DWORD mainAlertable = WaitForSingleObjectEx(hIdle, 30, TRUE);
    completed.set_value();
    issuer.join();

    QVERIFY(bCompleted);
    QCOMPARE(mainAlertable, WAIT_TIMEOUT);
    QCOMPARE(plainWait, WAIT_TIMEOUT);
    QCOMPARE(callsBeforeAlertable, 0);
    QCOMPARE(alertableWait, WAIT_IO_COMPLETION);
    QCOMPARE(laterWait, WAIT_TIMEOUT);
    QCOMPARE(seenByIssuer.calls, 1);
    QCOMPARE(seenByIssuer.error, ERROR_SUCCESS);
    QCOMPARE(seenByIssuer.bytes, kReportLength);
    QVERIFY(seenByIssuer.thread == issuerId);
    {
        std::lock_guard<std::mutex> lock(g_routineThreadsMutex);
        // One entry means one run over all threads.
        QCOMPARE(g_routineThreads.size(), size_t(1));
    }
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), int(kReportLength)), device.report);
    QVERIFY(CloseHandle(hIdle));
    QVERIFY(CloseHandle(hFile));
}

// The routine runs inside the issuer's wait, but a thread it wakes does not
// wait for that wait to end: the waiter on the event the routine sets
// answers while the routine still runs.
void tst_KernelFileIo::completionRoutineWakesOthersWhileItRuns()
{
    const HANDLE hFile = OpenDevice();
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    FakeFile& device = *m_pProvider->pLastFile;
    // Auto-reset; only the routine sets it.
    g_ping.hPing = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    QVERIFY(g_ping.hPing);
    std::promise<void> answer;
    // Stored in the global context, because the routine's only way to reach it is through g_ping.
    g_ping.answered = answer.get_future();
    g_ping.bAnswered = false;

    DWORD pingWait = 0;
    std::thread waiter([&] {
        pingWait = WaitForSingleObject(g_ping.hPing, 10000);
        answer.set_value();
    });
    DWORD issuerWait = 0;
    std::array<BYTE, kReportLength> buffer{};
    std::thread issuer([&] {
        const HANDLE hStop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        OVERLAPPED overlapped{};
        if (ReadFileEx(hFile, buffer.data(), kReportLength, &overlapped, signal_and_wait_for_answer))
            issuerWait = WaitForSingleObjectEx(hStop, 10000, TRUE);
        CloseHandle(hStop);
    });

    const auto pRequest = device.TakePending();
    const bool bCompleted = pRequest && FakeFile::CompleteOk(pRequest, device.report);
    issuer.join();
    waiter.join();

    QVERIFY(bCompleted);
    QCOMPARE(issuerWait, WAIT_IO_COMPLETION);
    QCOMPARE(pingWait, WAIT_OBJECT_0);
    // True only if the waiter ran and answered while the routine was still inside the issuer's
    // wait.
    QVERIFY(g_ping.bAnswered);
    QVERIFY(CloseHandle(g_ping.hPing));
    QVERIFY(CloseHandle(hFile));
}

// The read loop's case: another thread closes the handle while the reader
// sleeps alertably; the pending read ends with an error, the reader wakes
// through its completion routine, and a new read on the handle fails.
void tst_KernelFileIo::closeHandleEndsPendingReadFileEx()
{
    const HANDLE hFile = OpenDevice();
    QVERIFY(hFile != INVALID_HANDLE_VALUE);
    const std::shared_ptr<FakeFile> pDevice = m_pProvider->pLastFile;
    std::array<BYTE, kReportLength> buffer{};
    buffer.fill(kSentinel);

    RoutineCall seenByReader;
    DWORD waitResult = 0, resultError = 0, reissueError = 0;
    BOOL result = TRUE, reissued = TRUE;
    std::promise<bool> issued;
    std::thread reader([&] {
        const HANDLE hStop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        OVERLAPPED overlapped{};
        const bool bIssued = ReadFileEx(hFile, buffer.data(), kReportLength, &overlapped, record_completion);
        // Tells the main thread whether the read started, so it does not go on to close the handle
        // as if it had.
        issued.set_value(bIssued);
        if (!bIssued)
            return;
        // Woken by the routine, which runs with ERROR_OPERATION_ABORTED from the other thread's
        // close.
        waitResult = WaitForSingleObjectEx(hStop, 5000, TRUE);
        DWORD bytes = 0;
        // Called on the closed handle; the result is still read from the record and reports the
        // abort.
        result = GetOverlappedResult(hFile, &overlapped, &bytes, TRUE);
        resultError = GetLastError();
        // Issuing again on the closed handle fails with ERROR_INVALID_HANDLE.
        reissued = ReadFileEx(hFile, buffer.data(), kReportLength, &overlapped, record_completion);
        reissueError = GetLastError();
        seenByReader = t_routineCall;
        CloseHandle(hStop);
    });
    // No early return while the reader runs.
    const bool bIssued = issued.get_future().get();
    const auto pRequest = pDevice->TakePending();
    // Closed from the main thread while the reader is in its alertable wait or about to enter it.
    const BOOL closed = CloseHandle(hFile);
    reader.join();

    QVERIFY(bIssued);
    QVERIFY(pRequest);
    QVERIFY(closed);
    QCOMPARE(waitResult, WAIT_IO_COMPLETION);
    QCOMPARE(seenByReader.calls, 1);
    QCOMPARE(seenByReader.error, ERROR_OPERATION_ABORTED);
    QCOMPARE(result, FALSE);
    QCOMPARE(resultError, ERROR_OPERATION_ABORTED);
    QCOMPARE(reissued, FALSE);
    QCOMPARE(reissueError, ERROR_INVALID_HANDLE);
    QVERIFY(pDevice->IsClosed());
    // The aborted request refuses the device's late report, and the buffer keeps its sentinel
    // bytes.
    QCOMPARE(pRequest->Complete(ERROR_SUCCESS, pDevice->report.constData(), kReportLength), false);
    for (BYTE b : buffer)
        QCOMPARE(b, kSentinel);
}

// Runs the tests without creating a Qt application object.
QTEST_APPLESS_MAIN(tst_KernelFileIo)
#include "tst_KernelFileIo.moc"
