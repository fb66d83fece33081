// The built-in "setupapi.dll": its export table, which lists no entry point yet.
#include "platform/internal/ModuleExports.h"

namespace km90::platform {

ExportTable GetSetupApiDllExports()
{
    return ExportTable{nullptr, 0};
}

} // namespace km90::platform
