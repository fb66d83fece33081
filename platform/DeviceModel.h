// The device model behind the kernel's device files and the built-in
// "hid.dll", "cfgmgr32.dll" and "setupapi.dll": the device tree as the
// configuration manager shows it, the HID device interfaces with their
// paths and properties, and the report traffic of every open handle.
//
// Where the devices come from is not the model's business: whoever owns
// them feeds the tree (the tests' VirtualDeviceTree now, a hidraw monitor
// later) and gives each HID interface a HidBackend (HidBackend.h) that does
// its device I/O. The model does what Windows' HID class driver and
// plug-and-play manager do on top:
//
// Tree. A root; hubs below the root or below hubs; USB devices on hub
// ports; below a composite USB device one node per USB interface; HID
// interface nodes below a USB device (one per top-level collection) or
// below a USB interface node of a composite device. So a HID node's
// grandparent is the hub for a simple device and the composite device for
// a composite one. Children stand in order of their port or interface
// number. The configuration-manager calls see only present nodes.
//
// Numbers. A node's DEVINST is drawn from its identity: the kind, place
// (port, USB interface number or collection number) and composite flag of
// the node and of each of its ancestors, the place its device path is
// made from too. No counter, address or time goes into it. Across
// processes: every process that builds the same tree gives a node the
// same number, whatever else it saw come and go before, unless a hash
// collision between identities was met in one of them and not in the
// other (or in another order); so a name made from a device key is the
// same device's in every process. Within a process: numbers are nonzero
// and never the root's; an identity keeps its number for the process's
// life and no two identities ever share one. A node removed and added
// again at the same place, of the same kind, is the same identity and gets
// its number back; between the two the number names no node. 0 names no
// node.
//
// Presence. Every node is plugged in or not; a node is present when it and
// all of its ancestors are plugged in. When a HID interface becomes
// present or stops being present, the model broadcasts DBT_DEVICEARRIVAL
// or DBT_DEVICEREMOVECOMPLETE for its path and the HID class
// (BroadcastDeviceInterfaceChange, with no lock held). On removal, every
// handle opened on the interface is dead for good: its pending reads and
// writes complete with ERROR_DEVICE_NOT_CONNECTED, and so do its new I/O
// and HID calls, also after the interface is plugged in again. Paths of
// interfaces that are not present cannot be opened (ERROR_FILE_NOT_FOUND).
//
// Paths. Each HID interface has an ASCII device path, unique in the model.
// Unless its feeder gives one, the model makes it from the vendor and
// product ids, the USB interface number and the interface's place (the
// chain of ports from the root and its collection number), so it is the
// same again for a device plugged in at the same place. The setup calls
// list interfaces in the order they were added, not in tree order. Device
// paths are matched without regard to ASCII case.
//
// Handles. Each handle opened with GENERIC_READ is a reader of its own: it
// gets every input report delivered after it was opened, held in a queue
// of its own of at most HidD_SetNumInputBuffers reports (32 by default,
// 2 to 512, or a lower limit the feeder sets); a full queue drops its
// oldest report, and the model counts the reports so lost to a reader.
// Reads take at least the input report byte length; a read gets one
// report. Writes give exactly the output report byte length.
// Other lengths fail with ERROR_INVALID_USER_BUFFER. Share modes are not
// enforced; a backend may refuse opens (HidBackend::Open).
//
// Every member may be called from any thread. The model calls backends
// and broadcasts with no lock of its own held. Nothing throws.
#pragma once

#include "platform/CfgMgrApi.h"
#include "platform/DeviceFile.h"
#include "platform/HidApi.h"
#include "platform/HidBackend.h"
#include "platform/SystemTypes.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace km90::platform {

// What the model needs to know of a HID interface; the backend answers the
// rest. Report byte lengths count the report id byte, as Windows' do.
struct HidInterfaceProperties {
    WORD vendorId = 0;
    WORD productId = 0;
    WORD versionNumber = 0;
    USHORT usagePage = 0;
    USHORT usage = 0;
    USHORT inputReportByteLength = 0;
    USHORT outputReportByteLength = 0;
    USHORT featureReportByteLength = 0;
    // Empty: the model makes the path from the interface's place.
    std::string devicePath;
};

enum class DeviceNodeKind { Root, Hub, UsbDevice, UsbInterface, HidInterface };

class DeviceModel {
public:
    // The process's model; never destroyed. The first call registers it as
    // a device provider (DeviceProvider.h).
    static DeviceModel& Instance();

    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // ---- Building the tree (for the feeder) ----------------------------

    DEVINST GetRoot() const;

