// Base of every object reached through a kernel handle.
#pragma once

namespace km90::platform {

class Waitable;

class KernelObject {
public:
    virtual ~KernelObject() = default;

    // The object's waitable side, or null when it cannot be waited on.
    virtual Waitable* GetWaitable() { return nullptr; }

    // Called once by CloseHandle after the handle was removed, without the
    // kernel lock.
    virtual void OnClose() {}
};

} // namespace km90::platform
