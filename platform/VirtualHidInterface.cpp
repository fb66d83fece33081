#include "platform/VirtualHidInterface.h"

#include <algorithm>
#include <chrono>

namespace km90::platform {

namespace {

// The logs keep the newest reports beyond this, so that a long run (the
// demo with a simulated meter) does not grow without bound.
constexpr std::size_t kMaxLoggedReports = 4096;

// The interfaces whose output report handler runs on this thread.
thread_local std::vector<const VirtualHidInterface*> t_handlersRunning;

void append_bounded(std::vector<std::vector<BYTE>>& log, const BYTE* pData, std::size_t length)
{
    // When full, the oldest report is dropped first, so at 4096 entries the size stays 4096 after
    // the append.
    if (log.size() >= kMaxLoggedReports)
        log.erase(log.begin());
    log.emplace_back(pData, pData + length);
}

std::vector<BYTE> sized_to(const std::vector<BYTE>& report, std::size_t length)
{
    // Pads with zeros or cuts off: {5, 1} sized to 4 gives {5, 1, 0, 0}, and {5, 1, 2} sized to 2
    // gives {5, 1}.
    std::vector<BYTE> sized(length, 0);
    std::copy_n(report.begin(), std::min(length, report.size()), sized.begin());
    return sized;
}

} // namespace

VirtualHidInterface::VirtualHidInterface(const VirtualUsbDeviceInfo& device, const VirtualHidInterfaceInfo& info)
    : m_device(device), m_info(info)
{
}

VirtualHidInterface::~VirtualHidInterface() = default;

std::string VirtualHidInterface::GetDevicePath() const
{
    return DeviceModel::Instance().GetDevicePath(GetDevInst());
}

DEVINST VirtualHidInterface::GetUsbDeviceDevInst() const
{
    const DeviceModel& model = DeviceModel::Instance();
    const DEVINST parent = model.GetParent(GetDevInst());
    // An interface of a composite device sits below a USB interface node, so one level more is
    // skipped; for a simple device the parent is already the USB device.
    return model.GetKind(parent) == DeviceNodeKind::UsbInterface ? model.GetParent(parent) : parent;
}

bool VirtualHidInterface::Unplug()
{
    return DeviceModel::Instance().SetPlugged(GetDevInst(), false);
}

bool VirtualHidInterface::Plug()
{
    return DeviceModel::Instance().SetPlugged(GetDevInst(), true);
}

bool VirtualHidInterface::IsPresent() const
{
    return DeviceModel::Instance().IsPresent(GetDevInst());
}

std::size_t VirtualHidInterface::InjectInputReport(const void* pReport, std::size_t length)
{
    return DeviceModel::Instance().DeliverInputReport(GetDevInst(), static_cast<const BYTE*>(pReport), length);
}

std::size_t VirtualHidInterface::InjectInputReport(const std::vector<BYTE>& report)
{
    return InjectInputReport(report.data(), report.size());
}

std::size_t VirtualHidInterface::InjectReadError(DWORD error)
{
    return DeviceModel::Instance().DeliverReadError(GetDevInst(), error);
}

std::size_t VirtualHidInterface::GetPendingReadCount() const
{
    return DeviceModel::Instance().GetPendingReadCount(GetDevInst());
}

bool VirtualHidInterface::WaitForPendingReads(std::size_t count, DWORD timeoutMs) const
{
    return DeviceModel::Instance().WaitForPendingReads(GetDevInst(), count, timeoutMs);
}

void VirtualHidInterface::SetWriteMode(WriteMode mode, DWORD failure)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeMode = mode;
    m_writeFailure = failure;
}

std::size_t VirtualHidInterface::ReleasePendingWrites(DWORD error)
{
    std::deque<std::shared_ptr<IoRequest>> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out under the lock and completed outside it, so a handler run by Take may call
        // back into this object.
        released.swap(m_pendingWrites);
        // Wakes WaitForPendingWrites, which now sees an empty queue.
        m_writesChanged.notify_all();
    }
    std::size_t completed = 0;
    for (const std::shared_ptr<IoRequest>& pRequest : released) {
        // A request that has already stopped pending while queued is skipped and not counted.
        if (!pRequest->IsPending())
            continue;
        // A successful release counts as the device taking the report: it is logged and the
        // handler runs. An error logs nothing and reports 0 bytes.
        if (error == ERROR_SUCCESS)
            Take(pRequest->GetData(), pRequest->GetLength());
        if (pRequest->Complete(error, nullptr, error == ERROR_SUCCESS ? pRequest->GetLength() : 0))
            ++completed;
    }
    return completed;
}

