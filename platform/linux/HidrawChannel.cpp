/*
 * Runs one open hidraw file on two threads. The reader polls the file and a stop eventfd and
 * passes each report to DeviceModel::DeliverInputReport. The writer takes IoRequests off a queue
 * guarded by m_mutex and sends them with send() on a socket or write() on a character device.
 * Stop() sets m_bStopping under the lock and signals the stop eventfd, which is never drained, so
 * both poll loops keep seeing it; a second eventfd wakes the writer when the queue changes. Lose()
 * acts once, from whichever thread first sees the node gone, and the destructor stops, joins and
 * then closes all three descriptors.
 */
#include "platform/linux/HidrawChannel.h"

#include "platform/DeviceModel.h"
#include "platform/Win32Error.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace km90::platform {

namespace {

// The longest report the kernel's HID core hands to hidraw.
constexpr std::size_t kMaxReportBytes = 16384;

// Any of these bits on the hidraw fd means the node is gone or the fd unusable; the reader uses it
// only to tell a spurious EAGAIN from one after a hangup.
bool is_hangup(short revents)
{
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// One read resets the eventfd counter to zero, so the next poll blocks until another Wake; on an
// empty counter the non-blocking read just gives EAGAIN, which is ignored.
void drain(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

// A socket write that finds the other end gone.
bool is_socket_gone(int error)
{
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

} // namespace

HidrawChannel::HidrawChannel(Params params) : m_params(std::move(params)) {}

std::shared_ptr<HidrawChannel> HidrawChannel::Start(Params params, DWORD& error)
{
    // Built with new because the constructor is private. On a failure below, dropping pChannel
    // runs the destructor, which closes params.fd and any eventfd made and joins a reader thread
    // already started.
    std::shared_ptr<HidrawChannel> pChannel(new HidrawChannel(std::move(params)));
    pChannel->m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pChannel->m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pChannel->m_stopFd < 0 || pChannel->m_wakeFd < 0) {
        error = Win32ErrorFromErrno(errno);
        return nullptr;
    }
    try {
        // The threads get the raw pointer; the destructor joins both before the object goes, so
        // neither outlives it.
        pChannel->m_reader = std::thread(&HidrawChannel::RunReader, pChannel.get());
        pChannel->m_writer = std::thread(&HidrawChannel::RunWriter, pChannel.get());
    } catch (const std::system_error&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return pChannel;
}

HidrawChannel::~HidrawChannel()
{
    Stop();
    if (m_reader.joinable())
        m_reader.join();
    if (m_writer.joinable())
        m_writer.join();
    // Closed only after both joins, so no thread is still polling or reading these descriptors.
    for (const int fd : {m_params.fd, m_stopFd, m_wakeFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool HidrawChannel::IsAlive() const
{
    return !m_bLost.load() && !IsStopping();
}

bool HidrawChannel::IsFinished() const
{
    return m_bReaderDone.load() && m_bWriterDone.load();
}

void HidrawChannel::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second Stop() does nothing. The flag is set under m_mutex because Lose() checks it
        // under the same lock: its read error is delivered either wholly before this point or not
        // at all.
        if (m_bStopping)
            return;
        m_bStopping = true;
    }
    Wake(m_stopFd);
}

bool HidrawChannel::JoinUnlessWriting()
{
    bool bWriting = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Read under the lock the writer holds when it pops a request and sets the flag. If it is
        // false here, m_bStopping is already set, so the writer breaks at its next check instead
        // of starting a write.
        bWriting = m_bInDeviceWrite;
    }
    if (m_reader.joinable())
        m_reader.join();
    // Stopped and not writing: the writer starts no write any more.
    if (!bWriting && m_writer.joinable())
        m_writer.join();
    return IsFinished();
}

void HidrawChannel::QueueWrite(const std::shared_ptr<IoRequest>& pRequest)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The check and the push share the lock with RunWriter's final swap. So every request is
        // written, failed by the writer as abandoned, or failed here, and none is left behind in
        // the queue.
        if (!m_bStopping && !m_bLost.load()) {
            m_queue.push_back(pRequest);
            Wake(m_wakeFd);
            return;
        }
    }
    // Completed outside the lock, so the completion never runs with m_mutex held.
    pRequest->Complete(ERROR_DEVICE_NOT_CONNECTED, nullptr, 0);
}

void HidrawChannel::CancelWrite(const std::shared_ptr<IoRequest>& pRequest)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Removing covers a request still queued. A request already taken is left to the writer, which
    // checks IsPending before sending and again after every wait.
    m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), pRequest), m_queue.end());
    Wake(m_wakeFd);
}

void HidrawChannel::RunReader()
{
    // Room for a report id in front of a report that comes without one.
    std::vector<BYTE> buffer(1 + kMaxReportBytes, 0);
    // An unnumbered report is read one byte in, so buffer[0], zeroed once and never written,
    // becomes report id 0. For example, an 8-byte read is delivered as 9 bytes with 0 first.
    BYTE* const pData = m_params.bNumberedReports ? buffer.data() : buffer.data() + 1;
    const std::size_t prefix = m_params.bNumberedReports ? 0 : 1;
    DeviceModel& model = DeviceModel::Instance();
    for (;;) {
        pollfd fds[] = {{m_params.fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // No timeout. EINTR loops; any other poll failure marks the channel lost.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Lose();
            break;
        }
        // The stop eventfd stays readable once signalled, so it wins over pending reports on every
        // later poll.
        if (fds[1].revents != 0)
            break;
        if (fds[0].revents == 0)
            continue;
        // Also after a hangup: a removed hidraw node still gives the
        // reports it queued, then EIO.
        const ssize_t got = m_params.bSocket ? ::recv(m_params.fd, pData, kMaxReportBytes, MSG_DONTWAIT)
                                             : ::read(m_params.fd, pData, kMaxReportBytes);
        if (got > 0) {
            model.DeliverInputReport(m_params.devInst, buffer.data(), static_cast<std::size_t>(got) + prefix);
            continue;
        }
        // EAGAIN without a hangup is a spurious wake and loops. With a hangup it means the queued
        // reports are used up. A read of 0 (a socket's end of file), EIO and any other error end
        // the reader as lost.
        const bool bRetry = got < 0 && (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK)
                                                           && !is_hangup(fds[0].revents)));
        if (bRetry)
            continue;
        Lose();
        break;
    }
    m_bReaderDone.store(true);
}

