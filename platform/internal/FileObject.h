// An open device file: the handle's side of a provider's DeviceFile.
#pragma once

#include "platform/DeviceFile.h"
#include "platform/internal/KernelObject.h"

#include <condition_variable>
#include <memory>

namespace km90::platform {

class FileObject final : public KernelObject {
public:
    FileObject(std::shared_ptr<DeviceFile> pDevice, DWORD dwAccess, bool bOverlapped)
        : m_pDevice(std::move(pDevice)), m_dwAccess(dwAccess), m_bOverlapped(bOverlapped)
    {
    }

    const std::shared_ptr<DeviceFile>& GetDevice() const { return m_pDevice; }
    DWORD GetAccess() const { return m_dwAccess; }
    bool IsOverlapped() const { return m_bOverlapped; }

    // With the kernel lock held. A closed file takes no new requests.
    bool IsClosedLocked() const { return m_bClosed; }
    // Brackets a provider's Start* call, so that closing can wait for it.
    void BeginStartLocked() { ++m_starting; }
    void EndStartLocked();

    // Ends every pending request with ERROR_OPERATION_ABORTED, waits for
    // Start* calls in progress, tells the provider, then closes its file.
    void OnClose() override;

private:
    const std::shared_ptr<DeviceFile> m_pDevice;
    const DWORD m_dwAccess;
    const bool m_bOverlapped;
    bool m_bClosed = false;
    unsigned m_starting = 0;
    std::condition_variable m_startsDone;
};

} // namespace km90::platform
