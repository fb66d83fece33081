// One open hidraw file of a HID interface, with a reader thread that hands
// every input report to the device model and a writer thread that writes
// output reports off the callers' threads.
//
// Reads. hidraw gives a report of a device without numbered reports
// without its report id; the model wants the report id first, as Windows
// delivers it, so such a report gets a 0 in front. The reader sleeps in
// poll() on the file and a stop descriptor, never in a busy loop.
//
// Removal. A removed hidraw node gives POLLHUP | POLLERR and, once its
// queued reports are read, EIO; the simulator's socket gives end of file;
// writes give ENODEV or EPIPE. Whichever thread sees it marks the channel
// lost, fails the next read of every reader with ERROR_DEVICE_NOT_CONNECTED
// and calls the lost handler, and both threads end.
//
// Writes. write() on hidraw returns once the USB transfer has ended, which
// takes up to the USB stack's time-out of about 5 s on a stalled device, so
// requests queue for the writer thread and complete from there. On a socket
// node the writer waits in poll() for room, so a cancelled request that has
// not gone out yet is dropped unsent. A write already inside a character
// device's write() cannot be called back; its late completion is harmless
// (IoRequest::Complete on an ended request does nothing).
//
// Every member may be called from any thread, but see JoinUnlessWriting.
#pragma once

#include "platform/CfgMgrApi.h"
#include "platform/IoRequest.h"
#include "platform/SystemTypes.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace km90::platform {

class HidrawChannel {
public:
    struct Params {
        int fd = -1;              // the channel owns it from Start on
        bool bSocket = false;     // a SOCK_SEQPACKET connection, not a character device
        bool bNumberedReports = false;
        DEVINST devInst = 0;      // where input reports go
        std::function<void()> onLost; // on a channel thread, with no lock held
    };

    // Starts both threads. Returns null with the Win32 error when the stop
    // descriptors or the threads cannot be made; the fd is closed then.
    static std::shared_ptr<HidrawChannel> Start(Params params, DWORD& error);

    // Stop(), joins both threads (the writer may be inside a character
    // device's write(), for up to the USB time-out) and closes the fd.
    ~HidrawChannel();

    HidrawChannel(const HidrawChannel&) = delete;
    HidrawChannel& operator=(const HidrawChannel&) = delete;

    // Neither stopped nor lost.
    bool IsAlive() const;
    // Both threads have ended, so destruction does not wait.
    bool IsFinished() const;

    // Tells both threads to end; queued writes fail with
    // ERROR_DEVICE_NOT_CONNECTED. Returns at once.
    void Stop();
    // After Stop(): waits for the reader thread, which ends promptly, so no
    // report of this file reaches the model afterwards; and for the writer
    // too unless it is inside a character device's write(), which may take
    // up to the USB time-out. Returns IsFinished(). Not on the channel's
    // own threads, and by one caller at a time (the backend's open lock).
    bool JoinUnlessWriting();

    // Queues an output report (GetData(), GetLength() bytes, report id
    // first, as hidraw takes it). A dead channel fails it at once with
    // ERROR_DEVICE_NOT_CONNECTED.
    void QueueWrite(const std::shared_ptr<IoRequest>& pRequest);
    // Drops a queued request; wakes a writer that waits for room for it.
    void CancelWrite(const std::shared_ptr<IoRequest>& pRequest);

    // The open file, valid as long as the channel; for the feature ioctls.
    int Fd() const { return m_params.fd; }
    bool IsSocket() const { return m_params.bSocket; }

private:
    explicit HidrawChannel(Params params);

    void RunReader();
    void RunWriter();
    // Writes one request; returns once it completed, was cancelled or the
    // channel stops.
    void WriteOne(const std::shared_ptr<IoRequest>& pRequest);
    void WriteToSocket(const std::shared_ptr<IoRequest>& pRequest);
    void WriteToDevice(const std::shared_ptr<IoRequest>& pRequest);
    void Lose();
    void Wake(int fd) const;
    bool IsStopping() const;

    const Params m_params;
    int m_stopFd = -1;  // eventfd: readable once Stop() was called
    int m_wakeFd = -1;  // eventfd: the write queue changed

    std::thread m_reader;
    std::thread m_writer;
    std::atomic<bool> m_bLost{false};
    std::atomic<bool> m_bReaderDone{false};
    std::atomic<bool> m_bWriterDone{false};

    mutable std::mutex m_mutex;
    bool m_bStopping = false;
    bool m_bInDeviceWrite = false; // the writer is in write() or about to be
    std::deque<std::shared_ptr<IoRequest>> m_queue;
};

} // namespace km90::platform
