// What the device model keeps of one HID interface, shared with the
// handles opened on it.
#pragma once

#include "platform/DeviceModel.h"
#include "platform/internal/ThreadState.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace km90::platform {

class HidDeviceFile;

struct HidInterfaceRecord {
    DEVINST devInst = 0;
    HidInterfaceProperties properties; // devicePath always set
    std::shared_ptr<HidBackend> pBackend;

    // Guarded by ModelMutex().
    bool bPresent = false;
    bool bRemoved = false;
    // Counts the times the interface became present; a handle belongs to
    // the one it was opened in.
    unsigned incarnation = 0;
    ULONG inputBufferLimit = HID_MAX_INPUT_BUFFERS;
    std::vector<ULONG> inputBufferRequests;
    // Reports that full queues of handles that read dropped, all such
    // handles together (HidDeviceFile::DropOldestLocked).
    std::size_t droppedInputReports = 0;
    std::vector<std::weak_ptr<HidDeviceFile>> files;
};

// The model's one lock. It is taken before the kernel's (IoRequest::Complete
// is called with it held), never the other way round; no backend, handler
// or broadcast runs under it.
std::mutex& ModelMutex();
// ModelMutex() for the object's life, for code that may complete requests
// under it: the threads they wake are woken once it has been released.
class ModelLock {
public:
    ModelLock() : m_lock(ModelMutex()) {}

    ModelLock(const ModelLock&) = delete;
    ModelLock& operator=(const ModelLock&) = delete;

private:
    WakeBatch m_wakes; // before the lock: destroyed after the unlock
    std::lock_guard<std::mutex> m_lock;
};

// Notified, under the lock, whenever a read starts pending.
std::condition_variable& ModelReadsChanged();

} // namespace km90::platform
