// The built-in "hid.dll": its export table, which lists no entry point yet.
#include "platform/internal/ModuleExports.h"

namespace km90::platform {

ExportTable GetHidDllExports()
{
    return ExportTable{nullptr, 0};
}

} // namespace km90::platform
