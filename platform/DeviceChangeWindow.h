// Our stand-in for the window that receives device-change broadcasts.
#pragma once

#include "platform/DeviceNotify.h"

#include <atomic>

namespace km90::platform {

// Construction gives the object a window handle (HWND) that
// RegisterDeviceNotificationA accepts; Destroy takes it away again, as
// DestroyWindow does. Broadcasts come to OnDeviceChange on the
// broadcasting thread (see BroadcastDeviceInterfaceChange).
class DeviceChangeWindow {
public:
    DeviceChangeWindow();
    virtual ~DeviceChangeWindow();

    DeviceChangeWindow(const DeviceChangeWindow&) = delete;
    DeviceChangeWindow& operator=(const DeviceChangeWindow&) = delete;

    // Null once destroyed. Never reused by another window. Any thread.
    HWND Handle() const { return m_hWnd.load(); }

    // Invalidates the handle and waits until no handler call is running on
    // another thread; none starts afterwards. A derived class calls it first
    // thing in its destructor, so that no broadcast reaches it half
    // destroyed. May be called from the handler itself; repeated calls do
    // nothing. Any thread.
    void Destroy();

protected:
    // The event code (DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE) and the
    // broadcast record, valid only during the call.
    virtual void OnDeviceChange(DWORD dwEvent, const DEV_BROADCAST_HDR* pHeader) = 0;

private:
    friend class WindowTable;

    std::atomic<HWND> m_hWnd{nullptr};
};

} // namespace km90::platform
