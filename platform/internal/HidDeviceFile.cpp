/*
 * Serves one open handle on a HID interface. Reads are answered from a per-handle queue of input
 * reports, or parked until the model delivers one. Writes go to the interface's backend, and the
 * HID requests read the shared interface record or call the backend. All per-handle state is
 * guarded by the model lock, and each entry point checks liveness under it but calls the backend
 * only after releasing it. The model feeds reports in through DeliverLocked and ends everything
 * through DisconnectLocked, while Close detaches the handle from the record.
 */
#include "platform/internal/HidDeviceFile.h"

#include <algorithm>
#include <cstring>

namespace km90::platform {

namespace {

// Bound on the record's log of requested input buffer counts; once it is full the oldest entry is
// erased, so the log keeps the latest 4096.
constexpr std::size_t kMaxLoggedBufferRequests = 4096;

// Completes the request with the entry's error and bytes, so a queued read error ends the read as
// a failure; false means the request had already ended.
bool complete_read(const std::shared_ptr<IoRequest>& pRequest, const HidDeviceFile::InputEntry& entry)
{
    return pRequest->Complete(entry.error, entry.data.data(), static_cast<DWORD>(entry.data.size()));
}

} // namespace

HidDeviceFile::HidDeviceFile(std::shared_ptr<HidInterfaceRecord> pRecord, DWORD dwAccess, unsigned incarnation)
    : m_pRecord(std::move(pRecord)), m_dwAccess(dwAccess), m_incarnation(incarnation)
{
}

void HidDeviceFile::StartRead(const std::shared_ptr<IoRequest>& pRequest)
{
    // ModelLock rather than a plain guard: the Complete calls below may wake threads, and those
    // wakes go out only after the lock is released.
    ModelLock lock;
    if (!IsLiveLocked()) {
        pRequest->Complete(ERROR_DEVICE_NOT_CONNECTED, nullptr, 0);
        return;
    }
    // On the first read, the reports this handle dropped while it never read start counting for
    // the interface; from then on DropOldestLocked counts each drop in the record directly.
    if (!m_bHasRead) {
        m_bHasRead = true;
        m_pRecord->droppedInputReports += m_dropped;
    }
    const USHORT inputLength = m_pRecord->properties.inputReportByteLength;
    // The buffer may exceed the report length but not fall short: with 65-byte reports a 64-byte
    // read fails and a 100-byte read is accepted.
    if (inputLength == 0 || pRequest->GetLength() < inputLength) {
        pRequest->Complete(ERROR_INVALID_USER_BUFFER, nullptr, 0);
        return;
    }
    if (!m_queue.empty()) {
        // A request that has been ended meanwhile leaves the report queued.
        if (complete_read(pRequest, m_queue.front()))
            m_queue.pop_front();
        return;
    }
    // No report is waiting, so the read parks until DeliverLocked hands it one; waiters on
    // ModelReadsChanged see the new read under the lock.
    m_pendingReads.push_back(pRequest);
    ModelReadsChanged().notify_all();
}

void HidDeviceFile::StartWrite(const std::shared_ptr<IoRequest>& pRequest)
{
    std::shared_ptr<HidBackend> pBackend;
    {
        ModelLock lock;
        if (!IsLiveLocked()) {
            pRequest->Complete(ERROR_DEVICE_NOT_CONNECTED, nullptr, 0);
            return;
        }
        const USHORT outputLength = m_pRecord->properties.outputReportByteLength;
        // Unlike a read, a write must match the output report length exactly.
        if (outputLength == 0 || pRequest->GetLength() != outputLength) {
            pRequest->Complete(ERROR_INVALID_USER_BUFFER, nullptr, 0);
            return;
        }
        // Writes that have already ended are pruned here, so the list does not grow with every
        // finished write.
        m_pendingWrites.erase(std::remove_if(m_pendingWrites.begin(), m_pendingWrites.end(),
                                             [](const std::shared_ptr<IoRequest>& p) { return !p->IsPending(); }),
                              m_pendingWrites.end());
        m_pendingWrites.push_back(pRequest);
        pBackend = m_pRecord->pBackend;
    }
    // Called after the lock is released, since no backend runs under the model lock; the local
    // shared_ptr copy keeps the backend alive for the call.
    pBackend->StartOutputReport(pRequest);
}

void HidDeviceFile::Cancel(const std::shared_ptr<IoRequest>& pRequest)
{
    bool bWrite = false;
    {
        // A plain guard suffices because nothing here completes a request; only a write needs the
        // backend's cancel, and that runs after the unlock.
        std::lock_guard<std::mutex> lock(ModelMutex());
        m_pendingReads.erase(std::remove(m_pendingReads.begin(), m_pendingReads.end(), pRequest),
                             m_pendingReads.end());
        const auto it = std::find(m_pendingWrites.begin(), m_pendingWrites.end(), pRequest);
        if (it != m_pendingWrites.end()) {
            m_pendingWrites.erase(it);
            bWrite = true;
        }
    }
    if (bWrite)
        m_pRecord->pBackend->CancelOutputReport(pRequest);
}

void HidDeviceFile::Close()
{
    {
        std::lock_guard<std::mutex> lock(ModelMutex());
        m_bClosed = true;
        m_queue.clear();
        m_pendingReads.clear();
        m_pendingWrites.clear();
        auto& files = m_pRecord->files;
        // Removes this handle's entry from the interface's list and sweeps out entries of handles
        // already destroyed.
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [this](const std::weak_ptr<HidDeviceFile>& pFile) {
                                       const auto pLocked = pFile.lock();
                                       return !pLocked || pLocked.get() == this;
                                   }),
                    files.end());
    }
    // The backend is told of the close, with the handle's access rights, outside the lock.
    m_pRecord->pBackend->Closed(m_dwAccess);
}

