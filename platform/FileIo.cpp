// CreateFileA and the reads and writes on device files.
#include "platform/DeviceProvider.h"
#include "platform/Kernel.h"

#include "platform/internal/EventObject.h"
#include "platform/internal/FileObject.h"
#include "platform/internal/FileRequest.h"
#include "platform/internal/KernelCore.h"
#include "platform/internal/ProviderRegistry.h"
#include "platform/internal/ThreadState.h"

using km90::platform::DeviceFile;
using km90::platform::EventObject;
using km90::platform::Fail;
using km90::platform::FileObject;
using km90::platform::FileRequest;
using km90::platform::FileRequestParams;
using km90::platform::IoRequest;
using km90::platform::KernelCore;
using km90::platform::KernelLock;
using km90::platform::ThreadState;

namespace {

// CreateFileA accepts no other access or share bits.
constexpr DWORD kAccessBits = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareBits = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Checks the call and builds its request; null (with the error recorded)
// when the call is refused. Kernel lock held.
std::shared_ptr<FileRequest> make_request_locked(const std::shared_ptr<FileObject>& pFile, FileRequestParams params)
{
    if (!pFile || pFile->IsClosedLocked())
        return Fail<std::shared_ptr<FileRequest>>(ERROR_INVALID_HANDLE, nullptr);
    const DWORD needed = params.type == IoRequest::Type::Read ? GENERIC_READ : GENERIC_WRITE;
    if ((pFile->GetAccess() & needed) == 0)
        return Fail<std::shared_ptr<FileRequest>>(ERROR_ACCESS_DENIED, nullptr);
    const bool bHasBuffer = params.type == IoRequest::Type::Read ? params.pBuffer != nullptr : params.pData != nullptr;
    const bool bOverlappedMissing = pFile->IsOverlapped() && !params.pOverlapped;
    const bool bRoutineMisplaced = params.pRoutine && !pFile->IsOverlapped();
    // An OVERLAPPED record still owned by a pending request cannot start a second one.
    const bool bRecordBusy = params.pOverlapped && FileRequest::FindPendingLocked(params.pOverlapped);
    if ((params.length > 0 && !bHasBuffer) || bOverlappedMissing || bRoutineMisplaced || bRecordBusy)
        return Fail<std::shared_ptr<FileRequest>>(ERROR_INVALID_PARAMETER, nullptr);
    // ReadFileEx leaves the event member to the caller.
    if (params.pOverlapped && params.pOverlapped->hEvent && !params.pRoutine) {
        params.pEvent = KernelCore::Instance().FindLocked<EventObject>(params.pOverlapped->hEvent);
        // An hEvent that names no event object refuses the call.
        if (!params.pEvent)
            return Fail<std::shared_ptr<FileRequest>>(ERROR_INVALID_HANDLE, nullptr);
    }
    params.pFile = pFile.get();
    // CancelIo aborts only the requests whose issuer is the calling thread.
    params.pIssuer = ThreadState::Current();
    return std::make_shared<FileRequest>(std::move(params));
}

// Issues a read or write and reports it as the Windows call does.
BOOL submit(HANDLE hFile, FileRequestParams params, LPDWORD pBytes)
{
    KernelCore& kernel = KernelCore::Instance();
    const bool bEx = params.pRoutine != nullptr;
    const IoRequest::Type type = params.type;
    // This shared_ptr keeps the file object alive through the unlocked device call, even if
    // another thread closes the handle meanwhile.
    std::shared_ptr<FileObject> pFile;
    std::shared_ptr<FileRequest> pRequest;
    {
        KernelLock lock;
        pFile = kernel.FindLocked<FileObject>(hFile);
        pRequest = make_request_locked(pFile, std::move(params));
        if (!pRequest)
            return FALSE;
        pRequest->SubmitLocked();
        pFile->BeginStartLocked();
    }
    // Zeroed before the start, so a call that returns pending leaves the count at 0.
    if (pBytes)
        *pBytes = 0;

    DeviceFile& device = *pFile->GetDevice();
    if (type == IoRequest::Type::Read)
        device.StartRead(pRequest);
    else
        device.StartWrite(pRequest);

    KernelLock lock;
    pFile->EndStartLocked();
    pRequest->StartReturnedLocked();
    if (!pFile->IsOverlapped())
        KernelCore::WaitLocked(lock.Unique(), *pRequest, INFINITE, false);
    else if (!pRequest->IsDoneAtOnceLocked())
        return bEx ? TRUE : Fail(ERROR_IO_PENDING, FALSE);
    if (pBytes)
        *pBytes = pRequest->GetBytesLocked();
    if (pRequest->GetErrorLocked() != ERROR_SUCCESS)
        return Fail(pRequest->GetErrorLocked(), FALSE);
    return TRUE;
}

// Shared by ReadFile and ReadFileEx, which adds its completion routine.
FileRequestParams read_params(LPVOID lpBuffer, DWORD length, LPOVERLAPPED lpOverlapped)
{
    FileRequestParams params;
    params.type = IoRequest::Type::Read;
    params.pBuffer = lpBuffer;
    params.length = length;
    params.pOverlapped = lpOverlapped;
    return params;
}

} // namespace

