/*
 * Connects one HID interface to its hidraw character node, or to a SOCK_SEQPACKET socket at the
 * same path. Opens that ask for read or write access share one HidrawChannel, started on the first
 * such open and counted by m_openCount. The channel is retired on the last close, on unplug, or on
 * an open that finds it no longer alive. m_openMutex serializes open, close and unplug, so
 * channels start and retire in order, while m_mutex only guards the channel pointer and the
 * interface info for short reads. Feature reports use the live channel's descriptor, or else a
 * node opened just for that call.
 */
#include "platform/linux/HidrawBackend.h"

#include "platform/DeviceModel.h"
#include "platform/Win32Error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace km90::platform {

namespace {

// The most an ioctl's size field can name.
constexpr DWORD kMaxIoctlBytes = (1u << _IOC_SIZEBITS) - 1;

bool has_file_access(DWORD dwDesiredAccess)
{
    // An open with neither read nor write access starts and counts no channel; Closed applies the
    // same test, so the counts stay paired.
    return (dwDesiredAccess & (GENERIC_READ | GENERIC_WRITE)) != 0;
}

// A SOCK_SEQPACKET connection to the simulator's node; -1 with errno.
int connect_socket(const std::string& path, int sendBufferBytes)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, which the zero-initialized address already
    // supplies.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved because close may overwrite it before the caller reads it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

DWORD get_feature(int fd, bool bSocket, BYTE* pReport, DWORD length)
{
    // Only the hidraw node takes the feature-report ioctls; a socket node gives
    // ERROR_NOT_SUPPORTED.
    if (bSocket)
        return ERROR_NOT_SUPPORTED;
    // The length is encoded in the ioctl number's size field, so a larger length cannot be named.
    if (length > kMaxIoctlBytes)
        return ERROR_INVALID_PARAMETER;
    // The caller's bytes are copied in, so the first byte, the report id, reaches the driver.
    std::vector<BYTE> buffer(pReport, pReport + length);
    const int got = ::ioctl(fd, HIDIOCGFEATURE(length), buffer.data());
    if (got < 0)
        return Win32ErrorFromErrno(errno);
    // What the device did not send reads as zeros, not as the caller's old bytes.
    const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(got), length);
    // Example: length 9 and got 5 leave bytes 5 to 8 zero.
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(taken), buffer.end(), 0);
    std::memcpy(pReport, buffer.data(), length);
    return ERROR_SUCCESS;
}

DWORD set_feature(int fd, bool bSocket, const BYTE* pReport, DWORD length)
{
    if (bSocket)
        return ERROR_NOT_SUPPORTED;
    if (length > kMaxIoctlBytes)
        return ERROR_INVALID_PARAMETER;
    std::vector<BYTE> buffer(pReport, pReport + length);
    if (::ioctl(fd, HIDIOCSFEATURE(length), buffer.data()) < 0)
        return Win32ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

} // namespace

HidrawBackend::HidrawBackend(const HidrawInterfaceInfo& info, std::function<void()> onLost)
    : m_onLost(std::move(onLost)), m_info(info)
{
}

HidrawBackend::~HidrawBackend() = default;

void HidrawBackend::Plugged(const HidrawInterfaceInfo& info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the info changes; an open channel keeps its descriptor until it is retired.
    m_info = info;
}

void HidrawBackend::Unplugged()
{
    // m_openMutex is taken before m_mutex here and in every other function that takes both.
    std::lock_guard<std::mutex> openLock(m_openMutex);
    std::shared_ptr<HidrawChannel> pChannel;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Moving the pointer out under m_mutex makes LiveChannel return null at once. Retiring
        // happens outside m_mutex because stopping and joining can wait.
        pChannel = std::move(m_pChannel);
    }
    if (pChannel)
        RetireLocked(std::move(pChannel));
}

DWORD HidrawBackend::Open(DWORD dwDesiredAccess)
{
    if (!has_file_access(dwDesiredAccess))
        return ERROR_SUCCESS;
    std::lock_guard<std::mutex> openLock(m_openMutex);
    HidrawInterfaceInfo info;
    std::shared_ptr<HidrawChannel> pOld;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A live channel only gains a count. A channel that is no longer alive is retired and
        // replaced by a new one on a fresh descriptor.
        if (m_pChannel && m_pChannel->IsAlive()) {
            ++m_openCount;
            return ERROR_SUCCESS;
        }
        pOld = std::move(m_pChannel);
        info = m_info;
    }
    if (pOld)
        RetireLocked(std::move(pOld));

    HidrawChannel::Params params;
    DWORD error = ERROR_SUCCESS;
    // OpenNode sets bSocket from the node's file type; on failure it returns -1 and sets error.
    params.fd = OpenNode(info.nodePath, params.bSocket, error);
    if (params.fd < 0)
        return error;
    params.bNumberedReports = info.bNumberedReports;
    // The model found the interface by this path to call Open, so it knows it.
    params.devInst = DeviceModel::Instance().FindHidInterface(info.properties.devicePath.c_str());
    params.onLost = m_onLost;
    std::shared_ptr<HidrawChannel> pChannel = HidrawChannel::Start(std::move(params), error);
    if (!pChannel)
        return error;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pChannel = std::move(pChannel);
    }
    // m_openCount is read and changed only under m_openMutex, so it needs no other lock.
    ++m_openCount;
    return ERROR_SUCCESS;
}

