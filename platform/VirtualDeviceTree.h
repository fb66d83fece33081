// A test's tree of in-process virtual devices in the device model:
// hubs, USB devices and their HID interfaces (VirtualDevices.h gives the
// whole picture). Nodes that the tree adds are removed again when it is
// destroyed, so each test can start from an empty model; one tree at a
// time is the intended use. Any thread.
#pragma once

#include "platform/VirtualUsbDevice.h"

#include <memory>
#include <mutex>
#include <vector>

namespace km90::platform {

class VirtualDeviceTree {
public:
    VirtualDeviceTree();
    // Removes every node the tree added, without broadcasts: handles on
    // them are dead (ERROR_DEVICE_NOT_CONNECTED), their paths unknown.
    // Undoes SetRootLocatable and SetInterfaceListFailure.
    ~VirtualDeviceTree();

    VirtualDeviceTree(const VirtualDeviceTree&) = delete;
    VirtualDeviceTree& operator=(const VirtualDeviceTree&) = delete;

    DEVINST GetRoot() const;

    // A hub below the root (parent 0) or below a hub, on port (0: the
    // parent's next free port). Returns its node, or 0 when the parent is
    // not a hub or the root, or the port is taken.
    DEVINST AddHub(DEVINST parent = 0, BYTE port = 0);

    // A USB device on a hub's port (0: the next free port), plugged in,
    // with no interfaces yet. Null when the hub is unknown or the port is
    // taken.
    std::shared_ptr<VirtualUsbDevice> AddUsbDevice(DEVINST hub, const VirtualUsbDeviceInfo& info,
                                                   UsbDeviceKind kind = UsbDeviceKind::Simple, BYTE port = 0);

    // The common case: a simple USB device with one HID interface.
    std::shared_ptr<VirtualHidInterface> AddHidDevice(DEVINST hub, const VirtualUsbDeviceInfo& device,
                                                      const VirtualHidInterfaceInfo& info = {}, BYTE port = 0);

    // Removes a node the tree added (a hub or USB device) with everything
    // below it, broadcasting the removals; a USB device plugged in later
    // at the same port gets the same paths. False for any other node.
    bool Remove(DEVINST node);

    // Plugs any node below the root out or in again, with everything below
    // it (DeviceModel::SetPlugged); for a USB device of AddHidDevice, say,
    // pass its interface's GetUsbDeviceDevInst(). False for the root or an
    // unknown node.
    bool Unplug(DEVINST node);
    bool Plug(DEVINST node);

    // Tree-wide faults (see DeviceModel).
    void SetRootLocatable(bool bLocatable);
    void SetInterfaceListFailure(DWORD error);

private:
    mutable std::mutex m_mutex;
    std::vector<DEVINST> m_nodes; // hubs and USB devices, in adding order
};

} // namespace km90::platform
