// The one place where POSIX errno values become Win32 error codes.
#pragma once

#include "platform/SystemTypes.h"

namespace km90::platform {

// Unknown values give ERROR_GEN_FAILURE. Any thread.
DWORD Win32ErrorFromErrno(int errnoValue);

} // namespace km90::platform
