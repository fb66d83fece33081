// The kernel's side of one read or write on a device file.
#pragma once

#include "platform/IoRequest.h"
#include "platform/internal/Waitable.h"

#include <memory>
#include <thread>
#include <vector>

namespace km90::platform {

class EventObject;
class FileObject;
class ThreadState;

// What the issuing call supplies.
struct FileRequestParams {
    IoRequest::Type type = IoRequest::Type::Read;
    const FileObject* pFile = nullptr;
    void* pBuffer = nullptr;          // read: where the data go
    const void* pData = nullptr;      // write: copied at construction
    DWORD length = 0;
    LPOVERLAPPED pOverlapped = nullptr;
    std::shared_ptr<EventObject> pEvent;                  // set on completion
    LPOVERLAPPED_COMPLETION_ROUTINE pRoutine = nullptr;   // queued on completion
    std::shared_ptr<ThreadState> pIssuer;
};

// The caller's buffer and record are written only in FinishLocked, under
// the kernel lock, and only once: after that the request no longer refers
// to them. The members named ...Locked are called with the kernel lock
// held; the IoRequest members take it themselves.
class FileRequest final : public IoRequest, public Waitable, public std::enable_shared_from_this<FileRequest> {
public:
    explicit FileRequest(FileRequestParams params);

    Type GetType() const override { return m_params.type; }
    DWORD GetLength() const override { return m_params.length; }
    const BYTE* GetData() const override;
    bool Complete(DWORD error, const void* pData, DWORD bytes) override;
    bool IsPending() const override;

    bool IsSignalledLocked() const override { return m_bDone; }

    // Marks the request pending and in the calling thread's start call,
    // fills the record (Internal = STATUS_PENDING), resets the event, and
    // lists it.
    void SubmitLocked();
    // The provider's start call has returned: from now on every completion
    // is an ordinary one.
    void StartReturnedLocked() { m_startingThread = std::thread::id(); }

    // Completed inside the provider's start call, on the issuing thread:
    // the issuing call reports the result itself. Any other completion,
    // also one from another thread before the start call has returned,
    // found the request pending.
    bool IsDoneAtOnceLocked() const { return m_bDoneAtOnce; }
    DWORD GetErrorLocked() const { return m_error; }
    DWORD GetBytesLocked() const { return m_bytes; }

    // Completes the request if it is pending; false otherwise.
    bool FinishLocked(DWORD error, const void* pData, DWORD bytes);

    // The pending request that uses this record, or null.
    static std::shared_ptr<FileRequest> FindPendingLocked(const OVERLAPPED* pOverlapped);

    // Ends the pending requests on pFile (of pIssuer only, unless null)
    // with ERROR_OPERATION_ABORTED; returns them, for the provider.
    static std::vector<std::shared_ptr<FileRequest>> AbortLocked(const FileObject* pFile,
                                                                 const ThreadState* pIssuer);

private:
    FileRequestParams m_params;
    std::vector<BYTE> m_data;
    bool m_bPending = false;
    std::thread::id m_startingThread; // in its start call; none once it returned
    bool m_bDone = false;
    bool m_bDoneAtOnce = false;
    DWORD m_error = ERROR_SUCCESS;
    DWORD m_bytes = 0;
};

} // namespace km90::platform
