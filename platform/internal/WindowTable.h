// The live device-change windows, by handle.
#pragma once

#include "platform/DeviceChangeWindow.h"

namespace km90::platform {

// Any thread; the table's own lock is never held while a handler runs.
class WindowTable {
public:
    // A new handle for the window; handles are never reused.
    static HWND Add(DeviceChangeWindow* pWindow);
    // Forgets the handle, then waits until no handler call for it is
    // running on another thread.
    static void Remove(HWND hWnd);
    static bool Contains(HWND hWnd);
    // Calls the window's handler on this thread; false when the handle
    // names no live window.
    static bool Deliver(HWND hWnd, DWORD dwEvent, const DEV_BROADCAST_HDR* pHeader);
};

} // namespace km90::platform
