/*
 * Each thread's kernel state is made on first use by Current and kept by a thread_local owner,
 * which marks it ended when the thread exits. Other threads queue completion routines on it and
 * wake it while holding the kernel lock. A wake-up asked for while a WakeBatch is open is held in
 * the waking thread's outermost batch. It goes out when that batch ends, or earlier through Flush
 * or Detach.
 */
#include "platform/internal/ThreadState.h"

#include "platform/internal/KernelCore.h"

#include <algorithm>

namespace km90::platform {

namespace {

// The calling thread's outermost open batch, or null.
thread_local WakeBatch* t_pBatch = nullptr;

// Owns the thread's state; on thread exit marks it ended so that routines
// queued for it from then on are dropped instead of kept forever.
struct ThreadStateOwner {
    // The shared_ptr lets other threads keep the state after this thread exits; the destructor
    // below ends it but does not free it.
    std::shared_ptr<ThreadState> pState = std::make_shared<ThreadState>();

    ~ThreadStateOwner()
    {
        // The kernel lock is needed because QueueApcLocked reads m_bEnded and m_apcs under that
        // lock on other threads.
        KernelLock lock;
        pState->EndLocked();
    }
};

} // namespace

std::shared_ptr<ThreadState> ThreadState::Current()
{
    thread_local ThreadStateOwner owner;
    return owner.pState;
}

void ThreadState::QueueApcLocked(const Apc& apc)
{
    if (m_bEnded)
        return;
    m_apcs.push_back(apc);
    if (m_bAlertable)
        WakeLocked();
}

void ThreadState::RunApcs(std::unique_lock<std::mutex>& lock)
{
    // Swapping the queue out first means routines queued while these run stay queued for a later
    // call instead of joining this pass.
    std::deque<Apc> due;
    due.swap(m_apcs);
    lock.unlock();
    // Detach sends the wake-ups held so far, now that the lock is released. Routines then run with
    // no batch, so any wake they cause goes out at once.
    WakeBatch* const pBatch = WakeBatch::Detach();
    for (const Apc& apc : due)
        apc.pRoutine(apc.error, apc.bytes, apc.pOverlapped);
    WakeBatch::Attach(pBatch);
    lock.lock();
}

void ThreadState::SleepLocked(std::unique_lock<std::mutex>& lock, bool bAlertable)
{
    // m_bAlertable is true only inside the wait. QueueApcLocked reads it under the same lock to
    // decide whether this thread needs a wake-up.
    m_bAlertable = bAlertable;
    m_wake.wait(lock);
    m_bAlertable = false;
}

void ThreadState::SleepUntilLocked(std::unique_lock<std::mutex>& lock, bool bAlertable,
                                   std::chrono::steady_clock::time_point deadline)
{
    m_bAlertable = bAlertable;
    m_wake.wait_until(lock, deadline);
    m_bAlertable = false;
}

void ThreadState::WakeLocked()
{
    // shared_from_this needs the state to be owned by a shared_ptr, which Current provides.
    if (!WakeBatch::DeferLocked(shared_from_this()))
        Notify();
}

void ThreadState::EndLocked()
{
    m_bEnded = true;
    m_apcs.clear();
}

// Only a batch opened while none is open on this thread is outermost; nested batches hold nothing,
// and their destructors return at once.
WakeBatch::WakeBatch() : m_bOutermost(t_pBatch == nullptr)
{
    if (m_bOutermost)
        t_pBatch = this;
}

WakeBatch::~WakeBatch()
{
    if (!m_bOutermost)
        return;
    t_pBatch = nullptr;
    for (const std::shared_ptr<ThreadState>& pThread : m_threads)
        pThread->Notify();
}

bool WakeBatch::DeferLocked(std::shared_ptr<ThreadState> pThread)
{
    if (!t_pBatch)
        return false;
    std::vector<std::shared_ptr<ThreadState>>& threads = t_pBatch->m_threads;
    // A thread is kept once per batch: if three objects wake the same sleeper inside one batch, it
    // gets one notify.
    if (std::find(threads.begin(), threads.end(), pThread) == threads.end())
        threads.push_back(std::move(pThread));
    return true;
}

bool WakeBatch::HasDeferred()
{
    return t_pBatch && !t_pBatch->m_threads.empty();
}

void WakeBatch::Flush()
{
    if (!t_pBatch)
        return;
    std::vector<std::shared_ptr<ThreadState>> threads;
    // The swap empties the batch, so wake-ups deferred after this Flush start a new list and no
    // thread in this list is notified twice by it.
    threads.swap(t_pBatch->m_threads);
    for (const std::shared_ptr<ThreadState>& pThread : threads)
        pThread->Notify();
}

WakeBatch* WakeBatch::Detach()
{
    Flush();
    WakeBatch* const pBatch = t_pBatch;
    t_pBatch = nullptr;
    return pBatch;
}

void WakeBatch::Attach(WakeBatch* pBatch)
{
    t_pBatch = pBatch;
}

} // namespace km90::platform
