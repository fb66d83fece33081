// One read or write issued on a device file, as a provider sees it.
#pragma once

#include "platform/SystemTypes.h"

namespace km90::platform {

// The kernel creates a request for every ReadFile, ReadFileEx and
// WriteFile and hands it to the file's provider (DeviceFile). The provider
// never sees the caller's buffer or OVERLAPPED record: it completes the
// request with Complete, and the kernel copies the data and fills the
// record under its own lock, and only while the request is still pending.
// So a request that was cancelled, or whose handle was closed, can be
// completed late without harm. Requests are shared-owned: a provider may
// keep one as long as it likes. All members may be called from any thread.
class IoRequest {
public:
    enum class Type { Read, Write };

    virtual ~IoRequest() = default;

    virtual Type GetType() const = 0;

    // Read: the most bytes the caller takes. Write: the bytes to write.
    virtual DWORD GetLength() const = 0;

    // Write: the caller's data, copied when the write was issued; valid
    // for the request's lifetime. Read: null.
    virtual const BYTE* GetData() const = 0;

    // Completes the request with a Win32 error code (ERROR_SUCCESS for
    // success) and a byte count. For a read, min(bytes, GetLength()) bytes
    // are copied from pData (which may be null when bytes is 0); for a
    // write, pData is ignored and bytes is the number written.
    // An error given inside the provider's start call, on the thread that
    // made it, means the operation failed at once: the caller's call
    // returns FALSE with it and no event is set and no completion routine
    // queued. A completion from any other thread is an ordinary one, also
    // when it comes before the start call has returned.
    // Returns false, and writes nothing anywhere, when the request is no
    // longer pending (completed, cancelled, or its handle closed).
    virtual bool Complete(DWORD error, const void* pData, DWORD bytes) = 0;

    // Whether Complete would still take effect.
    virtual bool IsPending() const = 0;
};

} // namespace km90::platform
