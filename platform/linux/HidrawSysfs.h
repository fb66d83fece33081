// What sysfs tells of the hidraw nodes of USB HID devices: where each one
// sits in the USB topology, its ids, report lengths and strings.
//
// A hidraw node's class entry <sys>/class/hidraw/hidrawN links to
//   .../usbB/B-P.P/B-P.P:C.I/0003:VVVV:PPPP.NNNN/hidraw/hidrawN
// so two levels up is the HID device (uevent, report_descriptor), above it
// the USB interface and above that the USB device (idVendor, bcdDevice,
// bNumInterfaces, manufacturer, product, serial, descriptors). The names of
// the USB directories give the topology: bus B, then one port per tier.
//
// An entry is skipped when it cannot be placed or used: a class link that
// does not resolve, a HID device that is not on USB (bus 0003) or not below
// a USB interface and device with such names, a HID uevent or report
// descriptor that is missing or malformed, or no device node (a character
// device or, for the simulator, a socket) at <dev>/hidrawN. Everything else
// is optional and described with what can be read: without bcdDevice the
// version is 0, a missing string attribute is a string the device does not
// have, without a usable descriptors file there are no indexed strings, and
// without bNumInterfaces the interface directories are counted.
//
// Files are read with a size cap and only when they are regular files, so a
// fake tree with a FIFO or an endless file cannot hang or flood a scan.
// Any thread; nothing is shared.
#pragma once

#include "platform/DeviceModel.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace km90::platform {

// USB allows seven tiers below the host; no device name has more ports.
constexpr std::size_t kUsbMaxPortChain = 7;

struct HidrawInterfaceInfo {
    std::string hidrawName;       // "hidraw0"
    std::string nodePath;         // "<dev>/hidraw0"
    std::string usbDeviceName;    // "1-2.3": bus 1, port 2 of the root hub, port 3 of the hub there
    std::string usbInterfaceName; // "1-2.3:1.0": configuration 1, interface 0
    BYTE bus = 0;
    std::vector<BYTE> ports;      // from the root hub down; the last is the device's own port
    BYTE interfaceNumber = 0;
    bool bComposite = false;      // the USB device has more than one interface
    bool bNumberedReports = false;
    // Ids, version, usage and report lengths; devicePath is made from the
    // topology (MakeHidrawDevicePath).
    HidInterfaceProperties properties;
    // The USB device's strings, UTF-16; nullopt when it has none.
    std::optional<std::u16string> manufacturer;
    std::optional<std::u16string> product;
    std::optional<std::u16string> serialNumber;
    // The string indices of its device descriptor; 0 when it names none.
    BYTE iManufacturer = 0;
    BYTE iProduct = 0;
    BYTE iSerialNumber = 0;
};

// Reads the file at path into contents: false when it cannot be opened, is
// not a regular file, cannot be read, or holds more than maxBytes (with
// bPrefixOnly: the first maxBytes are taken and the rest is ignored).
// contents is left alone on failure.
bool ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string& contents,
                     bool bPrefixOnly = false);

// "1-2.3" into bus 1 and ports {2, 3}; false, with the outputs untouched,
// for anything else (root hubs "usb1" included). Bus and ports are 1 to 255.
bool ParseUsbDeviceName(std::string_view name, BYTE& bus, std::vector<BYTE>& ports);

// "1-2.3:1.0" of the device "1-2.3" into interface number 0; false, with
// the output untouched, for anything else.
bool ParseUsbInterfaceName(std::string_view name, std::string_view deviceName, BYTE& interfaceNumber);

// The device path of an interface: the same wherever the same kind of
// device is plugged in at the same port, e.g.
//   \\?\hid#vid_7a3c&pid_0011#usb-1-2:1.0#{4d1e55b2-f16f-11cf-88cb-001111000030}
// with "&mi_01" after the product id for an interface of a composite device.
std::string MakeHidrawDevicePath(const HidrawInterfaceInfo& info);

// UTF-8 (as sysfs gives USB strings) to UTF-16; each malformed sequence
// becomes U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);

// The class entry <sysRoot>/class/hidraw/<hidrawName> and its node below
// devRoot. False when the entry is skipped (see above); info is then
// undefined.
bool ReadHidrawInterface(const std::string& sysRoot, const std::string& devRoot, const std::string& hidrawName,
                         HidrawInterfaceInfo& info);

// Every usable entry below <sysRoot>/class/hidraw, ordered by bus, ports
// and interface number; empty when the class directory cannot be read.
std::vector<HidrawInterfaceInfo> ScanHidrawInterfaces(const std::string& sysRoot, const std::string& devRoot);

} // namespace km90::platform
