/*
 * Serves a simulated hidraw node from a listening Unix seqpacket socket. Open publishes the node,
 * AppendPollFds and HandlePoll together accept clients, pass their output reports to the write
 * handler and send queued input reports, and Close ends everything. PostInputReport copies each
 * report into the deque of every live connection and sends what the socket takes at once; Flush
 * sends the rest when poll reports POLLOUT. A connection marked bClosed stays in m_Connections
 * until DropClosed closes and erases it, which happens at the end of both PostInputReport and
 * HandlePoll.
 */
#include "CSimHidrawNode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

// Caps one ReadWrites call; messages left over keep the socket readable, so the next poll comes
// back to them.
constexpr int MAX_MESSAGES_PER_POLL = 64; // so one busy writer cannot starve the rest
constexpr const char* BINDING_SUFFIX = ".binding";
// Any of these means the peer is gone or the descriptor is unusable; ReadWrites reads a
// zero-length receive as end of file only together with one of them.
constexpr short HANGUP_EVENTS = POLLHUP | POLLRDHUP | POLLERR | POLLNVAL;

// Copies the terminating NUL as well; false when the path and its NUL do not fit in sun_path.
bool make_address(const std::string& path, sockaddr_un& address)
{
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Bytes of sent reports that the peer has not read yet; 0 when unknown.
int queued_send_bytes(int fd)
{
    // SIOCOUTQ gives the bytes still in this socket's send queue; a failed ioctl reads as 0, which
    // CountUnread treats as nothing in the socket.
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

} // namespace

// m_WriteBuffer is sized once to the largest accepted write, so every recv in ReadWrites reuses
// it.
CSimHidrawNode::CSimHidrawNode(WriteHandler handler)
    : m_Handler(std::move(handler)), m_WriteBuffer(MAX_WRITE_BYTES)
{
}

CSimHidrawNode::~CSimHidrawNode()
{
    Close();
}

bool CSimHidrawNode::Open(const std::string& path, std::string& error)
{
    const std::string binding = path + BINDING_SUFFIX;
    sockaddr_un address;
    struct stat info;
    if (IsOpen()) {
        error = "node is open already";
        return false;
    }
    if (!make_address(binding, address)) {
        error = "node path too long for a socket: " + path;
        return false;
    }
    // lstat rather than stat, so a dangling symlink at path also counts as existing and is not
    // replaced by the rename.
    if (::lstat(path.c_str(), &info) == 0) {
        error = path + " exists already";
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(binding.c_str());
    // A stale binding name is unlinked before bind so that bind can succeed. errno is formatted
    // before close and unlink can change it, and the binding name is removed again on any failure.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd, LISTEN_BACKLOG) != 0 || ::rename(binding.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(binding.c_str());
        return false;
    }
    m_ListenFd = fd;
    m_Path = path;
    return true;
}

void CSimHidrawNode::Close()
{
    if (!IsOpen())
        return;
    Accept(); // clients already in the backlog get the same end as the rest
    ::close(m_ListenFd);
    m_ListenFd = -1;
    // Closing each connection gives its client POLLHUP and end of file; reports still in its deque
    // are discarded.
    for (Connection& connection : m_Connections)
        ::close(connection.fd);
    m_Connections.clear();
    ::unlink(m_Path.c_str());
    m_Path.clear();
}

void CSimHidrawNode::Accept()
{
    // The listening socket is non-blocking, so the loop ends once accept4 fails with anything but
    // EINTR or ECONNABORTED (a client that gave up while waiting), such as EAGAIN on an empty
    // backlog.
    for (;;) {
        const int fd = ::accept4(m_ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        Connection connection;
        connection.fd = fd;
        // Ids start at 1 and are never reused, even after a connection is dropped.
        connection.counts.id = m_NextId++;
        m_Connections.push_back(std::move(connection));
    }
}

std::size_t CSimHidrawNode::CountUnread(const Connection& connection) const
{
    // Unread reports are those in the deque plus those in the socket, with bytes rounded up to
    // whole reports: 1000 queued bytes at 768 per report count as 2. Before bytesPerReport is
    // learned, any bytes in the socket count as one report.
    const int inSocket = queued_send_bytes(connection.fd);
    std::size_t reports = 0;
    if (inSocket > 0)
        reports = connection.bytesPerReport > 0
                      ? static_cast<std::size_t>((inSocket + connection.bytesPerReport - 1) / connection.bytesPerReport)
                      : 1;
    return connection.queue.size() + reports;
}

void CSimHidrawNode::Flush(Connection& connection)
{
    while (!connection.bClosed && !connection.queue.empty()) {
        // The size is learned only from a send into an empty send queue, so the SIOCOUTQ value
        // right after it covers exactly that one report; a reading of 0 leaves it unlearned for
        // the next try.
        const bool bLearn = connection.bytesPerReport == 0 && queued_send_bytes(connection.fd) == 0;
        const InputReport& report = connection.queue.front();
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the error comes back as EPIPE and
        // marks the connection closed. On EAGAIN the report stays at the front, and AppendPollFds
        // then asks for POLLOUT.
        const ssize_t sent = ::send(connection.fd, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                connection.bClosed = true; // the client has gone
            return;
        }
        connection.queue.pop_front();
        if (bLearn)
            connection.bytesPerReport = queued_send_bytes(connection.fd);
    }
}

void CSimHidrawNode::PostInputReport(const InputReport& report)
{
    for (Connection& connection : m_Connections) {
        if (connection.bClosed)
            continue;
        // The limit counts reports in the deque and in the socket together, so a client that stops
        // reading keeps its oldest 63 reports and loses the new ones.
        if (CountUnread(connection) >= MAX_UNREAD_REPORTS) {
            ++connection.counts.dropped;
            continue;
        }
        ++connection.counts.sent;
        connection.queue.push_back(report);
        Flush(connection);
    }
    DropClosed();
}

std::vector<CSimHidrawNode::Counts> CSimHidrawNode::GetCounts() const
{
    std::vector<Counts> counts;
    for (const Connection& connection : m_Connections)
        counts.push_back(connection.counts);
    return counts;
}

void CSimHidrawNode::ReadWrites(Connection& connection, short revents)
{
    for (int i = 0; i < MAX_MESSAGES_PER_POLL; ++i) {
        // MSG_TRUNC makes recv return the full length of the message even when it exceeds the
        // buffer, so an oversized write is measured and skipped instead of being passed on cut
        // short.
        const ssize_t length = ::recv(connection.fd, m_WriteBuffer.data(), m_WriteBuffer.size(),
                                      MSG_DONTWAIT | MSG_TRUNC);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                connection.bClosed = true;
            return;
        }
        if (length == 0 && (revents & HANGUP_EVENTS) != 0) {
            connection.bClosed = true; // end of file: the client closed
            return;
        }
        const auto size = static_cast<std::size_t>(length);
        // A message outside 2..16384 bytes never reaches the handler; a zero-length message
        // without a hangup event ends up here too.
        if (size >= MIN_WRITE_BYTES && size <= MAX_WRITE_BYTES)
            m_Handler(m_WriteBuffer.data(), size);
    }
}

void CSimHidrawNode::AppendPollFds(std::vector<pollfd>& fds) const
{
    if (IsOpen())
        fds.push_back({m_ListenFd, POLLIN, 0});
    for (const Connection& connection : m_Connections) {
        // POLLRDHUP is always requested, so a hangup is seen even while writes go unread. POLLIN
        // is requested only while writes are read, and POLLOUT only while reports wait.
        short events = POLLRDHUP;
        if (m_bReadingWrites)
            events |= POLLIN;
        if (!connection.queue.empty())
            events |= POLLOUT;
        fds.push_back({connection.fd, events, 0});
    }
}

void CSimHidrawNode::HandlePoll(const pollfd* pFds, std::size_t count)
{
    bool bAccept = false;
    for (std::size_t i = 0; i < count; ++i) {
        const pollfd& entry = pFds[i];
        if (entry.revents == 0)
            continue;
        if (entry.fd == m_ListenFd) {
            bAccept = true;
            continue;
        }
        const auto it = std::find_if(m_Connections.begin(), m_Connections.end(),
                                     [&entry](const Connection& c) { return c.fd == entry.fd; });
        // Entries whose descriptor no longer belongs to a connection are skipped.
        if (it == m_Connections.end())
            continue;
        // While writes are read, ReadWrites reads the pending messages before it notices the
        // hangup, so a client's last writes still reach the handler.
        if (m_bReadingWrites && (entry.revents & POLLIN) != 0)
            ReadWrites(*it, entry.revents);
        else if ((entry.revents & HANGUP_EVENTS) != 0)
            it->bClosed = true; // not reading: what it wrote is lost with it
        if ((entry.revents & POLLOUT) != 0)
            Flush(*it);
    }
    DropClosed();
    // Accepting waits until after DropClosed, so connections taken now are not matched against
    // this round's entries.
    if (bAccept && IsOpen())
        Accept();
}

void CSimHidrawNode::DropClosed()
{
    for (const Connection& connection : m_Connections)
        if (connection.bClosed)
            ::close(connection.fd);
    // remove_if keeps the remaining connections in the order they connected, which GetCounts
    // relies on.
    m_Connections.erase(std::remove_if(m_Connections.begin(), m_Connections.end(),
                                       [](const Connection& c) { return c.bClosed; }),
                        m_Connections.end());
}
