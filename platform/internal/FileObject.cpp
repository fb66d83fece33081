#include "platform/internal/FileObject.h"

#include "platform/internal/FileRequest.h"
#include "platform/internal/KernelCore.h"

namespace km90::platform {

void FileObject::EndStartLocked()
{
    if (--m_starting == 0 && m_bClosed)
        m_startsDone.notify_all();
}

void FileObject::OnClose()
{
    std::vector<std::shared_ptr<FileRequest>> aborted;
    {
        std::unique_lock<std::mutex> lock(KernelCore::Instance().Mutex());
        m_bClosed = true;
        aborted = FileRequest::AbortLocked(this, nullptr);
        m_startsDone.wait(lock, [this] { return m_starting == 0; });
    }
    for (const std::shared_ptr<FileRequest>& pRequest : aborted)
        m_pDevice->Cancel(pRequest);
    m_pDevice->Close();
}

} // namespace km90::platform