DWORD HidDeviceFile::GetAttributes(HIDD_ATTRIBUTES& attributes) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    if (!IsLiveLocked())
        return ERROR_DEVICE_NOT_CONNECTED;
    const HidInterfaceProperties& properties = m_pRecord->properties;
    attributes.VendorID = properties.vendorId;
    attributes.ProductID = properties.productId;
    attributes.VersionNumber = properties.versionNumber;
    return ERROR_SUCCESS;
}

DWORD HidDeviceFile::GetCaps(HIDP_CAPS& caps) const
{
    DWORD error = ERROR_SUCCESS;
    const std::shared_ptr<HidBackend> pBackend = LiveBackend(error);
    if (!pBackend)
        return error;
    error = pBackend->CheckPreparsedData();
    if (error != ERROR_SUCCESS)
        return error;
    // The properties never change once the interface exists.
    const HidInterfaceProperties& properties = m_pRecord->properties;
    // Zeroing first leaves every field not set below at 0; a single link collection node is
    // reported.
    caps = HIDP_CAPS{};
    caps.Usage = properties.usage;
    caps.UsagePage = properties.usagePage;
    caps.InputReportByteLength = properties.inputReportByteLength;
    caps.OutputReportByteLength = properties.outputReportByteLength;
    caps.FeatureReportByteLength = properties.featureReportByteLength;
    caps.NumberLinkCollectionNodes = 1;
    return ERROR_SUCCESS;
}

DWORD HidDeviceFile::GetNumInputBuffers(ULONG& count) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    if (!IsLiveLocked())
        return ERROR_DEVICE_NOT_CONNECTED;
    count = m_numInputBuffers;
    return ERROR_SUCCESS;
}

DWORD HidDeviceFile::SetNumInputBuffers(ULONG count)
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    if (!IsLiveLocked())
        return ERROR_DEVICE_NOT_CONNECTED;
    // Every request is logged, a rejected one included, before the range check.
    auto& requests = m_pRecord->inputBufferRequests;
    if (requests.size() >= kMaxLoggedBufferRequests)
        requests.erase(requests.begin());
    requests.push_back(count);
    if (count < HID_MIN_INPUT_BUFFERS || count > m_pRecord->inputBufferLimit)
        return ERROR_INVALID_PARAMETER;
    m_numInputBuffers = count;
    // Shrinking below the queued count drops the oldest reports at once: 10 queued reports and a
    // new count of 4 drop 6.
    DropOldestLocked();
    return ERROR_SUCCESS;
}

DWORD HidDeviceFile::GetString(HidString which, ULONG index, void* pBuffer, ULONG length) const
{
    // The buffer is checked before liveness, so a bad buffer fails with ERROR_INVALID_USER_BUFFER
    // even on a dead handle.
    if (!pBuffer || length < sizeof(char16_t))
        return ERROR_INVALID_USER_BUFFER;
    DWORD error = ERROR_SUCCESS;
    const std::shared_ptr<HidBackend> pBackend = LiveBackend(error);
    if (!pBackend)
        return error;
    std::u16string text;
    error = pBackend->GetString(which, index, text);
    if (error != ERROR_SUCCESS)
        return error;
    // An odd trailing byte goes unused. With length 7 the capacity is 3 units, so ABCDE comes out
    // as ABC with no terminator, and AB comes out as AB followed by a 0 unit.
    const std::size_t capacity = length / sizeof(char16_t);
    const std::size_t units = std::min(text.size(), capacity);
    std::memcpy(pBuffer, text.data(), units * sizeof(char16_t));
    if (units < capacity) {
        const char16_t terminator = 0;
        std::memcpy(static_cast<BYTE*>(pBuffer) + units * sizeof(char16_t), &terminator, sizeof(terminator));
    }
    return ERROR_SUCCESS;
}

