// The kernel's state for one thread: what wakes it and its queue of
// completion routines.
#pragma once

#include "platform/SystemTypes.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace km90::platform {

// One queued completion routine call.
struct Apc {
    LPOVERLAPPED_COMPLETION_ROUTINE pRoutine = nullptr;
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    LPOVERLAPPED pOverlapped = nullptr;
};

// Made on a thread's first kernel call and shared, so that other threads
// can queue routines for it. Every member except Current and Notify is
// called with the kernel lock held.
class ThreadState : public std::enable_shared_from_this<ThreadState> {
public:
    // The calling thread's state. Needs no lock.
    static std::shared_ptr<ThreadState> Current();

    // Queues a routine; dropped when the thread has ended. Wakes the
    // thread (see WakeLocked) only if it is in an alertable wait.
    void QueueApcLocked(const Apc& apc);
    bool HasApcsLocked() const { return !m_apcs.empty(); }

    // Runs every routine queued so far with the lock released; returns with
    // the lock held again.
    void RunApcs(std::unique_lock<std::mutex>& lock);

    // Blocks on the thread's own condition until woken or until the
    // deadline; the caller re-checks what it waits for, so a late or
    // spurious wake-up costs a check and nothing else.
    void SleepLocked(std::unique_lock<std::mutex>& lock, bool bAlertable);
    void SleepUntilLocked(std::unique_lock<std::mutex>& lock, bool bAlertable,
                          std::chrono::steady_clock::time_point deadline);
    // Wakes the thread once the calling thread's WakeBatch ends, or at once
    // if it has none open. The change the sleeper checks for is made under
    // the lock before this, so the wake-up cannot be lost.
    void WakeLocked();
    // Wakes the thread now; needs no lock.
    void Notify() { m_wake.notify_one(); }

    // Called when the thread ends: later routines are dropped.
    void EndLocked();

private:
    std::condition_variable m_wake;
    std::deque<Apc> m_apcs;
    bool m_bEnded = false;
    bool m_bAlertable = false;
};

// Holds back the wake-ups that the calling thread asks for until its
// outermost batch ends, after the locks taken inside it are released: a
// thread woken while the waker still holds the kernel's lock (or the device
// model's) would only block on that lock and sleep once more. Batches nest
// per thread; one sits in every KernelLock, and code that completes
// requests under a lock of its own opens one before taking that lock.
class WakeBatch {
public:
    WakeBatch();
    ~WakeBatch();

    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;

    // Keeps pThread for the end of the calling thread's outermost batch;
    // false when the thread has none open. Kernel lock held.
    static bool DeferLocked(std::shared_ptr<ThreadState> pThread);
    // Whether the calling thread's batch holds any thread.
    static bool HasDeferred();
    // Wakes what the calling thread's batch holds so far. With no lock
    // held, before the thread sleeps.
    static void Flush();

    // Completion routines run outside the thread's batch (they hold no
    // lock of ours and may run long): Detach flushes and takes the batch
    // away, Attach puts it back.
    static WakeBatch* Detach();
    static void Attach(WakeBatch* pBatch);

private:
    std::vector<std::shared_ptr<ThreadState>> m_threads;
    bool m_bOutermost;
};

} // namespace km90::platform