// Only OPEN_EXISTING with no template file is accepted, and FILE_FLAG_OVERLAPPED is the only flag.
// The security attributes are ignored. Access and share bits pass unchanged to the providers.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    const bool bValid = lpFileName && (dwDesiredAccess & ~kAccessBits) == 0 && (dwShareMode & ~kShareBits) == 0 &&
                        dwCreationDisposition == OPEN_EXISTING && (dwFlagsAndAttributes & ~FILE_FLAG_OVERLAPPED) == 0 &&
                        !hTemplateFile;
    if (!bValid)
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

    std::shared_ptr<DeviceFile> pDevice;
    const DWORD error = km90::platform::OpenDeviceFile(lpFileName, dwDesiredAccess, dwShareMode, pDevice);
    if (error != ERROR_SUCCESS)
        return Fail(error, INVALID_HANDLE_VALUE);

    auto pFile = std::make_shared<FileObject>(std::move(pDevice), dwDesiredAccess,
                                              (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    KernelLock lock;
    // A successful open clears the last error.
    SetLastError(ERROR_SUCCESS);
    return KernelCore::Instance().InsertLocked(std::move(pFile));
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    return submit(hFile, read_params(lpBuffer, nNumberOfBytesToRead, lpOverlapped), lpNumberOfBytesRead);
}

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine)
{
    // ReadFileEx needs both a routine and a record; without them no request is built.
    if (!lpCompletionRoutine || !lpOverlapped)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    FileRequestParams params = read_params(lpBuffer, nNumberOfBytesToRead, lpOverlapped);
    params.pRoutine = lpCompletionRoutine;
    return submit(hFile, std::move(params), nullptr);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    FileRequestParams params;
    params.type = IoRequest::Type::Write;
    params.pData = lpBuffer;
    params.length = nNumberOfBytesToWrite;
    params.pOverlapped = lpOverlapped;
    return submit(hFile, std::move(params), lpNumberOfBytesWritten);
}

// The handle argument is not used; the request is found by its OVERLAPPED record. The result is
// read from Internal (error) and InternalHigh (bytes), so a record with no pending request is
// reported from those fields as they stand.
BOOL WINAPI GetOverlappedResult(HANDLE, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    if (!lpOverlapped)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::shared_ptr<FileRequest> pRequest;
    KernelLock lock;
    pRequest = FileRequest::FindPendingLocked(lpOverlapped);
    if (pRequest) {
        // A request still pending with bWait FALSE gives ERROR_IO_INCOMPLETE and leaves the byte
        // count untouched.
        if (!bWait)
            return Fail(ERROR_IO_INCOMPLETE, FALSE);
        KernelCore::WaitLocked(lock.Unique(), *pRequest, INFINITE, false);
    }
    const auto error = static_cast<DWORD>(lpOverlapped->Internal);
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

BOOL WINAPI CancelIo(HANDLE hFile)
{
    std::shared_ptr<FileObject> pFile;
    std::vector<std::shared_ptr<FileRequest>> aborted;
    {
        KernelLock lock;
        pFile = KernelCore::Instance().FindLocked<FileObject>(hFile);
        if (!pFile || pFile->IsClosedLocked())
            return Fail(ERROR_INVALID_HANDLE, FALSE);
        // Only requests the calling thread issued on this handle are aborted.
        aborted = FileRequest::AbortLocked(pFile.get(), ThreadState::Current().get());
    }
    // The device is told after the lock is released, as with starts. TRUE is returned even when
    // nothing was pending.
    for (const std::shared_ptr<FileRequest>& pRequest : aborted)
        pFile->GetDevice()->Cancel(pRequest);
    return TRUE;
}

namespace km90::platform {

std::shared_ptr<DeviceFile> GetDeviceFile(HANDLE hFile)
{
    KernelLock lock;
    const auto pFile = KernelCore::Instance().FindLocked<FileObject>(hFile);
    // A handle already closed but still in the table counts as invalid.
    if (!pFile || pFile->IsClosedLocked())
        return Fail<std::shared_ptr<DeviceFile>>(ERROR_INVALID_HANDLE, nullptr);
    return pFile->GetDevice();
}

} // namespace km90::platform
