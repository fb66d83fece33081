/*
 * Keeps the process's handle table and the wait loop behind the wait calls, all under the kernel
 * mutex. Handles are keys into a map of shared kernel objects. The wait loop re-checks the object,
 * queued completion routines and the deadline each time it wakes.
 */
#include "platform/internal/KernelCore.h"

#include "platform/internal/ThreadState.h"
#include "platform/internal/Waitable.h"

namespace km90::platform {

KernelCore& KernelCore::Instance()
{
    static KernelCore* const pKernel = new KernelCore;
    return *pKernel;
}

HANDLE KernelCore::InsertLocked(std::shared_ptr<KernelObject> pObject)
{
    // Handles count up in steps of 4 starting from 4 (4, 8, 12, and so on), so none is 0.
    const ULONG_PTR value = m_nextHandle;
    m_nextHandle += kHandleStep;
    m_objects.emplace(value, std::move(pObject));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> KernelCore::FindLocked(HANDLE hObject) const
{
    const auto it = m_objects.find(reinterpret_cast<ULONG_PTR>(hObject));
    return it == m_objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> KernelCore::RemoveLocked(HANDLE hObject)
{
    const auto it = m_objects.find(reinterpret_cast<ULONG_PTR>(hObject));
    if (it == m_objects.end())
        return nullptr;
    std::shared_ptr<KernelObject> pObject = std::move(it->second);
    m_objects.erase(it);
    return pObject;
}

DWORD KernelCore::WaitLocked(std::unique_lock<std::mutex>& lock, Waitable& object, DWORD dwMilliseconds,
                             bool bAlertable)
{
    const std::shared_ptr<ThreadState> pSelf = ThreadState::Current();
    // The deadline is fixed once, so wake-ups that find nothing do not extend the timeout; with 0
    // ms the first pass returns WAIT_TIMEOUT without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        // A signalled object wins over queued completion routines when both are ready.
        if (object.IsSignalledLocked()) {
            object.ConsumeLocked();
            return WAIT_OBJECT_0;
        }
        if (bAlertable && pSelf->HasApcsLocked()) {
            pSelf->RunApcs(lock);
            return WAIT_IO_COMPLETION;
        }
        if (dwMilliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline)
            return WAIT_TIMEOUT;

        // A thread this one holds back must not wait for it to wake.
        if (WakeBatch::HasDeferred()) {
            // Flushed without the lock, then the loop starts over, since the state may have
            // changed meanwhile.
            lock.unlock();
            WakeBatch::Flush();
            lock.lock();
            continue;
        }
        // After sleeping, the thread deregisters and loops back, so a spurious wake-up or a
        // timeout is settled by the checks above.
        object.AddWaiterLocked(pSelf.get());
        if (dwMilliseconds == INFINITE)
            pSelf->SleepLocked(lock, bAlertable);
        else
            pSelf->SleepUntilLocked(lock, bAlertable, deadline);
        object.RemoveWaiterLocked(pSelf.get());
    }
}

} // namespace km90::platform
