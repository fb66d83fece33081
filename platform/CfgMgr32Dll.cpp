// The built-in "cfgmgr32.dll": its export table, which lists no entry point yet.
#include "platform/internal/ModuleExports.h"

namespace km90::platform {

ExportTable GetCfgMgr32DllExports()
{
    return ExportTable{nullptr, 0};
}

} // namespace km90::platform