std::size_t VirtualHidInterface::GetPendingWriteCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pendingWrites.size();
}

bool VirtualHidInterface::WaitForPendingWrites(std::size_t count, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // False on time-out; a count of 0 is met at once.
    return m_writesChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [this, count] { return m_pendingWrites.size() >= count; });
}

std::vector<std::vector<BYTE>> VirtualHidInterface::GetWrittenReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}

void VirtualHidInterface::ClearWrittenReports()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_written.clear();
}

void VirtualHidInterface::SetOutputReportHandler(OutputReportHandler handler)
{
    // Calls of the handler already running on this thread are not waited for. Without this, a
    // handler that replaces itself would wait for its own call forever: from inside it ownCalls is
    // 1, and the wait ends once other threads' calls finish.
    const auto ownCalls = static_cast<unsigned>(
        std::count(t_handlersRunning.begin(), t_handlersRunning.end(), this));
    std::unique_lock<std::mutex> lock(m_mutex);
    // An empty handler clears it. The shared pointer lets a running call keep the old handler
    // alive while it is replaced.
    m_pHandler = handler ? std::make_shared<const OutputReportHandler>(std::move(handler)) : nullptr;
    // On return no call of the old handler is still running on another thread; later reports get
    // the new handler.
    m_handlerIdle.wait(lock, [this, ownCalls] { return m_handlerCalls <= ownCalls; });
}

void VirtualHidInterface::SetAccessRefused(DWORD error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accessRefused = error;
}

void VirtualHidInterface::SetOpenRefused(DWORD error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openRefused = error;
}

void VirtualHidInterface::SetPreparsedDataRefused(DWORD error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_preparsedRefused = error;
}

std::size_t VirtualHidInterface::GetOpenHandleCount() const
{
    return DeviceModel::Instance().GetOpenHandleCount(GetDevInst());
}

void VirtualHidInterface::SetInputBufferLimit(ULONG maximum)
{
    DeviceModel::Instance().SetInputBufferLimit(GetDevInst(), maximum);
}

std::vector<ULONG> VirtualHidInterface::GetInputBufferRequests() const
{
    return DeviceModel::Instance().GetInputBufferRequests(GetDevInst());
}

std::size_t VirtualHidInterface::GetDroppedInputReportCount() const
{
    return DeviceModel::Instance().GetDroppedInputReportCount(GetDevInst());
}

void VirtualHidInterface::SetFeatureAnswer(const std::vector<BYTE>& report)
{
    // An empty report is ignored. The first byte is the report ID key, and the answer is stored at
    // featureReportByteLength.
    if (report.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_features[report[0]] = sized_to(report, m_info.featureReportByteLength);
}

void VirtualHidInterface::SetFeatureRefused(DWORD error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_featureRefused = error;
}

std::vector<std::vector<BYTE>> VirtualHidInterface::GetSetFeatureReports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_setFeatures;
}

DWORD VirtualHidInterface::Open(DWORD dwDesiredAccess)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An open refusal wins whatever the access; an access refusal applies only when read or write
    // is asked for, so access 0 still opens.
    if (m_openRefused != ERROR_SUCCESS)
        return m_openRefused;
    if ((dwDesiredAccess & (GENERIC_READ | GENERIC_WRITE)) != 0 && m_accessRefused != ERROR_SUCCESS)
        return m_accessRefused;
    return ERROR_SUCCESS;
}

void VirtualHidInterface::Closed(DWORD) {}

void VirtualHidInterface::StartOutputReport(const std::shared_ptr<IoRequest>& pRequest)
{
    DWORD failure = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (m_writeMode) {
        // The request is only queued, and only while it is still pending; it completes when
        // ReleasePendingWrites runs.
        case WriteMode::Stall:
            if (pRequest->IsPending())
                m_pendingWrites.push_back(pRequest);
            m_writesChanged.notify_all();
            return;
        case WriteMode::FailAtOnce:
            // A FailAtOnce failure of ERROR_SUCCESS falls through to the completing path below.
            failure = m_writeFailure;
            break;
        case WriteMode::CompleteAtOnce:
            break;
        }
    }
    if (failure != ERROR_SUCCESS) {
        pRequest->Complete(failure, nullptr, 0);
        return;
    }
    // A request that stopped pending in the meantime is neither taken nor completed.
    if (!pRequest->IsPending())
        return;
    Take(pRequest->GetData(), pRequest->GetLength());
    pRequest->Complete(ERROR_SUCCESS, nullptr, pRequest->GetLength());
}

