/*
 * Counts the provider Start* calls under way and closes a file in a fixed order: abort pending
 * requests, wait for the starts to finish, cancel the aborted requests, then close.
 */
#include "platform/internal/FileObject.h"

#include "platform/internal/FileRequest.h"
#include "platform/internal/KernelCore.h"

namespace km90::platform {

void FileObject::EndStartLocked()
{
    // Only a closing file has a waiter, so the wakeup is sent only then.
    if (--m_starting == 0 && m_bClosed)
        m_startsDone.notify_all();
}

void FileObject::OnClose()
{
    std::vector<std::shared_ptr<FileRequest>> aborted;
    {
        KernelLock lock;
        m_bClosed = true;
        aborted = FileRequest::AbortLocked(this, nullptr);
    }
    {
        // A closed file takes no new request, so the count only falls.
        KernelLock lock;
        m_startsDone.wait(lock.Unique(), [this] { return m_starting == 0; });
    }
    for (const std::shared_ptr<FileRequest>& pRequest : aborted)
        m_pDevice->Cancel(pRequest);
    m_pDevice->Close();
}

} // namespace km90::platform
