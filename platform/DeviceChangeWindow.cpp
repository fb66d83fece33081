/*
 * Registers each window in WindowTable when it is built, and removes it once, whichever of Destroy
 * or the destructor runs first.
 */
#include "platform/DeviceChangeWindow.h"

#include "platform/internal/WindowTable.h"

namespace km90::platform {

DeviceChangeWindow::DeviceChangeWindow() : m_hWnd(WindowTable::Add(this)) {}

DeviceChangeWindow::~DeviceChangeWindow()
{
    Destroy();
}

void DeviceChangeWindow::Destroy()
{
    if (const HWND hWnd = m_hWnd.exchange(nullptr))
        WindowTable::Remove(hWnd);
}

} // namespace km90::platform
