#ifndef CSIMHIDRAWNODE_H
#define CSIMHIDRAWNODE_H

// A hidraw device node stood in for by a Unix SOCK_SEQPACKET socket at the
// node's path. A client connect()s to the path where it would open() a
// hidraw node (open() on a socket fails with ENXIO); each connection is one
// open file of the node, and each message is what one read() or write() on
// hidraw carries:
//
//   write: one output report, byte 0 the report id. The meter uses no
//          report ids, so byte 0 is 0 and the 64 report bytes follow: 65
//          bytes. Messages of fewer than 2 or more than 16384 bytes are
//          dropped (hidraw refuses them with EINVAL). hidraw's write blocks
//          until the device has taken the report; here a write completes
//          once it is queued in the socket, and blocks only when the
//          client's own send buffer is full (the client's SO_SNDBUF; with
//          the default of 212992 bytes about 270 reports, with the minimum
//          about 6). So poll() gives POLLOUT only while that buffer has
//          room, where hidraw always gives it.
//   read:  one input report. hidraw gives the report number as byte 0 only
//          for a device with numbered reports; for this one a read gives
//          the 64 report bytes and no report id. A read into a shorter
//          buffer gets the first bytes and loses the rest, as on hidraw.
//
// Every connection reads every input report from the moment it connects.
// Each has its own queue; as in hidraw's ring of 64 slots, at most 63
// reports wait unread per connection (those already in the socket
// included) and a report that finds the queue full is dropped for that
// connection; the waiting ones are kept. The node counts, per connection,
// the reports it took and the ones it dropped (GetCounts).
//
// Close() ends every connection: a client sees POLLHUP and read() returns
// 0 (where a removed hidraw node gives POLLHUP | POLLERR and EIO), and its
// writes fail with EPIPE (hidraw: ENODEV). Then the node is unlinked.
//
// Used from one thread; the owner polls the descriptors it hands out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>

class CSimHidrawNode
{
public:
    static constexpr std::size_t INPUT_REPORT_BYTES = 64;
    static constexpr std::size_t MAX_UNREAD_REPORTS = 63;   // hidraw's ring of 64 keeps one slot free
    static constexpr std::size_t MIN_WRITE_BYTES = 2;       // report id and one byte
    static constexpr std::size_t MAX_WRITE_BYTES = 16384;   // the kernel's largest HID report buffer
    static constexpr int LISTEN_BACKLOG = 16;

    using InputReport = std::array<std::uint8_t, INPUT_REPORT_BYTES>;
    // Gets every output report a client writes, as written, during
    // HandlePoll; it must not call back into the node.
    using WriteHandler = std::function<void(const std::uint8_t* pData, std::size_t length)>;

    explicit CSimHidrawNode(WriteHandler handler);
    ~CSimHidrawNode(); // Close()

    CSimHidrawNode(const CSimHidrawNode&) = delete;
    CSimHidrawNode& operator=(const CSimHidrawNode&) = delete;

    // Listens at path, which must not exist. The socket is bound under a
    // temporary name beside it and renamed, so the node appears only once
    // it takes connections. False with the reason in error.
    bool Open(const std::string& path, std::string& error);
    bool IsOpen() const { return m_ListenFd >= 0; }

    // Ends every connection and removes the node; nothing when closed.
    void Close();

    // false: client writes stay unread in the sockets, as for a device that
    // takes no more output reports.
    void SetReadingWrites(bool bReading) { m_bReadingWrites = bReading; }

    // Queues one input report (the 64 bytes after the report id) for every
    // connection and sends what the sockets take now.
    void PostInputReport(const InputReport& report);

    // The descriptors to poll, appended to fds; then HandlePoll with the
    // same entries after poll() returned.
    void AppendPollFds(std::vector<pollfd>& fds) const;
    void HandlePoll(const pollfd* pFds, std::size_t count);

    std::size_t GetConnectionCount() const { return m_Connections.size(); }

    // What PostInputReport did for one connection since it connected.
    struct Counts
    {
        unsigned id = 0;            // 1 for the first connection the node took, and so on
        std::uint64_t sent = 0;     // queued for it; each reaches it unless it closes first
        std::uint64_t dropped = 0;  // found 63 reports unread and were dropped
    };
    // One entry per open connection, in the order they connected.
    std::vector<Counts> GetCounts() const;

private:
    struct Connection
    {
        int fd = -1;
        Counts counts;
        std::deque<InputReport> queue;
        int bytesPerReport = 0; // socket send-queue bytes of one report, once seen
        bool bClosed = false;
    };

    void Accept();
    void ReadWrites(Connection& connection, short revents);
    void Flush(Connection& connection);
    std::size_t CountUnread(const Connection& connection) const;
    void DropClosed();

    WriteHandler m_Handler;
    std::string m_Path;
    int m_ListenFd = -1;
    bool m_bReadingWrites = true;
    std::vector<Connection> m_Connections;
    unsigned m_NextId = 1;
    std::vector<std::uint8_t> m_WriteBuffer;
};

#endif // CSIMHIDRAWNODE_H