    // Each adds a node, plugged in, and returns its DEVINST; 0 when the
    // parent is unknown or of the wrong kind, or the port / interface
    // number is taken below it (port 0 is not a port).
    // A hub below the root or a hub.
    DEVINST AddHub(DEVINST parent, BYTE port);
    // A USB device on a hub's port; bComposite: one node per USB interface.
    DEVINST AddUsbDevice(DEVINST hub, BYTE port, bool bComposite);
    // A USB interface node of a composite USB device.
    DEVINST AddUsbInterface(DEVINST compositeDevice, BYTE interfaceNumber);
    // A HID interface below a simple USB device or a USB interface node.
    // Also 0 for a null backend, or a devicePath that is not printable
    // ASCII or is in use already (in any letter case). The model holds the
    // backend until the node is removed and the last handle on it closed.
    // Broadcasts an arrival if the new node is present.
    DEVINST AddHidInterface(DEVINST parent, const HidInterfaceProperties& properties,
                            std::shared_ptr<HidBackend> pBackend);

    // Forgets the node and everything below it, as an unplug that is never
    // undone (removal broadcasts only with bBroadcast), and tells the HID
    // interfaces' backends (HidBackend::Removed). False for the root or an
    // unknown node.
    bool RemoveNode(DEVINST node, bool bBroadcast = true);

    // Plugs a node in or out (see Presence above). False for the root or
    // an unknown node; true also when nothing changed.
    bool SetPlugged(DEVINST node, bool bPlugged);

    // ---- From a backend -------------------------------------------------

    // Hands one input report (report id first) to every reader of the
    // interface: the oldest pending read of each gets it, or else it joins
    // the reader's queue. It is delivered at the input report byte length,
    // shorter ones padded with zeros, longer ones cut; an empty report
    // completes a read with 0 bytes. Returns how many readers got it; 0
    // also for an interface that is unknown or not present.
    std::size_t DeliverInputReport(DEVINST hidInterface, const BYTE* pReport, std::size_t length);

    // Like DeliverInputReport, but the read fails with the error: a pending
    // read completes with it, or the next read fails at once with it.
    std::size_t DeliverReadError(DEVINST hidInterface, DWORD error);

    // ---- Queries --------------------------------------------------------

    // Null-node answers: false, 0, empty.
    bool IsKnown(DEVINST node) const;
    bool IsPresent(DEVINST node) const;
    // DeviceNodeKind::Root also for an unknown node; check IsKnown.
    DeviceNodeKind GetKind(DEVINST node) const;
    // The parent of any known node, present or not; 0 for the root.
    DEVINST GetParent(DEVINST node) const;
    // The tree as the configuration manager walks it: present nodes only.
    // 0 when the node is not present or has no such relative.
    DEVINST GetFirstPresentChild(DEVINST node) const;
    DEVINST GetNextPresentSibling(DEVINST node) const;
    std::string GetDevicePath(DEVINST hidInterface) const;
    // The HID interface with this path, present or not; 0 if none.
    DEVINST FindHidInterface(const char* pDevicePath) const;
    // HID interfaces in listing order.
    std::vector<DEVINST> GetHidInterfaces(bool bPresentOnly) const;
    bool GetHidProperties(DEVINST hidInterface, HidInterfaceProperties& properties) const;

    // Handles opened on the interface and not yet closed, dead ones too.
    std::size_t GetOpenHandleCount(DEVINST hidInterface) const;
    // Reads pending on the interface's live handles.
    std::size_t GetPendingReadCount(DEVINST hidInterface) const;
    // Waits until at least count reads are pending, or timeoutMs passed.
    bool WaitForPendingReads(DEVINST hidInterface, std::size_t count, DWORD timeoutMs) const;
    // Input reports that full queues of the interface's handles dropped
    // (each queue its oldest), since the interface was added: every drop
    // of a handle on which a read has been started, also the drops before
    // that read. A handle that never reads fills its queue and goes on
    // dropping, which loses nobody anything, so its drops do not count.
    std::size_t GetDroppedInputReportCount(DEVINST hidInterface) const;
    // Every count asked of HidD_SetNumInputBuffers on the interface, taken
    // or refused, oldest first.
    std::vector<ULONG> GetInputBufferRequests(DEVINST hidInterface) const;

    // ---- Staging --------------------------------------------------------

    // HidD_SetNumInputBuffers refuses counts above this (at most 512).
    bool SetInputBufferLimit(DEVINST hidInterface, ULONG maximum);
    // false: CM_Locate_DevNodeA cannot find the root (CR_NO_SUCH_DEVNODE).
    void SetRootLocatable(bool bLocatable);
    // Not ERROR_SUCCESS: SetupDiGetClassDevsA fails with this error.
    void SetInterfaceListFailure(DWORD error);
    bool IsRootLocatable() const;
    DWORD GetInterfaceListFailure() const;

private:
    friend class ModelProvider;

    DeviceModel();
    ~DeviceModel();

    // CreateFileA on a path of the model (DeviceProvider::Open).
    DWORD OpenDeviceFile(const char* pPath, DWORD dwDesiredAccess, std::shared_ptr<DeviceFile>& pFile);

    struct State;
    State* const m_pState;
};

} // namespace km90::platform
