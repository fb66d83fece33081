#include "platform/internal/ThreadState.h"

#include "platform/internal/KernelCore.h"

namespace km90::platform {

namespace {

// Owns the thread's state; on thread exit marks it ended so that routines
// queued for it from then on are dropped instead of kept forever.
struct ThreadStateOwner {
    std::shared_ptr<ThreadState> pState = std::make_shared<ThreadState>();

    ~ThreadStateOwner()
    {
        std::lock_guard<std::mutex> lock(KernelCore::Instance().Mutex());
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
        m_wake.notify_one();
}

void ThreadState::RunApcs(std::unique_lock<std::mutex>& lock)
{
    std::deque<Apc> due;
    due.swap(m_apcs);
    lock.unlock();
    for (const Apc& apc : due)
        apc.pRoutine(apc.error, apc.bytes, apc.pOverlapped);
    lock.lock();
}

void ThreadState::SleepLocked(std::unique_lock<std::mutex>& lock, bool bAlertable)
{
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

void ThreadState::EndLocked()
{
    m_bEnded = true;
    m_apcs.clear();
}

} // namespace km90::platform