void HidrawChannel::RunWriter()
{
    for (;;) {
        std::shared_ptr<IoRequest> pRequest;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_bStopping || m_bLost.load())
                break;
            if (!m_queue.empty()) {
                pRequest = m_queue.front();
                m_queue.pop_front();
                // Set in the same locked step as the pop, so JoinUnlessWriting cannot see the flag
                // false while a device write is about to start. Sockets never set it, since their
                // sends do not block.
                m_bInDeviceWrite = !m_params.bSocket;
            }
        }
        if (pRequest) {
            // A request cancelled while it was queued is dropped without being written.
            if (pRequest->IsPending())
                WriteOne(pRequest);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bInDeviceWrite = false;
            continue;
        }
        pollfd fds[] = {{m_stopFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // Only the wake eventfd is drained; the stop eventfd stays readable, and the loop head
        // then sees m_bStopping.
        if (::poll(fds, 2, -1) > 0 && fds[1].revents != 0)
            drain(m_wakeFd);
    }
    // Leftover requests are swapped out under the lock and failed after it, so Complete runs
    // without m_mutex held.
    std::deque<std::shared_ptr<IoRequest>> abandoned;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        abandoned.swap(m_queue);
    }
    for (const std::shared_ptr<IoRequest>& pRequest : abandoned)
        pRequest->Complete(ERROR_DEVICE_NOT_CONNECTED, nullptr, 0);
    m_bWriterDone.store(true);
}

void HidrawChannel::WriteOne(const std::shared_ptr<IoRequest>& pRequest)
{
    if (m_params.bSocket)
        WriteToSocket(pRequest);
    else
        WriteToDevice(pRequest);
}

void HidrawChannel::WriteToSocket(const std::shared_ptr<IoRequest>& pRequest)
{
    const DWORD length = pRequest->GetLength();
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT keeps the
        // send from blocking, so the wait below can also watch the stop and wake eventfds.
        const ssize_t sent = ::send(m_params.fd, pRequest->GetData(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            // A datagram goes whole or not at all.
            pRequest->Complete(static_cast<DWORD>(sent) == length ? ERROR_SUCCESS : ERROR_GEN_FAILURE, nullptr,
                               static_cast<DWORD>(sent));
            return;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            if (is_socket_gone(error))
                Lose();
            pRequest->Complete(is_socket_gone(error) ? ERROR_DEVICE_NOT_CONNECTED : Win32ErrorFromErrno(error),
                               nullptr, 0);
            return;
        }
        // The device takes no more for now: wait for room, a cancel or the end.
        pollfd fds[] = {{m_params.fd, POLLOUT, 0}, {m_stopFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) > 0 && fds[2].revents != 0)
            drain(m_wakeFd);
        // Room, or any other wake while the request is pending and the channel is alive, loops
        // back to send(). A stop or a Lose() from the reader fails the request, and a cancel ends
        // it silently.
        if (!IsAlive()) {
            pRequest->Complete(ERROR_DEVICE_NOT_CONNECTED, nullptr, 0);
            return;
        }
        if (!pRequest->IsPending())
            return;
    }
}

void HidrawChannel::WriteToDevice(const std::shared_ptr<IoRequest>& pRequest)
{
    const DWORD length = pRequest->GetLength();
    ssize_t written = 0;
    do {
        written = ::write(m_params.fd, pRequest->GetData(), length);
    } while (written < 0 && errno == EINTR);
    if (written > 0) {
        pRequest->Complete(ERROR_SUCCESS, nullptr, static_cast<DWORD>(written));
        return;
    }
    // A write() that returns 0 counts as EIO.
    const int error = written < 0 ? errno : EIO;
    // hidraw refuses writes to a removed device with ENODEV.
    if (error == ENODEV)
        Lose();
    pRequest->Complete(Win32ErrorFromErrno(error), nullptr, 0);
}

void HidrawChannel::Lose()
{
    // exchange lets only the first caller, reader or writer, deliver the read error and call
    // onLost.
    if (m_bLost.exchange(true))
        return;
    {
        // Once stopped, the channel's node may stand for another interface
        // (a writer back from a long write() after the backend retired the
        // channel): its readers get nothing of this file. Under the lock, so
        // that Stop() returns only after a delivery that began before it.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_bStopping)
            DeviceModel::Instance().DeliverReadError(m_params.devInst, ERROR_DEVICE_NOT_CONNECTED);
    }
    // Wakes a writer idle in poll so it sees m_bLost, ends and fails what is queued.
    Wake(m_wakeFd);
    if (m_params.onLost)
        m_params.onLost();
}

void HidrawChannel::Wake(int fd) const
{
    // Adds 1 to the eventfd counter; several wakes before a drain merge into one readable state.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

bool HidrawChannel::IsStopping() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStopping;
}

} // namespace km90::platform
