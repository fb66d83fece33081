// The interface through which CreateFileA reaches devices, and the
// registry of providers.
#pragma once

#include "platform/DeviceFile.h"
#include "platform/IoRequest.h"
#include "platform/SystemTypes.h"

#include <memory>

namespace km90::platform {

// A source of device files (virtual devices, Linux hidraw, ...).
class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;

    // Opens pPath for CreateFileA. dwDesiredAccess is GENERIC_READ,
    // GENERIC_WRITE, both or 0; dwShareMode is the caller's FILE_SHARE_*
    // bits, for the provider to honour or not.
    // Returns ERROR_SUCCESS and sets pFile, or a Win32 error:
    // ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when the path is not
    // this provider's (the next provider is asked), any other error to
    // make CreateFileA fail with it (ERROR_ACCESS_DENIED,
    // ERROR_SHARING_VIOLATION, ...). Called with no kernel lock held, on
    // the thread that calls CreateFileA.
    virtual DWORD Open(const char* pPath, DWORD dwDesiredAccess, DWORD dwShareMode,
                       std::shared_ptr<DeviceFile>& pFile) = 0;
};

// Adds a provider; CreateFileA asks the providers in the order they were
// registered. Returns false for null or a provider registered already.
// Any thread.
bool RegisterDeviceProvider(const std::shared_ptr<DeviceProvider>& pProvider);

// Removes a provider; files it opened stay usable. Returns false when it
// was not registered. Any thread.
bool UnregisterDeviceProvider(const DeviceProvider* pProvider);

// The device file behind an open file handle, for the system libraries'
// stand-ins that talk to the device directly (feature reports, strings).
// Returns null with ERROR_INVALID_HANDLE for anything else. Any thread.
std::shared_ptr<DeviceFile> GetDeviceFile(HANDLE hFile);

} // namespace km90::platform
