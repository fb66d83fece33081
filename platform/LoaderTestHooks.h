// Test support only: lets a test make a built-in library fail to load or
// one of its exports go missing, and see how many uses a library has.
// Library names are matched as LoadLibraryA matches them. Any thread.
#pragma once

#include "platform/SystemTypes.h"

namespace km90::platform::testing {

void SetLibraryLoadFails(const char* pLibrary, bool bFails);
void SetExportMissing(const char* pLibrary, const char* pProcName, bool bMissing);
// Undoes every SetLibraryLoadFails and SetExportMissing.
void ResetLoaderTestHooks();
// The library's current use count; 0 also for a name that is not built in.
DWORD GetLibraryUseCount(const char* pLibrary);

} // namespace km90::platform::testing
