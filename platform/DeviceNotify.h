// Device-change notifications: a window registers for the arrival and
// removal broadcasts of one device interface class; providers broadcast.
#pragma once

#include "platform/SystemTypes.h"

#include <cstddef>

constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};

// dbcc_name is the first character of the zero-terminated device path; a
// broadcast record is as long as dbcc_size says.
struct DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];
};

static_assert(sizeof(DEV_BROADCAST_HDR) == 12, "header layout as on Windows");
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32, "filter record is 32 bytes as on 32-bit Windows");
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid) == 12, "layout as on Windows");
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) == 28, "layout as on Windows");

// Registers the window hRecipient (a km90::platform::DeviceChangeWindow's
// handle) for the broadcasts of the device interface class named by the
// filter, a DEV_BROADCAST_DEVICEINTERFACE_A with dbcc_devicetype
// DBT_DEVTYP_DEVICEINTERFACE and dbcc_size at least 32; only its class GUID
// is kept. Flags must be DEVICE_NOTIFY_WINDOW_HANDLE.
// Returns the registration, which the caller releases with
// UnregisterDeviceNotification, or null: ERROR_INVALID_WINDOW_HANDLE for a
// null or unknown window, ERROR_INVALID_PARAMETER for another filter or
// flags. Any thread.
HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);

// FALSE with ERROR_INVALID_HANDLE for an unknown or released registration.
// Broadcasts already under way may still reach the window. Any thread.
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);

namespace km90::platform {

// For providers: tells every registration for classGuid that the device
// interface pDevicePath arrived (DBT_DEVICEARRIVAL) or was removed
// (DBT_DEVICEREMOVECOMPLETE), with a DEV_BROADCAST_DEVICEINTERFACE_A whose
// dbcc_name is the path. Like a sent message, each window's handler runs
// synchronously on the calling thread, with no lock of ours held; a window
// that lives on another thread hands the event on. The record is valid
// only during the handler call. Returns how many windows were called (0
// for another event code or a null path).
DWORD BroadcastDeviceInterfaceChange(DWORD dwEvent, const char* pDevicePath, const GUID& classGuid);

} // namespace km90::platform