void HidrawBackend::Closed(DWORD dwDesiredAccess)
{
    if (!has_file_access(dwDesiredAccess))
        return;
    std::lock_guard<std::mutex> openLock(m_openMutex);
    // The count never goes below zero, even if Closed is called more often than Open counted.
    if (m_openCount > 0)
        --m_openCount;
    std::shared_ptr<HidrawChannel> pChannel;
    // At zero the channel is retired. If Unplugged already took it, the pointer is null and
    // nothing more happens.
    if (m_openCount == 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        pChannel = std::move(m_pChannel);
    }
    if (pChannel)
        RetireLocked(std::move(pChannel));
}

void HidrawBackend::StartOutputReport(const std::shared_ptr<IoRequest>& pRequest)
{
    const std::shared_ptr<HidrawChannel> pChannel = LiveChannel();
    if (pChannel)
        pChannel->QueueWrite(pRequest);
    else
        pRequest->Complete(ERROR_DEVICE_NOT_CONNECTED, nullptr, 0);
}

void HidrawBackend::CancelOutputReport(const std::shared_ptr<IoRequest>& pRequest)
{
    std::shared_ptr<HidrawChannel> pChannel;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The alive test is skipped here, so a write queued on a channel that has since failed can
        // still be cancelled on it.
        pChannel = m_pChannel;
    }
    if (pChannel)
        pChannel->CancelWrite(pRequest);
}

DWORD HidrawBackend::CheckPreparsedData()
{
    // The report descriptor was parsed when the interface was found.
    return ERROR_SUCCESS;
}

DWORD HidrawBackend::GetString(HidString which, ULONG index, std::u16string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::optional<std::u16string>* pString = nullptr;
    switch (which) {
    case HidString::Manufacturer:
        pString = &m_info.manufacturer;
        break;
    case HidString::Product:
        pString = &m_info.product;
        break;
    case HidString::SerialNumber:
        pString = &m_info.serialNumber;
        break;
    case HidString::Indexed:
        // Index 0 is the language table, which the device descriptor never names.
        if (index == 0)
            break;
        if (index == m_info.iManufacturer)
            pString = &m_info.manufacturer;
        else if (index == m_info.iProduct)
            pString = &m_info.product;
        else if (index == m_info.iSerialNumber)
            pString = &m_info.serialNumber;
        break;
    }
    if (!pString || !pString->has_value())
        return ERROR_GEN_FAILURE;
    text = **pString;
    return ERROR_SUCCESS;
}

DWORD HidrawBackend::GetFeatureReport(BYTE* pReport, DWORD length)
{
    // The lambda keeps the caller's pointer only for the length of this synchronous call.
    return WithChannel([pReport, length](int fd, bool bSocket) { return get_feature(fd, bSocket, pReport, length); });
}

DWORD HidrawBackend::SetFeatureReport(const BYTE* pReport, DWORD length)
{
    return WithChannel([pReport, length](int fd, bool bSocket) { return set_feature(fd, bSocket, pReport, length); });
}

std::shared_ptr<HidrawChannel> HidrawBackend::LiveChannel() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pChannel && m_pChannel->IsAlive() ? m_pChannel : nullptr;
}

int HidrawBackend::OpenNode(const std::string& nodePath, bool& bSocket, DWORD& error) const
{
    struct stat info {};
    if (::stat(nodePath.c_str(), &info) != 0) {
        error = Win32ErrorFromErrno(errno);
        return -1;
    }
    // stat follows symbolic links, so a link to the node is judged by its target's type.
    bSocket = S_ISSOCK(info.st_mode);
    if (!bSocket && !S_ISCHR(info.st_mode)) {
        error = ERROR_FILE_NOT_FOUND;
        return -1;
    }
    const int fd = bSocket ? connect_socket(nodePath, kSocketSendBufferBytes)
                           : ::open(nodePath.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0)
        return fd;
    // A socket nobody listens on any more: the device has just gone.
    error = bSocket && errno == ECONNREFUSED ? ERROR_DEVICE_NOT_CONNECTED : Win32ErrorFromErrno(errno);
    return -1;
}

void HidrawBackend::RetireLocked(std::shared_ptr<HidrawChannel> pChannel)
{
    // Callers hold m_openMutex. A channel whose thread is still inside a write is kept in
    // m_retired, and each later retire drops the ones that have since finished.
    pChannel->Stop();
    const bool bFinished = pChannel->JoinUnlessWriting();
    m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                   [](const std::shared_ptr<HidrawChannel>& p) { return p->IsFinished(); }),
                    m_retired.end());
    if (!bFinished)
        m_retired.push_back(std::move(pChannel));
}

DWORD HidrawBackend::WithChannel(const std::function<DWORD(int fd, bool bSocket)>& call)
{
    if (const std::shared_ptr<HidrawChannel> pChannel = LiveChannel())
        return call(pChannel->Fd(), pChannel->IsSocket());
    std::string nodePath;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        nodePath = m_info.nodePath;
    }
    bool bSocket = false;
    DWORD error = ERROR_SUCCESS;
    // The node opened here serves this one call only and is closed right after it; the path comes
    // from m_info as it stood when it was read above.
    const int fd = OpenNode(nodePath, bSocket, error);
    if (fd < 0)
        return error;
    error = call(fd, bSocket);
    ::close(fd);
    return error;
}

} // namespace km90::platform
