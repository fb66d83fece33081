// Feeds the device model with the hidraw interfaces of USB HID devices and
// follows their arrival and removal.
//
// Tree. The USB topology from sysfs (HidrawSysfs.h) becomes the model's
// tree: a hub per root hub (below the model's root, at the bus number) and
// per external hub (at its port), the USB device at its port, and for a
// composite device (more than one USB interface) a node per USB interface.
// Each hidraw node is one HID interface, below the USB device for a
// single-interface device and below its USB interface node otherwise; so
// the grandparent of a HID interface, the device key, is the hub or the
// composite device. The device path comes from the place in the topology,
// so a device plugged in again at the same port has its old path.
//
// Changes. A rescan compares sysfs with what the monitor has fed: a HID
// interface that is gone is unplugged (the model fails its handles and
// broadcasts the removal); one that is there again at the same place, with
// the same ids, version and report lengths, is plugged in again (same node,
// same path, arrival broadcast); anything else is added, or replaces what
// stood at its place. Hubs and devices with nothing below them any more are
// unplugged as well. Rescans come from the kernel's uevent netlink socket
// for the real /sys, from inotify on the dev directory (where the nodes
// come and go) and, for any other sys root, on its class/hidraw directory,
// and from a channel that finds its node gone. One thread waits for them in
// poll() together with a stop descriptor.
//
// Watched directories that are removed (a tree of km90-sim or a test, laid
// out again later) are followed through their nearest existing ancestor
// until they are there again; then they are watched again and rescanned.
//
// Access. udev gives the user access to a new node a moment after it
// appears. An interface that arrives while its node refuses this process
// is held back, out of the model, until the node lets it in (udev's chmod
// or ACL raises IN_ATTRIB on the dev directory) or kAccessWindow has
// passed, which poll()'s time-out tells; then it is added as any other. So
// no open waits for access, and a node that never lets the user in is
// listed after the window and refused at once. The first scan holds
// nothing back.
//
// New interfaces are added below a parent that is unplugged for the
// moment, so that their input buffer limit (kInputBufferLimit) is in
// place before the arrival is broadcast.
//
// Broadcast handlers run on the monitor thread (on Start's thread for the
// first scan), with no lock held.
#pragma once

#include "platform/DeviceModel.h"
#include "platform/linux/HidrawBackend.h"
#include "platform/linux/HidrawSysfs.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace km90::platform {

class HidrawMonitor {
public:
    // The most HidD_SetNumInputBuffers takes on a hidraw interface: as
    // many as Windows' HID class driver. A handle's queue in the model is
    // not hidraw's ring of 64 reports per open file (HIDRAW_BUFFER_SIZE):
    // the channel's reader thread empties that ring as each report lands,
    // and the queue then holds what the handle has not read yet, as the
    // Windows driver's buffers do. Held to 64 as well, it refused the
    // program's 200 and dropped reports whenever the pipe's read thread
    // fell 3 ms behind at 20,000 reports a second.
    static constexpr ULONG kInputBufferLimit = 512;

    // sysRoot and devRoot: "/sys" and "/dev", or a tree made for tests.
    HidrawMonitor(std::string sysRoot, std::string devRoot);
    // Stop().
    ~HidrawMonitor();

    HidrawMonitor(const HidrawMonitor&) = delete;
    HidrawMonitor& operator=(const HidrawMonitor&) = delete;

    // Sets up the watches, adds the interfaces present now to the model
    // and starts the monitor thread. Returns false when running already or
    // when its stop descriptor or thread cannot be made (nothing is added
    // then). A watch that cannot be set up is done without. Call Start and
    // Stop from one thread.
    bool Start();

    // Ends the thread and removes the monitor's nodes from the model
    // without broadcasts: handles on them are dead, their paths unknown.
    // Nothing when not running.
    void Stop();

    bool IsRunning() const { return m_thread.joinable(); }

    // How long a new interface is held back while its node refuses the user.
    static constexpr std::chrono::milliseconds kAccessWindow{1000};

private:
    using Clock = std::chrono::steady_clock;

    // Wakes the monitor thread for a rescan; outlives the monitor in the
    // backends' lost handlers, which do nothing once it is closed.
    class RescanSignal;

    // An inotify watch on path or, while path is missing, on its nearest
    // existing ancestor.
    struct Watch {
        std::string path;
        std::uint32_t mask = 0;
        int wd = -1;
        bool bOnPath = false;
    };
    // An interface that has arrived while its node refuses access.
    struct HeldInterface {
        std::string hidrawName;
        Clock::time_point until;
    };

    struct UsbNode {
        DEVINST devInst = 0;
        DeviceNodeKind kind = DeviceNodeKind::Hub;
        bool bComposite = false;
        bool bPlugged = true;
    };
    struct HidNode {
        DEVINST devInst = 0;
        HidrawInterfaceInfo info;
        std::shared_ptr<HidrawBackend> pBackend;
        bool bPlugged = true;
    };

    void Run();
    bool DrainInotify();
    bool DrainNetlink();
    void OpenWatches();
    // Sets the watch on its path or nearest existing ancestor, dropping the
    // one it had unless another watch shares it.
    void ArmWatch(Watch& watch);
    // Removes the monitor's nodes and closes its descriptors.
    void Teardown();

    // Brings the model in line with sysfs. bInitial: the first scan, whose
    // interfaces did not just arrive.
    void Rescan(bool bInitial);
    // Whether info is to be held back now: it has just arrived, its node
    // refuses access, and its window has not passed.
    bool HoldBack(const HidrawInterfaceInfo& info, bool bInitial, Clock::time_point now);
    // Until the earliest window of a held interface ends, for poll(); -1
    // when none is held.
    int HoldTimeoutMs() const;
    void PlaceInterface(const HidrawInterfaceInfo& info, std::set<std::string>& wanted);
    // The hub, USB device or USB interface node of that name below parent
    // at place, added or plugged in again as needed; 0 when the model
    // refuses it.
    DEVINST EnsureUsbNode(const std::string& name, DeviceNodeKind kind, bool bComposite, DEVINST parent, BYTE place);
    void EnsureHidNode(const HidrawInterfaceInfo& info, DEVINST parent);
    void UnplugHid(HidNode& node);
    // Removes the node with everything below it and forgets what is gone.
    void RemoveSubtree(DEVINST devInst);

    const std::string m_sysRoot;
    const std::string m_devRoot;

    std::thread m_thread;
    std::shared_ptr<RescanSignal> m_pRescan;
    int m_stopFd = -1;
    int m_inotifyFd = -1;
    int m_netlinkFd = -1;

    // Used by Start, then the monitor thread, then Stop.
    std::vector<Watch> m_watches;
    std::map<std::string, UsbNode> m_usbNodes; // by sysfs name: "usb1", "1-2", "1-2:1.0"
    std::map<std::string, HidNode> m_hidNodes; // by USB interface name
    std::map<std::string, HeldInterface> m_held; // by USB interface name
};

} // namespace km90::platform