void VirtualHidInterface::CancelOutputReport(const std::shared_ptr<IoRequest>& pRequest)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only drops the request from the queue; it does not complete it.
    m_pendingWrites.erase(std::remove(m_pendingWrites.begin(), m_pendingWrites.end(), pRequest),
                          m_pendingWrites.end());
    m_writesChanged.notify_all();
}

DWORD VirtualHidInterface::CheckPreparsedData()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_preparsedRefused;
}

DWORD VirtualHidInterface::GetString(HidString which, ULONG index, std::u16string& text)
{
    const std::optional<std::u16string>* pString = nullptr;
    switch (which) {
    case HidString::Manufacturer:
        pString = &m_device.manufacturer;
        break;
    case HidString::Product:
        pString = &m_device.product;
        break;
    case HidString::SerialNumber:
        pString = &m_device.serialNumber;
        break;
    case HidString::Indexed: {
        const auto it = m_device.indexedStrings.find(index);
        if (it == m_device.indexedStrings.end())
            return ERROR_GEN_FAILURE;
        text = it->second;
        return ERROR_SUCCESS;
    }
    }
    // A string left unset in the device info fails with ERROR_GEN_FAILURE.
    if (!pString || !pString->has_value())
        return ERROR_GEN_FAILURE;
    text = **pString;
    return ERROR_SUCCESS;
}

DWORD VirtualHidInterface::GetFeatureReport(BYTE* pReport, DWORD length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_featureRefused != ERROR_SUCCESS)
        return m_featureRefused;
    // Looked up by the report ID in the caller's first byte. The answer is resized to the caller's
    // length: a stored 8-byte answer with length 4 fills 4 bytes.
    const auto it = m_features.find(pReport[0]);
    if (it == m_features.end())
        return ERROR_GEN_FAILURE;
    const std::vector<BYTE> answer = sized_to(it->second, length);
    std::copy(answer.begin(), answer.end(), pReport);
    return ERROR_SUCCESS;
}

DWORD VirtualHidInterface::SetFeatureReport(const BYTE* pReport, DWORD length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_featureRefused != ERROR_SUCCESS)
        return m_featureRefused;
    // The report becomes the answer for later GetFeatureReport calls with the same ID, kept at the
    // written length, and is logged.
    m_features[pReport[0]] = std::vector<BYTE>(pReport, pReport + length);
    append_bounded(m_setFeatures, pReport, length);
    return ERROR_SUCCESS;
}

HidInterfaceProperties VirtualHidInterface::GetProperties() const
{
    HidInterfaceProperties properties;
    properties.vendorId = m_device.vendorId;
    properties.productId = m_device.productId;
    properties.versionNumber = m_device.versionNumber;
    properties.usagePage = m_info.usagePage;
    properties.usage = m_info.usage;
    properties.inputReportByteLength = m_info.inputReportByteLength;
    properties.outputReportByteLength = m_info.outputReportByteLength;
    properties.featureReportByteLength = m_info.featureReportByteLength;
    // The path comes from the interface info, not from the model.
    properties.devicePath = m_info.devicePath;
    return properties;
}

void VirtualHidInterface::Take(const BYTE* pReport, std::size_t length)
{
    std::shared_ptr<const OutputReportHandler> pHandler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Logged before the handler runs, and logged even with no handler set.
        append_bounded(m_written, pReport, length);
        pHandler = m_pHandler;
        // Counted under the same lock that read the handler, so SetOutputReportHandler's wait
        // cannot miss this call.
        if (pHandler)
            ++m_handlerCalls;
    }
    if (!pHandler)
        return;
    // Marks the call on this thread so that a SetOutputReportHandler made from inside the handler
    // does not wait for it.
    t_handlersRunning.push_back(this);
    (*pHandler)(pReport, length);
    t_handlersRunning.pop_back();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ends the count and wakes any SetOutputReportHandler waiting for the handler to go idle.
    --m_handlerCalls;
    m_handlerIdle.notify_all();
}

} // namespace km90::platform
