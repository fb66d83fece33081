#include "platform/internal/FileRequest.h"

#include "platform/internal/EventObject.h"
#include "platform/internal/KernelCore.h"
#include "platform/internal/ThreadState.h"

#include <algorithm>
#include <cstring>

namespace km90::platform {

namespace {

// Every pending request of the process, guarded by the kernel lock. It
// holds the only kernel reference to a request; there are a few at a time.
std::vector<std::shared_ptr<FileRequest>>& PendingRequests()
{
    static auto* const pPending = new std::vector<std::shared_ptr<FileRequest>>;
    return *pPending;
}

} // namespace

FileRequest::FileRequest(FileRequestParams params) : m_params(std::move(params))
{
    if (m_params.type == Type::Write && m_params.length > 0) {
        const auto* pBytes = static_cast<const BYTE*>(m_params.pData);
        m_data.assign(pBytes, pBytes + m_params.length);
    }
    m_params.pData = nullptr;
}

const BYTE* FileRequest::GetData() const
{
    return m_params.type == Type::Write ? m_data.data() : nullptr;
}

bool FileRequest::Complete(DWORD error, const void* pData, DWORD bytes)
{
    KernelLock lock;
    return FinishLocked(error, pData, bytes);
}

bool FileRequest::IsPending() const
{
    KernelLock lock;
    return m_bPending;
}

void FileRequest::SubmitLocked()
{
    m_bPending = true;
    m_startingThread = std::this_thread::get_id();
    if (m_params.pOverlapped) {
        m_params.pOverlapped->Internal = STATUS_PENDING;
        m_params.pOverlapped->InternalHigh = 0;
    }
    if (m_params.pEvent)
        m_params.pEvent->ResetLocked();
    PendingRequests().push_back(shared_from_this());
}

bool FileRequest::FinishLocked(DWORD error, const void* pData, DWORD bytes)
{
    if (!m_bPending)
        return false;
    m_bPending = false;
    // Leaving the pending list may drop the last reference but this one.
    const std::shared_ptr<FileRequest> pSelf = shared_from_this();

    // Only the provider's start call itself answers at once. Once it has
    // queued the request where another thread can complete it, the request
    // is pending, even while the call has not yet returned.
    m_bDoneAtOnce = std::this_thread::get_id() == m_startingThread;
    const bool bFailedAtOnce = m_bDoneAtOnce && error != ERROR_SUCCESS;
    const DWORD count = bFailedAtOnce ? 0 : std::min(bytes, m_params.length);
    if (m_params.type == Type::Read && count > 0 && pData)
        std::memcpy(m_params.pBuffer, pData, count);
    if (m_params.pOverlapped) {
        m_params.pOverlapped->Internal = error;
        m_params.pOverlapped->InternalHigh = count;
    }
    if (!bFailedAtOnce) {
        if (m_params.pEvent)
            m_params.pEvent->SetLocked();
        if (m_params.pRoutine)
            m_params.pIssuer->QueueApcLocked(Apc{m_params.pRoutine, error, count, m_params.pOverlapped});
    }
    m_error = error;
    m_bytes = count;
    m_bDone = true;

    // Nothing of the caller's is touched from here on.
    m_params.pBuffer = nullptr;
    m_params.pOverlapped = nullptr;
    m_params.pEvent.reset();
    m_params.pFile = nullptr;

    auto& pending = PendingRequests();
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [this](const std::shared_ptr<FileRequest>& p) { return p.get() == this; }),
                  pending.end());
    WakeWaitersLocked();
    return true;
}

std::shared_ptr<FileRequest> FileRequest::FindPendingLocked(const OVERLAPPED* pOverlapped)
{
    for (const std::shared_ptr<FileRequest>& pRequest : PendingRequests()) {
        if (pRequest->m_params.pOverlapped == pOverlapped)
            return pRequest;
    }
    return nullptr;
}

std::vector<std::shared_ptr<FileRequest>> FileRequest::AbortLocked(const FileObject* pFile,
                                                                   const ThreadState* pIssuer)
{
    std::vector<std::shared_ptr<FileRequest>> matching;
    for (const std::shared_ptr<FileRequest>& pRequest : PendingRequests()) {
        if (pRequest->m_params.pFile == pFile && (!pIssuer || pRequest->m_params.pIssuer.get() == pIssuer))
            matching.push_back(pRequest);
    }
    for (const std::shared_ptr<FileRequest>& pRequest : matching)
        pRequest->FinishLocked(ERROR_OPERATION_ABORTED, nullptr, 0);
    return matching;
}

} // namespace km90::platform
