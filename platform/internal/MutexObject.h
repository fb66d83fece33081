// A named mutex whose name other processes of the same user see.
#pragma once

#include "platform/SystemTypes.h"
#include "platform/internal/KernelObject.h"

#include <memory>

namespace km90::platform {

// The name lives as a lock file in a private per-user directory:
// $KM90_MUTEX_DIR if set (for tests), else $XDG_RUNTIME_DIR/km90-mutex,
// else /tmp/km90-mutex-<uid>. The directory is created mode 0700 and must
// be a real directory (not a link) owned by this user with no group or
// other access, so another user can neither take nor fake a name.
// Each handle is an open file description holding a shared flock on the
// name's file; the name exists while any description holds it, and the
// system drops the lock when the holder dies. The lock files stay behind,
// empty: existence is the lock, not the file.
class MutexObject final : public KernelObject {
public:
    // Opens the name. Returns ERROR_SUCCESS and sets pMutex and bExisted
    // (whether another handle held the name already), or the error:
    // ERROR_ACCESS_DENIED for an unsafe directory, ERROR_FILENAME_EXCED_RANGE
    // for a name too long for a file name, else the system's reason.
    // Blocks briefly on the directory's guard lock; call it without the
    // kernel lock. Any thread.
    static DWORD Open(const char* pName, std::shared_ptr<MutexObject>& pMutex, bool& bExisted);

    explicit MutexObject(int fd) : m_fd(fd) {}
    ~MutexObject() override;

    MutexObject(const MutexObject&) = delete;
    MutexObject& operator=(const MutexObject&) = delete;

private:
    const int m_fd;
};

} // namespace km90::platform
