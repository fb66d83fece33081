// A handle's side of a HID interface of the device model: its reads,
// writes and HID requests. Made by the model for every CreateFileA on the
// interface's path.
#pragma once

#include "platform/DeviceFile.h"
#include "platform/HidApi.h"
#include "platform/internal/HidInterfaceRecord.h"

#include <deque>
#include <memory>
#include <vector>

namespace km90::platform {

class HidDeviceFile final : public DeviceFile, public std::enable_shared_from_this<HidDeviceFile> {
public:
    // One input report, or a read error, waiting in a reader's queue.
    struct InputEntry {
        DWORD error = ERROR_SUCCESS;
        std::vector<BYTE> data;
    };

    HidDeviceFile(std::shared_ptr<HidInterfaceRecord> pRecord, DWORD dwAccess, unsigned incarnation);

    void StartRead(const std::shared_ptr<IoRequest>& pRequest) override;
    void StartWrite(const std::shared_ptr<IoRequest>& pRequest) override;
    void Cancel(const std::shared_ptr<IoRequest>& pRequest) override;
    void Close() override;

    // The HID requests. Each returns ERROR_SUCCESS or the error that the
    // HID call fails with: ERROR_DEVICE_NOT_CONNECTED once the interface
    // has gone, whatever came after. Any thread.
    DWORD GetAttributes(HIDD_ATTRIBUTES& attributes) const;
    DWORD GetCaps(HIDP_CAPS& caps) const;
    DWORD GetNumInputBuffers(ULONG& count) const;
    DWORD SetNumInputBuffers(ULONG count);
    // UTF-16 into pBuffer, cut to whole code units of length bytes, with
    // a terminating 0 unit if there is room.
    DWORD GetString(HidString which, ULONG index, void* pBuffer, ULONG length) const;
    DWORD GetFeature(void* pReport, ULONG length) const;
    DWORD SetFeature(const void* pReport, ULONG length) const;

    // For the model, with ModelMutex() held.
    bool IsReaderLocked() const;
    // Gives the entry to the oldest pending read or queues it; false when
    // this handle is no reader or is dead.
    bool DeliverLocked(const InputEntry& entry);
    // Fails every pending read and write with ERROR_DEVICE_NOT_CONNECTED
    // and empties the queue; returns the writes, for the backend.
    std::vector<std::shared_ptr<IoRequest>> DisconnectLocked();
    std::size_t GetPendingReadCountLocked() const;

private:
    bool IsLiveLocked() const;
    // The backend, or null (with the error) when the handle is dead.
    std::shared_ptr<HidBackend> LiveBackend(DWORD& error) const;
    // The same for a feature report call, whose buffer must hold a
    // feature report.
    std::shared_ptr<HidBackend> FeatureBackend(const void* pReport, ULONG length, DWORD& error) const;
    void PushLocked(InputEntry entry);
    // Drops the oldest reports beyond the queue's size and counts them.
    // Only the drops of a handle that reads count for the interface: a
    // handle that never reads (a control handle) fills its queue and
    // drops for good, and nobody loses anything by it.
    void DropOldestLocked();

    const std::shared_ptr<HidInterfaceRecord> m_pRecord;
    const DWORD m_dwAccess;
    const unsigned m_incarnation;

    // Guarded by ModelMutex().
    bool m_bClosed = false;
    ULONG m_numInputBuffers = HID_DEFAULT_INPUT_BUFFERS;
    std::deque<InputEntry> m_queue;
    std::size_t m_dropped = 0;
    bool m_bHasRead = false; // a read was started on the handle
    std::deque<std::shared_ptr<IoRequest>> m_pendingReads;
    std::vector<std::shared_ptr<IoRequest>> m_pendingWrites;
};

} // namespace km90::platform
