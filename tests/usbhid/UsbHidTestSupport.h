// Shared by the usbhid tests: a meter-like virtual device, a report
// handler that records what it is handed, a scoped use of the system
// libraries, a device-change window that hands its broadcasts to a
// manager, and a child process with pipes on its stdin and stdout.
#pragma once

#include "CUsbHidManager.h"
#include "CUsbHidPipeDataHandler.h"
#include "CUsbHidReport.h"
#include "UsbHidLibraries.h"

#include "platform/DeviceChangeWindow.h"
#include "platform/VirtualDevices.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace usbhidtest {

using km90::platform::VirtualDeviceTree;
using km90::platform::VirtualHidInterface;
using km90::platform::VirtualHidInterfaceInfo;
using km90::platform::VirtualUsbDevice;
using km90::platform::VirtualUsbDeviceInfo;

constexpr quint16 MeterVendorId = 0x7A3C;
constexpr quint16 MeterProductId = 0x0011;
constexpr quint16 MeterReportBytes = 65;
// Long enough never to run out on a loaded machine, short enough for a
// failing test to end.
constexpr int PatienceMs = 5000;

inline VirtualUsbDeviceInfo MeterInfo()
{
    VirtualUsbDeviceInfo Info;
    Info.vendorId = MeterVendorId;
    Info.productId = MeterProductId;
    Info.versionNumber = 0x0102;
    Info.manufacturer = u"Acme Audio";
    Info.product = u"KM-90";
    Info.serialNumber = u"0042";
    Info.indexedStrings[2] = u"KM-90";
    Info.indexedStrings[5] = u"Limiter";
    return Info;
}

// The device record that listing would give for the interface.
inline SP_DEVINFO_DATA DevInfoOf(const VirtualHidInterface &Interface)
{
    SP_DEVINFO_DATA DevInfo = {};
    DevInfo.cbSize = sizeof(SP_DEVINFO_DATA);
    DevInfo.ClassGuid = GUID_DEVCLASS_HIDCLASS;
    DevInfo.DevInst = Interface.GetDevInst();
    return DevInfo;
}

// An input report of Length bytes: report id 0, then First, First + 1, ...
inline std::vector<BYTE> NumberedReport(quint16 Length, BYTE First)
{
    std::vector<BYTE> Report(Length);
    for (quint16 i = 1; i < Length; ++i)
        Report[i] = BYTE(First + i - 1);
    return Report;
}

inline QByteArray Bytes(const std::vector<BYTE> &Report)
{
    return QByteArray(reinterpret_cast<const char *>(Report.data()), int(Report.size()));
}

// Holds one use of the system libraries for a test that calls them itself.
class CLibraryUse
{
public:
    CLibraryUse() : m_bTaken(LoadHidLibraries()) {}
    ~CLibraryUse()
    {
        if (m_bTaken)
            UnloadHidLibraries();
    }
    bool IsTaken() const { return m_bTaken; }

private:
    const bool m_bTaken;
};

// Records every report it is handed, with the report object it came in.
class CRecordingHandler : public CUsbHidPipeDataHandler
{
public:
    bool HandleData(CUsbHidReport *pReport) override
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_Reports.append(QByteArray(reinterpret_cast<const char *>(pReport->GetData()), pReport->GetLength()));
        m_Objects.append(pReport);
        m_Changed.notify_all();
        return true;
    }

    bool WaitForReports(int Count, int TimeoutMs = PatienceMs)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        return m_Changed.wait_for(Lock, std::chrono::milliseconds(TimeoutMs),
                                  [&] { return m_Reports.size() >= Count; });
    }

    QList<QByteArray> Reports() const
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_Reports;
    }

    QList<const void *> Objects() const
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_Objects;
    }

    int Count() const
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return int(m_Reports.size());
    }

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    QList<QByteArray> m_Reports;
    QList<const void *> m_Objects;
};

// Keeps the read thread in its first HandleData until Open: a reader that
// has stopped reading. Records each report first.
class CGateHandler : public CRecordingHandler
{
public:
    bool HandleData(CUsbHidReport *pReport) override
    {
        CRecordingHandler::HandleData(pReport);
        std::unique_lock<std::mutex> Lock(m_GateMutex);
        m_Opened.wait(Lock, [this] { return m_bOpen; });
        return true;
    }

    void Open()
    {
        {
            std::lock_guard<std::mutex> Lock(m_GateMutex);
            m_bOpen = true;
        }
        m_Opened.notify_all();
    }

private:
    std::mutex m_GateMutex;
    std::condition_variable m_Opened;
    bool m_bOpen = false;
};

// Opens the gate when the test ends, also early, so that the pipe can stop.
struct GateOpener {
    CGateHandler &Gate;
    ~GateOpener() { Gate.Open(); }
};

