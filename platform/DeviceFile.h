// One open file on a device, as a provider implements it.
#pragma once

#include "platform/IoRequest.h"

#include <memory>

namespace km90::platform {

// Created by DeviceProvider::Open for every successful CreateFileA and
// owned by the kernel's handle (shared, so a provider may keep it too).
// The kernel calls these without holding any lock of its own, so a
// provider may complete a request inside Start* or from any other thread.
class DeviceFile {
public:
    virtual ~DeviceFile() = default;

    // Starts a read or a write. The provider completes the request when it
    // can (IoRequest::Complete), at once or later. Must not block for
    // long: a plain ReadFile waits for the completion, not for this call.
    virtual void StartRead(const std::shared_ptr<IoRequest>& pRequest) = 0;
    virtual void StartWrite(const std::shared_ptr<IoRequest>& pRequest) = 0;

    // Tells the provider that the kernel has ended a pending request with
    // ERROR_OPERATION_ABORTED (CancelIo or CloseHandle), so it can drop
    // it. May come on any thread, also while a Start* call for another
    // request runs on another thread.
    virtual void Cancel(const std::shared_ptr<IoRequest>& pRequest) = 0;

    // The handle has been closed: called once, after the Cancel calls for
    // its pending requests and after every Start* call on it has
    // returned; no Start* call follows.
    virtual void Close() = 0;
};

} // namespace km90::platform
