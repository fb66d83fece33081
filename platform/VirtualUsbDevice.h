// One in-process virtual USB device on a hub port: its node, its HID
// interfaces and its plug. Made by VirtualDeviceTree::AddUsbDevice
// (VirtualDevices.h gives the whole picture). Any thread.
#pragma once

#include "platform/VirtualHidInterface.h"

#include <memory>
#include <mutex>
#include <vector>

namespace km90::platform {

enum class UsbDeviceKind {
    Simple,    // HID interfaces hang directly below the device node
    Composite, // each HID interface below a USB interface node of its own
};

class VirtualUsbDevice {
public:
    VirtualUsbDevice(DEVINST devInst, UsbDeviceKind kind, const VirtualUsbDeviceInfo& info);

    VirtualUsbDevice(const VirtualUsbDevice&) = delete;
    VirtualUsbDevice& operator=(const VirtualUsbDevice&) = delete;

    DEVINST GetDevInst() const { return m_devInst; }
    UsbDeviceKind GetKind() const { return m_kind; }
    const VirtualUsbDeviceInfo& GetInfo() const { return m_info; }

    // Adds a HID interface with the device's ids and strings. A composite
    // device gets a new USB interface node for it (interface numbers 0, 1,
    // 2, ... in the order of these calls); a simple device gets it as one
    // more top-level collection below its own node. An interface added
    // while the device is present arrives at once (broadcast).
    // Returns null when the device's node is gone or the model refuses
    // (a devicePath already in use). The model keeps the interface while
    // its node exists.
    std::shared_ptr<VirtualHidInterface> AddHidInterface(const VirtualHidInterfaceInfo& info = {});

    // The interfaces in the order they were added.
    std::vector<std::shared_ptr<VirtualHidInterface>> GetInterfaces() const;

    // The USB interface node above the composite device's i-th interface;
    // 0 for a simple device or an index out of range.
    DEVINST GetUsbInterfaceDevInst(std::size_t index) const;

    // Pulls the whole device out of its port and puts it back at the same
    // place: every interface goes and comes back with the same path and
    // DEVINST. False once the node is gone, unless a USB device of the same
    // kind has been added at its place since: the number names that one.
    bool Unplug();
    bool Plug();
    bool IsPresent() const;

private:
    const DEVINST m_devInst;
    const UsbDeviceKind m_kind;
    const VirtualUsbDeviceInfo m_info;

    mutable std::mutex m_mutex;
    BYTE m_nextInterfaceNumber = 0;
    std::vector<std::shared_ptr<VirtualHidInterface>> m_interfaces;
    std::vector<DEVINST> m_usbInterfaces; // 0 for a simple device's
};

} // namespace km90::platform
