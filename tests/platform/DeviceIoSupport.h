// Test support: overlapped reads and writes on device handles as the
// transport issues them, and a window that records device broadcasts.
#pragma once

#include "SystemLibraries.h"

#include "platform/DeviceChangeWindow.h"
#include "platform/HidApi.h"
#include "platform/Kernel.h"

#include <QTest>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace io {

inline HANDLE Open(const std::string& path, DWORD access, DWORD flags = FILE_FLAG_OVERLAPPED)
{
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// HidD_GetAttributes and HidP_GetCaps as the transport calls them; false
// when one of the calls fails.
inline bool Describe(const SystemLibraries& libs, HANDLE hDevice, HIDD_ATTRIBUTES& attributes, HIDP_CAPS& caps)
{
    attributes = HIDD_ATTRIBUTES{};
    attributes.Size = sizeof attributes;
    PHIDP_PREPARSED_DATA pData = nullptr;
    if (!libs.HidD_GetAttributes(hDevice, &attributes) || !libs.HidD_GetPreparsedData(hDevice, &pData))
        return false;
    const bool bOk = libs.HidP_GetCaps(pData, &caps) == HIDP_STATUS_SUCCESS;
    libs.HidD_FreePreparsedData(pData);
    return bOk;
}

// What a string call leaves in the transport's 256-byte buffer; a null
// string when the call fails.
inline QString ReadString(const std::function<BOOLEAN(PVOID, ULONG)>& call)
{
    char16_t buffer[128] = {};
    return call(buffer, sizeof buffer) ? QString::fromUtf16(buffer) : QString();
}

// One overlapped read or write with its own record, event and buffer.
class Operation {
public:
    Operation() : m_hEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) { m_overlapped.hEvent = m_hEvent; }
    ~Operation()
    {
        if (m_bPending)
            Wait(kSettleMs);
        CloseHandle(m_hEvent);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // Issues the read; the error it failed with at once, or ERROR_IO_PENDING
    // (also when it completed at once: Wait then has the result).
    DWORD StartRead(HANDLE hFile, DWORD length)
    {
        m_buffer.assign(length, 0xEE);
        return Started(ReadFile(hFile, m_buffer.data(), length, nullptr, &m_overlapped));
    }
    DWORD StartWrite(HANDLE hFile, const QByteArray& report)
    {
        m_buffer.assign(report.begin(), report.end());
        return Started(WriteFile(hFile, m_buffer.data(), DWORD(m_buffer.size()), nullptr, &m_overlapped));
    }

    // The operation's result once it completed within timeoutMs, else
    // WAIT_TIMEOUT (it stays pending).
    DWORD Wait(DWORD timeoutMs)
    {
        if (!m_bPending)
            return m_result;
        if (WaitForSingleObject(m_hEvent, timeoutMs) != WAIT_OBJECT_0)
            return WAIT_TIMEOUT;
        DWORD bytes = 0;
        m_result = GetOverlappedResult(nullptr, &m_overlapped, &bytes, FALSE) ? ERROR_SUCCESS : GetLastError();
        m_buffer.resize(bytes);
        m_bPending = false;
        return m_result;
    }

    QByteArray Data() const { return QByteArray(reinterpret_cast<const char*>(m_buffer.data()), int(m_buffer.size())); }

private:
    static constexpr DWORD kSettleMs = 2000;

    DWORD Started(BOOL bDone)
    {
        if (bDone || GetLastError() == ERROR_IO_PENDING) {
            m_bPending = true;
            return ERROR_IO_PENDING;
        }
        m_result = GetLastError();
        return m_result;
    }

    HANDLE m_hEvent;
    OVERLAPPED m_overlapped{};
    std::vector<BYTE> m_buffer;
    bool m_bPending = false;
    DWORD m_result = ERROR_SUCCESS;
};

// Reads until a report for which accept() holds arrives; empty when the
// time runs out or a read fails (error then holds why).
template <typename Accept>
QByteArray ReadUntil(HANDLE hFile, DWORD length, int timeoutMs, Accept accept, DWORD& error)
{
    QDeadlineTimer deadline(timeoutMs);
    error = ERROR_SUCCESS;
    while (!deadline.hasExpired()) {
        Operation read;
        error = read.StartRead(hFile, length);
        if (error == ERROR_IO_PENDING)
            error = read.Wait(DWORD(std::max<qint64>(deadline.remainingTime(), 0)));
        if (error == WAIT_TIMEOUT) {
            CancelIo(hFile);
            read.Wait(INFINITE);
            error = WAIT_TIMEOUT;
            break;
        }
        if (error != ERROR_SUCCESS)
            break;
        if (accept(read.Data()))
            return read.Data();
    }
    return QByteArray();
}

struct Broadcast {
    DWORD event;
    std::string path;
};

// Records every HID broadcast; they come on the provider's thread.
class RecordingWindow : public km90::platform::DeviceChangeWindow {
public:
    RecordingWindow()
    {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_HID;
        m_hNotify = RegisterDeviceNotificationA(Handle(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    ~RecordingWindow() override
    {
        if (m_hNotify)
            UnregisterDeviceNotification(m_hNotify);
        Destroy();
    }

    bool IsRegistered() const { return m_hNotify != nullptr; }

    // Waits for a broadcast of event that came after the first `after`
    // ones, for pathWanted unless it is empty; its path, or empty on
    // time-out.
    std::string WaitFor(DWORD event, std::size_t after, int timeoutMs, const std::string& pathWanted = std::string())
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::string path;
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (std::size_t i = after; i < m_received.size(); ++i) {
                if (m_received[i].event == event && (pathWanted.empty() || m_received[i].path == pathWanted)) {
                    path = m_received[i].path;
                    return true;
                }
            }
            return false;
        });
        return path;
    }

    std::size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received.size();
    }

protected:
    void OnDeviceChange(DWORD dwEvent, const DEV_BROADCAST_HDR* pHeader) override
    {
        const auto* pRecord = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(pHeader);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(Broadcast{dwEvent, pRecord->dbcc_name});
        m_changed.notify_all();
    }

private:
    HDEVNOTIFY m_hNotify = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Broadcast> m_received;
};

} // namespace io
