// The export tables of the built-in system libraries. Each library's table
// is defined in that library's own source file and reached through a
// function, so that the loader pulls it in from the static library.
#pragma once

#include "platform/SystemTypes.h"

#include <cstddef>

namespace km90::platform {

struct ExportEntry {
    const char* pName;
    FARPROC pProc;
};

struct ExportTable {
    const ExportEntry* pEntries;
    std::size_t count;
};

// An entry point as the table holds it. Pass the entry point's own type
// (PFN_...), so that a signature that does not match fails to compile; the
// cast goes through void (*)(), the type that casts to any other.
template <class Proc>
FARPROC ExportOf(Proc pProc)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(pProc));
}

ExportTable GetHidDllExports();
ExportTable GetCfgMgr32DllExports();
ExportTable GetSetupApiDllExports();

} // namespace km90::platform
