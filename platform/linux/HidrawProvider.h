// The program's devices on Linux: the hidraw interfaces of USB HID devices
// in the device model, followed as they come and go (HidrawMonitor.h).
//
// The sys and dev roots are /sys and /dev unless the environment settings
// KM90_SYSFS_ROOT and KM90_DEV_ROOT name others, as the tests and the
// simulated meter (km90-sim) do.
#pragma once

namespace km90::platform {

// Starts the provider once per process; the interfaces present now are in
// the device model when it returns. Returns true when it runs, also when it
// ran already; false when its monitor could not start. Call it, and
// StopHidrawProvider, from one thread (the GUI thread at start-up).
bool StartHidrawProvider();

// Stops the provider and takes its devices out of the model; nothing when
// it does not run. Start may be called again afterwards.
void StopHidrawProvider();

} // namespace km90::platform
