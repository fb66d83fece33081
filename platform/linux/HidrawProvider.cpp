/*
 * Holds the process's one HidrawMonitor in a provider that is never destroyed, guarded by a mutex.
 * Start builds a monitor from the two roots taken from the environment and keeps it only when its
 * Start succeeds; Stop resets the pointer, and the monitor's destructor stops it.
 */
#include "platform/linux/HidrawProvider.h"

#include "platform/linux/HidrawMonitor.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace km90::platform {

namespace {

constexpr const char* kSysRootVariable = "KM90_SYSFS_ROOT";
constexpr const char* kDevRootVariable = "KM90_DEV_ROOT";
constexpr const char* kDefaultSysRoot = "/sys";
constexpr const char* kDefaultDevRoot = "/dev";

struct Provider {
    std::mutex mutex;
    std::unique_ptr<HidrawMonitor> pMonitor;
};

// Never destroyed: the monitor may still run when the program ends.
Provider& provider()
{
    static auto* const pProvider = new Provider;
    return *pProvider;
}

std::string root_from(const char* pVariable, const char* pDefault)
{
    const char* pValue = std::getenv(pVariable);
    // An empty setting counts as unset, so KM90_SYSFS_ROOT set to "" still gives /sys.
    return pValue != nullptr && *pValue != '\0' ? pValue : pDefault;
}

} // namespace

bool StartHidrawProvider()
{
    Provider& state = provider();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.pMonitor)
        return true;
    auto pMonitor = std::make_unique<HidrawMonitor>(root_from(kSysRootVariable, kDefaultSysRoot),
                                                    root_from(kDevRootVariable, kDefaultDevRoot));
    // A monitor that fails to start is destroyed here and nothing is kept, so a later call builds
    // and tries a new one.
    if (!pMonitor->Start())
        return false;
    state.pMonitor = std::move(pMonitor);
    return true;
}

void StopHidrawProvider()
{
    Provider& state = provider();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.pMonitor.reset();
}

} // namespace km90::platform
