// Device-change registrations and broadcasts.
#include "platform/DeviceNotify.h"

#include "platform/Kernel.h"
#include "platform/internal/KernelCore.h"
#include "platform/internal/WindowTable.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <map>
#include <vector>

using km90::platform::Fail;
using km90::platform::WindowTable;

namespace {

// One registration: the window to call and the class GUID copied from its filter; nothing else of
// the filter is kept.
struct Registration {
    HWND hWnd;
    GUID classGuid;
};

struct Registrations {
    std::mutex mutex;
    std::map<ULONG_PTR, Registration> byHandle; // in registration order
    // Handles start at 0x20000 and grow by 4, so none is null, and, since they only grow, the
    // map's key order is the order of registration.
    ULONG_PTR nextHandle = 0x20000;
};

// Allocated once and never deleted, so registrations and broadcasts made while other statics are
// being destroyed still find a live object.
Registrations& registrations()
{
    static auto* const pRegistrations = new Registrations;
    return *pRegistrations;
}

} // namespace

// Checks run in this order: flags, then window, then filter. A call with bad flags and a bad
// window therefore fails with ERROR_INVALID_PARAMETER. A filter longer than 32 bytes is accepted.
HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    const HWND hWnd = static_cast<HWND>(hRecipient);
    if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE)
        return Fail<HDEVNOTIFY>(ERROR_INVALID_PARAMETER, nullptr);
    if (!hWnd || !WindowTable::Contains(hWnd))
        return Fail<HDEVNOTIFY>(ERROR_INVALID_WINDOW_HANDLE, nullptr);
    const auto* pFilter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(NotificationFilter);
    if (!pFilter || pFilter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        pFilter->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A))
        return Fail<HDEVNOTIFY>(ERROR_INVALID_PARAMETER, nullptr);

    Registrations& r = registrations();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The value is taken and advanced under the lock, so two threads registering at once never get
    // the same handle.
    const ULONG_PTR value = r.nextHandle;
    r.nextHandle += 4;
    r.byHandle.emplace(value, Registration{hWnd, pFilter->dbcc_classguid});
    return reinterpret_cast<HDEVNOTIFY>(value);
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    Registrations& r = registrations();
    std::lock_guard<std::mutex> lock(r.mutex);
    // erase returns 0 for a handle never given out or already released, so releasing twice fails
    // the second time.
    if (r.byHandle.erase(reinterpret_cast<ULONG_PTR>(Handle)) == 0)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

namespace km90::platform {

// The matching windows are copied under the lock and called after it is released, so a handler may
// register or unregister without blocking on the mutex. A window registered twice for the class is
// called twice.
DWORD BroadcastDeviceInterfaceChange(DWORD dwEvent, const char* pDevicePath, const GUID& classGuid)
{
    if ((dwEvent != DBT_DEVICEARRIVAL && dwEvent != DBT_DEVICEREMOVECOMPLETE) || !pDevicePath)
        return 0;

    std::vector<HWND> recipients;
    {
        Registrations& r = registrations();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& entry : r.byHandle) {
            if (entry.second.classGuid == classGuid)
                recipients.push_back(entry.second.hWnd);
        }
    }
    // No record is built when nobody listens for this class.
    if (recipients.empty())
        return 0;

    // The record is as long as the path needs, as the system's is.
    const std::size_t nameLength = std::strlen(pDevicePath) + 1;
    // For example, a 40-character path gives nameLength 41 and 28 + 41 = 69 bytes, more than 32,
    // so dbcc_size is 69. The path "a" gives 28 + 2 = 30, so the record stays at the 32-byte
    // minimum.
    const std::size_t size = std::max(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A),
                                      offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + nameLength);
    // Rounded up to whole DWORDs (69 bytes take 18, i.e. 72 bytes). The storage is zero-filled and
    // aligned for the record's DWORD members.
    std::vector<DWORD> storage((size + sizeof(DWORD) - 1) / sizeof(DWORD));
    // The fixed part is value-initialised in place. The memcpy below then writes the path and its
    // terminator past dbcc_name[1], into room that size already counts.
    auto* pRecord = new (storage.data()) DEV_BROADCAST_DEVICEINTERFACE_A{};
    pRecord->dbcc_size = static_cast<DWORD>(size);
    pRecord->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    pRecord->dbcc_classguid = classGuid;
    std::memcpy(reinterpret_cast<char*>(pRecord) + offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name), pDevicePath,
                nameLength);
    const auto* pHeader = reinterpret_cast<const DEV_BROADCAST_HDR*>(pRecord);

    DWORD delivered = 0;
    for (const HWND hWnd : recipients) {
        // Only windows for which Deliver reports success are counted in the result.
        if (WindowTable::Deliver(hWnd, dwEvent, pHeader))
            ++delivered;
    }
    return delivered;
}

} // namespace km90::platform
