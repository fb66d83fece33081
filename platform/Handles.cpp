// Last error and handle closing.
#include "platform/Kernel.h"

#include "platform/internal/KernelCore.h"

using km90::platform::Fail;
using km90::platform::KernelCore;
using km90::platform::KernelLock;
using km90::platform::KernelObject;

namespace {

// One error slot per thread; every new thread starts with ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;

} // namespace

DWORD WINAPI GetLastError()
{
    return t_lastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    std::shared_ptr<KernelObject> pObject;
    {
        KernelLock lock;
        pObject = KernelCore::Instance().RemoveLocked(hObject);
    }
    if (!pObject)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    // OnClose runs after the lock's scope has ended, so it is called with the kernel lock
    // released. The handle is already gone, so a second CloseHandle on it fails with
    // ERROR_INVALID_HANDLE.
    pObject->OnClose();
    return TRUE;
}
