// Something a thread can wait for: an event or a pending I/O request.
#pragma once

#include <vector>

namespace km90::platform {

class ThreadState;

// Keeps the threads waiting on it and wakes only those. Every member is
// called with the kernel lock held.
class Waitable {
public:
    virtual ~Waitable() = default;

    virtual bool IsSignalledLocked() const = 0;
    // What a satisfied wait does to the object (an automatic-reset event
    // clears its signal).
    virtual void ConsumeLocked() {}

    void AddWaiterLocked(ThreadState* pThread);
    void RemoveWaiterLocked(ThreadState* pThread);

protected:
    void WakeWaitersLocked();

private:
    std::vector<ThreadState*> m_waiters;
};

} // namespace km90::platform
