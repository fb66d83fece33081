/*
 * Waiters are kept as raw pointers in the order they were added. RemoveWaiterLocked drops only the
 * first match, and WakeWaitersLocked wakes each waiter without removing any.
 */
#include "platform/internal/Waitable.h"

#include "platform/internal/ThreadState.h"

#include <algorithm>

namespace km90::platform {

void Waitable::AddWaiterLocked(ThreadState* pThread)
{
    m_waiters.push_back(pThread);
}

void Waitable::RemoveWaiterLocked(ThreadState* pThread)
{
    const auto it = std::find(m_waiters.begin(), m_waiters.end(), pThread);
    if (it != m_waiters.end())
        m_waiters.erase(it);
}

void Waitable::WakeWaitersLocked()
{
    for (ThreadState* pThread : m_waiters)
        pThread->WakeLocked();
}

} // namespace km90::platform
