// The kernel's one lock, its handle table and the wait primitive.
#pragma once

#include "platform/Kernel.h"
#include "platform/internal/KernelObject.h"
#include "platform/internal/ThreadState.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace km90::platform {

class Waitable;

class KernelCore {
public:
    // The process's kernel; never destroyed, so threads that outlive
    // static destruction can still use it.
    static KernelCore& Instance();

    std::mutex& Mutex() { return m_mutex; }

    // The handle table; called with the lock held. Handles are never
    // reused, so a stale handle finds nothing.
    HANDLE InsertLocked(std::shared_ptr<KernelObject> pObject);
    std::shared_ptr<KernelObject> FindLocked(HANDLE hObject) const;
    std::shared_ptr<KernelObject> RemoveLocked(HANDLE hObject);

    template <class T>
    std::shared_ptr<T> FindLocked(HANDLE hObject) const
    {
        return std::dynamic_pointer_cast<T>(FindLocked(hObject));
    }

    // Waits for the object as WaitForSingleObjectEx does; the lock is held
    // on entry and on return and released while sleeping or running
    // completion routines. Wake-ups the calling thread holds back (its
    // WakeBatch) go out before it sleeps.
    static DWORD WaitLocked(std::unique_lock<std::mutex>& lock, Waitable& object, DWORD dwMilliseconds,
                            bool bAlertable);

private:
    KernelCore() = default;

    static constexpr ULONG_PTR kHandleStep = 4;

    std::mutex m_mutex;
    std::unordered_map<ULONG_PTR, std::shared_ptr<KernelObject>> m_objects;
    ULONG_PTR m_nextHandle = kHandleStep;
};

// The kernel's lock, taken for the object's life. The threads woken under
// it are woken after it has been released.
class KernelLock {
public:
    KernelLock() : m_lock(KernelCore::Instance().Mutex()) {}

    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;

    std::unique_lock<std::mutex>& Unique() { return m_lock; }

private:
    WakeBatch m_wakes; // before the lock: destroyed after the unlock
    std::unique_lock<std::mutex> m_lock;
};

// Records the error for the calling thread and returns the failure value.
template <class T>
T Fail(DWORD error, T result)
{
    SetLastError(error);
    return result;
}

} // namespace km90::platform
