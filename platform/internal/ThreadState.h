// The kernel's state for one thread: what wakes it and its queue of
// completion routines.
#pragma once

#include "platform/SystemTypes.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace km90::platform {

// One queued completion routine call.
struct Apc {
    LPOVERLAPPED_COMPLETION_ROUTINE pRoutine = nullptr;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    LPOVERLAPPED pOverlapped = nullptr;
};

// Made on a thread's first kernel call and shared, so that other threads
// can queue routines for it. Every member except Current is called with
// the kernel lock held.
class ThreadState {
public:
    // The calling thread's state. Needs no lock.
    static std::shared_ptr<ThreadState> Current();

    // Queues a routine; dropped when the thread has ended. Wakes the
    // thread only if it is in an alertable wait.
    void QueueApcLocked(const Apc& apc);
    bool HasApcsLocked() const { return !m_apcs.empty(); }

    // Runs every routine queued so far with the lock released; returns with
    // the lock held again.
    void RunApcs(std::unique_lock<std::mutex>& lock);

    // Blocks on the thread's own condition until woken or until the
    // deadline; the caller re-checks what it waits for.
    void SleepLocked(std::unique_lock<std::mutex>& lock, bool bAlertable);
    void SleepUntilLocked(std::unique_lock<std::mutex>& lock, bool bAlertable,
                          std::chrono::steady_clock::time_point deadline);
    void WakeLocked() { m_wake.notify_one(); }

    // Called when the thread ends: later routines are dropped.
    void EndLocked();

private:
    std::condition_variable m_wake;
    std::deque<Apc> m_apcs;
    bool m_bEnded = false;
    bool m_bAlertable = false;
};

} // namespace km90::platform
