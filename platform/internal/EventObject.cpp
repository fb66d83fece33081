/*
 * Setting an event wakes its waiters; consuming clears only automatic-reset events, so manual ones
 * stay signalled.
 */
#include "platform/internal/EventObject.h"

namespace km90::platform {

void EventObject::ConsumeLocked()
{
    if (!m_bManualReset)
        m_bSignalled = false;
}

void EventObject::SetLocked()
{
    m_bSignalled = true;
    WakeWaitersLocked();
}

} // namespace km90::platform
