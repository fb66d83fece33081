// The device side of one hidraw interface in the device model: opens the
// node, moves reports, answers strings and feature reports.
//
// Readers. The model gives every open handle a reader queue of its own and
// fans each input report out to all of them, as Windows' HID class driver
// does. hidraw does the same per open file. So one hidraw file serves all
// handles: the backend opens it (a HidrawChannel with its reader and
// writer thread) when the first handle with read or write access opens,
// and closes it when the last such handle closes. Two files would give
// every report twice. The kernel keeps at most 64 unread reports per file
// (HIDRAW_BUFFER_SIZE) and drops newer ones silently; the reader thread
// drains the file at once, and the handles' queues, as large as
// HidD_SetNumInputBuffers makes them (HidrawMonitor), do the rest.
//
// Handles opened with access 0 need no file: ids, lengths and strings come
// from sysfs, as Windows gives them on such a handle. A feature request on
// such a handle opens the node for the one ioctl.
//
// Removal. Handles of a removed interface are dead for good (the model);
// the monitor calls Unplugged(), which closes the file. After a plug-in
// (Plugged) the next open goes to the new node. Handles still counted from
// before the removal keep a new file open until they are closed as well.
//
// Access granted late. The desktop's device manager adds the user's access
// to a new hidraw node a moment after the node appears; so an open that
// fails with EACCES within kAccessRetryWindow of an arrival is retried every
// kAccessRetryStep until the window ends.
//
// Every member may be called from any thread (HidBackend.h).
#pragma once

#include "platform/HidBackend.h"
#include "platform/linux/HidrawChannel.h"
#include "platform/linux/HidrawSysfs.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace km90::platform {

class HidrawBackend final : public HidBackend {
public:
    static constexpr std::chrono::milliseconds kAccessRetryWindow{1000};
    static constexpr std::chrono::milliseconds kAccessRetryStep{50};
    // Small, so a device that takes no reports stalls the writer soon, as
    // a hidraw write would; the kernel doubles it and keeps a minimum.
    static constexpr int kSocketSendBufferBytes = 4096;

    // onLost: called on a channel thread, with no lock held, when the
    // node hangs up or refuses a write as gone.
    HidrawBackend(const HidrawInterfaceInfo& info, std::function<void()> onLost);
    // Stops every channel and waits for its threads.
    ~HidrawBackend() override;

    HidrawBackend(const HidrawBackend&) = delete;
    HidrawBackend& operator=(const HidrawBackend&) = delete;

    // The interface is there at info's node (again); with bJustArrived,
    // EACCES on open is retried for a while. Call before the model makes
    // the interface present.
    void Plugged(const HidrawInterfaceInfo& info, bool bJustArrived);
    // The interface has gone: its file is closed, queued writes fail.
    void Unplugged();

    // HidBackend.
    DWORD Open(DWORD dwDesiredAccess) override;
    void Closed(DWORD dwDesiredAccess) override;
    void StartOutputReport(const std::shared_ptr<IoRequest>& pRequest) override;
    void CancelOutputReport(const std::shared_ptr<IoRequest>& pRequest) override;
    DWORD CheckPreparsedData() override;
    DWORD GetString(HidString which, ULONG index, std::u16string& text) override;
    DWORD GetFeatureReport(BYTE* pReport, DWORD length) override;
    DWORD SetFeatureReport(const BYTE* pReport, DWORD length) override;

private:
    using Clock = std::chrono::steady_clock;

    // The live channel, or null.
    std::shared_ptr<HidrawChannel> LiveChannel() const;
    // Opens the node, retrying EACCES until retryUntil. Returns the fd or
    // -1 with the Win32 error.
    int OpenNode(const std::string& nodePath, Clock::time_point retryUntil, bool& bSocket, DWORD& error) const;
    // Stops the channel and waits for its threads; one whose writer is in a
    // character device's write() is kept until it has ended and the next
    // retirement finds it so. m_openMutex held.
    void RetireLocked(std::shared_ptr<HidrawChannel> pChannel);
    // Runs a feature ioctl on the live channel's file, or on a file opened
    // for it alone.
    DWORD WithChannel(const std::function<DWORD(int fd, bool bSocket)>& call);

    const std::function<void()> m_onLost;

    // Serialises opening and closing the file; held while an open retries.
    std::mutex m_openMutex;
    // Guarded by m_openMutex.
    unsigned m_openCount = 0; // handles with read or write access, dead ones too
    std::vector<std::shared_ptr<HidrawChannel>> m_retired;

    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    HidrawInterfaceInfo m_info;
    Clock::time_point m_retryUntil{};
    std::shared_ptr<HidrawChannel> m_pChannel;
};

} // namespace km90::platform