// The window whose owner passes every device-change message to the
// manager's HandleDeviceChange, on the thread that made the window. A
// broadcast on that thread goes to the manager at once, as a window
// procedure takes it; one from another thread (a device provider's
// monitor) is copied and waits for ForwardPending.
class CForwardingWindow : public km90::platform::DeviceChangeWindow
{
public:
    // With a null manager, broadcasts are counted and dropped.
    explicit CForwardingWindow(CUsbHidManager *pManager = nullptr) : m_pManager(pManager) {}
    ~CForwardingWindow() override { Destroy(); }

    // What HandleDeviceChange answered, oldest first. Owner's thread.
    QList<int> Results() const { return m_Results; }
    int BroadcastCount() const
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_Broadcasts;
    }

    // Waits up to TimeoutMs until broadcasts from other threads have made
    // Results Count long, forwarding them as they come. Owner's thread.
    bool ForwardUntil(int Count, int TimeoutMs = PatienceMs)
    {
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        std::unique_lock<std::mutex> Lock(m_Mutex);
        while (m_Results.size() < Count) {
            if (m_Pending.empty() && !m_Arrived.wait_until(Lock, Deadline, [this] { return !m_Pending.empty(); }))
                return false;
            const std::pair<DWORD, DEV_BROADCAST_HDR> Broadcast = m_Pending.front();
            m_Pending.pop_front();
            Lock.unlock();
            Forward(Broadcast.first, &Broadcast.second);
            Lock.lock();
        }
        return true;
    }

protected:
    void OnDeviceChange(DWORD dwEvent, const DEV_BROADCAST_HDR *pHeader) override
    {
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            ++m_Broadcasts;
            if (std::this_thread::get_id() != m_Owner) {
                // Only the header is read, and the record is gone after this call.
                m_Pending.emplace_back(dwEvent, *pHeader);
                m_Arrived.notify_all();
                return;
            }
        }
        Forward(dwEvent, pHeader);
    }

private:
    void Forward(DWORD dwEvent, const DEV_BROADCAST_HDR *pHeader)
    {
        if (m_pManager)
            m_Results.append(m_pManager->HandleDeviceChange(dwEvent, pHeader));
    }

    CUsbHidManager *const m_pManager;
    const std::thread::id m_Owner = std::this_thread::get_id();
    QList<int> m_Results;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::deque<std::pair<DWORD, DEV_BROADCAST_HDR>> m_Pending;
    int m_Broadcasts = 0;
};

// A program run with pipes on its stdin and stdout. Plain fork and exec:
// QProcess's way of starting children confuses ThreadSanitizer about the
// parent's later threads. Destruction sends StopSignal and waits.
class CChildProcess
{
public:
    CChildProcess(const std::vector<QByteArray> &Arguments, int StopSignal = SIGKILL) : m_StopSignal(StopSignal)
    {
        std::vector<char *> Argv;
        for (const QByteArray &Argument : Arguments)
            Argv.push_back(const_cast<char *>(Argument.constData()));
        Argv.push_back(nullptr);
        int Input[2], Output[2];
        if (::pipe2(Input, O_CLOEXEC) != 0)
            return;
        if (::pipe2(Output, O_CLOEXEC) != 0) {
            ::close(Input[0]);
            ::close(Input[1]);
            return;
        }
        m_Pid = ::fork();
        if (m_Pid == 0) {
            ::dup2(Input[0], STDIN_FILENO);
            ::dup2(Output[1], STDOUT_FILENO);
            ::execv(Argv[0], Argv.data());
            ::_exit(127);
        }
        ::close(Input[0]);
        ::close(Output[1]);
        m_Input = Input[1];
        m_Output = Output[0];
    }

    ~CChildProcess()
    {
        if (m_Pid > 0)
            Signal(m_StopSignal);
        Wait();
        ::close(m_Input);
        ::close(m_Output);
    }

    CChildProcess(const CChildProcess &) = delete;
    CChildProcess &operator=(const CChildProcess &) = delete;

    bool IsStarted() const { return m_Pid > 0; }

    // The next line the child writes, without its newline; empty when none
    // comes within TimeoutMs.
    QByteArray ReadLine(int TimeoutMs = PatienceMs)
    {
        QByteArray Line;
        char c = 0;
        pollfd Ready{m_Output, POLLIN, 0};
        while (::poll(&Ready, 1, TimeoutMs) == 1 && ::read(m_Output, &c, 1) == 1 && c != '\n')
            Line += c;
        return Line;
    }

    void Signal(int Number)
    {
        if (m_Pid > 0)
            ::kill(m_Pid, Number);
    }

    // The exit code, or -1 when the child did not exit normally.
    int Wait()
    {
        const pid_t Pid = m_Pid;
        m_Pid = -1;
        int Status = 0;
        if (Pid <= 0 || ::waitpid(Pid, &Status, 0) != Pid)
            return -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    }

private:
    const int m_StopSignal;
    pid_t m_Pid = -1;
    int m_Input = -1;
    int m_Output = -1;
};

} // namespace usbhidtest
