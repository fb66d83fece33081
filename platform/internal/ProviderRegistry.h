// CreateFileA's way to the registered device providers.
#pragma once

#include "platform/DeviceFile.h"

#include <memory>

namespace km90::platform {

// Asks each provider in turn until one owns the path. Returns its result,
// or ERROR_FILE_NOT_FOUND when none does. Calls the providers with no lock
// held. Any thread.
DWORD OpenDeviceFile(const char* pPath, DWORD dwDesiredAccess, DWORD dwShareMode,
                     std::shared_ptr<DeviceFile>& pFile);

} // namespace km90::platform
