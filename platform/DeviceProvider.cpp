// The registry of device providers.
#include "platform/DeviceProvider.h"

#include "platform/internal/ProviderRegistry.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace km90::platform {

namespace {

// Providers in registration order, the order OpenDeviceFile asks them in. Each shared_ptr keeps
// its provider alive while it is registered.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<DeviceProvider>> providers;
};

Registry& registry()
{
    // Never deleted, for the same reason as other process-wide tables: it stays usable during
    // static destruction.
    static auto* const pRegistry = new Registry;
    return *pRegistry;
}

} // namespace

bool RegisterDeviceProvider(const std::shared_ptr<DeviceProvider>& pProvider)
{
    if (!pProvider)
        return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Duplicates are found by pointer identity.
    if (std::find(r.providers.begin(), r.providers.end(), pProvider) != r.providers.end())
        return false;
    r.providers.push_back(pProvider);
    return true;
}

bool UnregisterDeviceProvider(const DeviceProvider* pProvider)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Matched by raw pointer, so a provider can unregister itself without holding a shared_ptr to
    // itself.
    const auto it = std::find_if(r.providers.begin(), r.providers.end(),
                                 [pProvider](const std::shared_ptr<DeviceProvider>& p) { return p.get() == pProvider; });
    if (it == r.providers.end())
        return false;
    r.providers.erase(it);
    return true;
}

DWORD OpenDeviceFile(const char* pPath, DWORD dwDesiredAccess, DWORD dwShareMode,
                     std::shared_ptr<DeviceFile>& pFile)
{
    std::vector<std::shared_ptr<DeviceProvider>> providers;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // A copy is taken so that Open runs without the mutex. A provider may then register or
        // unregister during Open, and one unregistered meanwhile stays alive until this loop ends.
        providers = r.providers;
    }
    for (const std::shared_ptr<DeviceProvider>& pProvider : providers) {
        // Cleared before each provider, so a file left behind by one that declined is never taken
        // as another's.
        pFile.reset();
        const DWORD error = pProvider->Open(pPath, dwDesiredAccess, dwShareMode, pFile);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            continue;
        // A success with no file becomes ERROR_GEN_FAILURE, so the caller never sees success with
        // a null file.
        if (error == ERROR_SUCCESS && !pFile)
            return ERROR_GEN_FAILURE;
        if (error != ERROR_SUCCESS)
            pFile.reset();
        return error;
    }
    // Also the answer when no provider is registered.
    pFile.reset();
    return ERROR_FILE_NOT_FOUND;
}

} // namespace km90::platform
