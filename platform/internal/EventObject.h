// An unnamed event, manual or automatic reset.
#pragma once

#include "platform/internal/KernelObject.h"
#include "platform/internal/Waitable.h"

namespace km90::platform {

// Every member is called with the kernel lock held.
class EventObject final : public KernelObject, public Waitable {
public:
    EventObject(bool bManualReset, bool bInitialState)
        : m_bManualReset(bManualReset), m_bSignalled(bInitialState)
    {
    }

    Waitable* GetWaitable() override { return this; }
    bool IsSignalledLocked() const override { return m_bSignalled; }
    void ConsumeLocked() override;

    void SetLocked();
    void ResetLocked() { m_bSignalled = false; }

private:
    const bool m_bManualReset;
    bool m_bSignalled;
};

} // namespace km90::platform