DWORD HidDeviceFile::GetFeature(void* pReport, ULONG length) const
{
    DWORD error = ERROR_SUCCESS;
    const std::shared_ptr<HidBackend> pBackend = FeatureBackend(pReport, length, error);
    if (!pBackend)
        return error;
    // The backend gets the feature report length, not the caller's possibly larger buffer length,
    // so exactly one report's bytes are filled.
    return pBackend->GetFeatureReport(static_cast<BYTE*>(pReport), m_pRecord->properties.featureReportByteLength);
}

DWORD HidDeviceFile::SetFeature(const void* pReport, ULONG length) const
{
    DWORD error = ERROR_SUCCESS;
    const std::shared_ptr<HidBackend> pBackend = FeatureBackend(pReport, length, error);
    if (!pBackend)
        return error;
    // Likewise only one feature report's bytes are taken from the caller's buffer.
    return pBackend->SetFeatureReport(static_cast<const BYTE*>(pReport),
                                      m_pRecord->properties.featureReportByteLength);
}

bool HidDeviceFile::IsReaderLocked() const
{
    return (m_dwAccess & GENERIC_READ) != 0;
}

bool HidDeviceFile::DeliverLocked(const InputEntry& entry)
{
    // Returns true whenever the entry was taken, delivered or queued; false tells the model this
    // handle takes no reports.
    if (!IsReaderLocked() || !IsLiveLocked())
        return false;
    while (!m_pendingReads.empty()) {
        const std::shared_ptr<IoRequest> pRequest = m_pendingReads.front();
        m_pendingReads.pop_front();
        // A read that has already ended refuses the entry; it is dropped from the list and the
        // next oldest read is tried.
        if (complete_read(pRequest, entry))
            return true;
    }
    // Queued only when no pending read accepted it, which may evict the oldest queued report.
    PushLocked(entry);
    return true;
}

std::vector<std::shared_ptr<IoRequest>> HidDeviceFile::DisconnectLocked()
{
    // Every parked request is completed with the error before the lists are cleared; the writes
    // also go back to the caller, for the backend.
    for (const std::shared_ptr<IoRequest>& pRequest : m_pendingReads)
        pRequest->Complete(ERROR_DEVICE_NOT_CONNECTED, nullptr, 0);
    for (const std::shared_ptr<IoRequest>& pRequest : m_pendingWrites)
        pRequest->Complete(ERROR_DEVICE_NOT_CONNECTED, nullptr, 0);
    m_pendingReads.clear();
    m_queue.clear();
    std::vector<std::shared_ptr<IoRequest>> writes;
    writes.swap(m_pendingWrites);
    return writes;
}

std::size_t HidDeviceFile::GetPendingReadCountLocked() const
{
    return IsLiveLocked() ? m_pendingReads.size() : 0;
}

bool HidDeviceFile::IsLiveLocked() const
{
    // The incarnation test keeps a handle opened before a removal dead even after the interface
    // comes back.
    return !m_bClosed && m_pRecord->bPresent && !m_pRecord->bRemoved && m_pRecord->incarnation == m_incarnation;
}

std::shared_ptr<HidBackend> HidDeviceFile::LiveBackend(DWORD& error) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    if (!IsLiveLocked()) {
        error = ERROR_DEVICE_NOT_CONNECTED;
        return nullptr;
    }
    return m_pRecord->pBackend;
}

std::shared_ptr<HidBackend> HidDeviceFile::FeatureBackend(const void* pReport, ULONG length, DWORD& error) const
{
    // Properties are read without the lock since they never change; the buffer is checked before
    // liveness, as in GetString.
    const USHORT featureLength = m_pRecord->properties.featureReportByteLength;
    if (!pReport || featureLength == 0 || length < featureLength) {
        error = ERROR_INVALID_USER_BUFFER;
        return nullptr;
    }
    return LiveBackend(error);
}

void HidDeviceFile::PushLocked(InputEntry entry)
{
    m_queue.push_back(std::move(entry));
    DropOldestLocked();
}

void HidDeviceFile::DropOldestLocked()
{
    // m_dropped counts every drop of this handle. The record counts a drop only once the handle
    // has read, and StartRead adds the earlier drops at that point.
    while (m_queue.size() > m_numInputBuffers) {
        m_queue.pop_front();
        ++m_dropped;
        if (m_bHasRead)
            ++m_pRecord->droppedInputReports;
    }
}

} // namespace km90::platform
