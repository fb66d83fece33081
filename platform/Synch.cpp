// Events, waits, Sleep and named mutexes.
#include "platform/Kernel.h"

#include "platform/internal/EventObject.h"
#include "platform/internal/KernelCore.h"
#include "platform/internal/MutexObject.h"

#include <thread>

using km90::platform::EventObject;
using km90::platform::Fail;
using km90::platform::KernelCore;
using km90::platform::KernelLock;
using km90::platform::KernelObject;
using km90::platform::MutexObject;
using km90::platform::Waitable;

namespace {

// Runs the action on the event under the kernel lock; FALSE with
// ERROR_INVALID_HANDLE when the handle names no event.
template <class Action>
BOOL with_event(HANDLE hEvent, Action action)
{
    // The lookup and the action run under one hold of the kernel lock, so the action sees the
    // event found by the lookup.
    KernelLock lock;
    const auto pEvent = KernelCore::Instance().FindLocked<EventObject>(hEvent);
    if (!pEvent)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    action(*pEvent);
    return TRUE;
}

} // namespace

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    // Only unnamed events are made; a name fails with ERROR_INVALID_PARAMETER and a null handle.
    if (lpName)
        return Fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    // The object is built before the kernel lock is taken, keeping the locked section short.
    auto pEvent = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
    KernelLock lock;
    // A new event clears the last error, as CreateMutexA sets it to ERROR_SUCCESS for a new mutex.
    SetLastError(ERROR_SUCCESS);
    return KernelCore::Instance().InsertLocked(std::move(pEvent));
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    return with_event(hEvent, [](EventObject& event) { event.SetLocked(); });
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    return with_event(hEvent, [](EventObject& event) { event.ResetLocked(); });
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable)
{
    // Declared before the lock, so it is destroyed after the lock is released and the object stays
    // alive for the whole wait.
    std::shared_ptr<KernelObject> pObject;
    KernelLock lock;
    pObject = KernelCore::Instance().FindLocked(hHandle);
    // Objects that offer no Waitable fail exactly like unknown handles, with WAIT_FAILED.
    Waitable* pWaitable = pObject ? pObject->GetWaitable() : nullptr;
    if (!pWaitable)
        return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    return KernelCore::WaitLocked(lock.Unique(), *pWaitable, dwMilliseconds, bAlertable != FALSE);
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    // Zero only gives up the rest of the time slice; INFINITE never returns, sleeping a day at a
    // time.
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName)
{
    // A non-empty name is required and initial ownership is refused.
    if (!lpName || !*lpName || bInitialOwner)
        return Fail<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
    std::shared_ptr<MutexObject> pMutex;
    bool bExisted = false;
    // The named mutex is opened or created outside the kernel lock.
    if (const DWORD error = MutexObject::Open(lpName, pMutex, bExisted); error != ERROR_SUCCESS)
        return Fail<HANDLE>(error, nullptr);
    KernelLock lock;
    // ERROR_ALREADY_EXISTS is reported together with a new handle to the mutex that already
    // existed.
    SetLastError(bExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return KernelCore::Instance().InsertLocked(std::move(pMutex));
}
