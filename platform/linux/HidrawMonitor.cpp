/*
 * Keeps the device model in step with the hidraw interfaces found under a sysfs root and a dev
 * root. Each rescan calls ScanHidrawInterfaces and first unplugs interfaces no longer found. It
 * then builds or replugs the chain of hub, USB device, optional USB interface and HID interface
 * nodes for each interface found. Last, it unplugs USB nodes that no placed interface passes
 * through. m_usbNodes and m_hidNodes map kernel names to model nodes and HidrawBackends, and
 * m_held keeps interfaces out of the model while this process lacks access. Start() arms the
 * watches and scans once on the caller's thread before Run() rescans on inotify, netlink,
 * backend-lost or hold-deadline events; Stop() joins before Teardown() clears the maps.
 */
#include "platform/linux/HidrawMonitor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/netlink.h>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace km90::platform {

namespace {

// Only with this root is the netlink uevent socket opened; any other root is treated as a test
// tree and watched with inotify.
constexpr const char* kRealSysRoot = "/sys";
constexpr std::string_view kHidrawPrefix = "hidraw";
constexpr std::string_view kHidrawSubsystem = "SUBSYSTEM=hidraw";
// The kernel's uevent multicast group.
constexpr std::uint32_t kKernelUeventGroup = 1;
constexpr std::size_t kUeventBufferBytes = 8192;
constexpr std::size_t kInotifyBufferBytes = 4096;
// The watched directory is removed or moved away.
constexpr std::uint32_t kSelfMask = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kInotifyMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | kSelfMask;
// The dev directory: also a node's change of mode, owner or ACL.
constexpr std::uint32_t kDevInotifyMask = kInotifyMask | IN_ATTRIB;
// An ancestor of a missing directory: what may lead to it comes.
constexpr std::uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | kSelfMask;
// The watch is gone with its directory (the kernel adds the last two).
constexpr std::uint32_t kLostMask = kSelfMask | IN_UNMOUNT | IN_IGNORED;
// Tries to set a watch while the directories toward its path keep coming.
constexpr int kMaxWatchTries = 8;

void signal_fd(int fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void drain_fd(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Compares everything the model node was built from. hidrawName and nodePath are left out, so
// callers compare hidrawName themselves where a re-created node matters.
bool same_interface(const HidrawInterfaceInfo& a, const HidrawInterfaceInfo& b)
{
    const HidInterfaceProperties& p = a.properties;
    const HidInterfaceProperties& q = b.properties;
    return p.vendorId == q.vendorId && p.productId == q.productId && p.versionNumber == q.versionNumber
        && p.usagePage == q.usagePage && p.usage == q.usage && p.inputReportByteLength == q.inputReportByteLength
        && p.outputReportByteLength == q.outputReportByteLength
        && p.featureReportByteLength == q.featureReportByteLength && p.devicePath == q.devicePath
        && a.bNumberedReports == b.bNumberedReports;
}

// The directory above path ("." for a bare name); empty for "/" and ".".
std::string parent_dir(const std::string& path)
{
    // Trailing slashes are skipped first. For example, "/dev/input/" gives end 9, slash 4 and keep
    // 3, so "/dev"; "/dev" gives "/" because only slashes precede; "hidraw0" gives ".".
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos || path == ".")
        return std::string();
    const std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos)
        return ".";
    const std::size_t keep = path.find_last_not_of('/', slash);
    return keep == std::string::npos ? std::string("/") : path.substr(0, keep + 1);
}

bool is_directory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether the node refuses this process reading and writing (its mode,
// owner and ACL against the effective ids and capabilities, as open()
// checks them); other errors are left to the open.
bool refuses_access(const std::string& nodePath)
{
    // AT_EACCESS checks the effective ids, as open() does. Any error but EACCES, such as ENOENT,
    // counts as not refused.
    return ::faccessat(AT_FDCWD, nodePath.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

// Whether a kernel uevent (NUL-separated "action@devpath", then KEY=VALUE
// fields) is about a hidraw node.
bool is_hidraw_uevent(std::string_view message)
{
    // Each NUL-separated field is compared whole, so a field that merely contains the subsystem
    // text does not match. The last field may lack a trailing NUL.
    while (!message.empty()) {
        const std::size_t end = message.find('\0');
        if (message.substr(0, end) == kHidrawSubsystem)
            return true;
        if (end == std::string_view::npos)
            break;
        message.remove_prefix(end + 1);
    }
    return false;
}

} // namespace

// Holds the rescan eventfd for backends that reach it through a weak_ptr. The mutex keeps Raise()
// from writing to a descriptor number that Close() has just released.
class HidrawMonitor::RescanSignal {
public:
    RescanSignal() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~RescanSignal() { Close(); }

    int Fd() const { return m_fd; }

    void Raise()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd >= 0)
            signal_fd(m_fd);
    }

    void Close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        close_fd(m_fd);
    }

private:
    std::mutex m_mutex;
    int m_fd;
};

HidrawMonitor::HidrawMonitor(std::string sysRoot, std::string devRoot)
    : m_sysRoot(std::move(sysRoot)), m_devRoot(std::move(devRoot))
{
}

HidrawMonitor::~HidrawMonitor()
{
    Stop();
}

bool HidrawMonitor::Start()
{
    if (IsRunning())
        return false;
    m_pRescan = std::make_shared<RescanSignal>();
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Every failure from here on goes through Teardown(), which closes whatever was made.
    if (m_stopFd < 0 || m_pRescan->Fd() < 0) {
        Teardown();
        return false;
    }
    // Watching first, so that nothing between the scan and the thread is missed.
    OpenWatches();
    // bInitial holds nothing back for access. This scan runs on the caller's thread before Run()
    // exists.
    Rescan(true);
    try {
        m_thread = std::thread(&HidrawMonitor::Run, this);
    } catch (const std::system_error&) {
        Teardown();
        return false;
    }
    return true;
}

void HidrawMonitor::Stop()
{
    if (!IsRunning())
        return;
    // The stop eventfd is never drained, so Run() leaves at its next poll. The join comes before
    // Teardown so the maps are no longer in use.
    signal_fd(m_stopFd);
    m_thread.join();
    Teardown();
}

void HidrawMonitor::Teardown()
{
    if (m_pRescan) {
        m_pRescan->Close();
        m_pRescan.reset();
    }
    DeviceModel& model = DeviceModel::Instance();
    for (const auto& entry : m_usbNodes) {
        // Only hubs directly under the model's root are removed here. Each HID backend is told
        // Unplugged so its file closes.
        if (entry.second.kind == DeviceNodeKind::Hub && model.GetParent(entry.second.devInst) == model.GetRoot())
            model.RemoveNode(entry.second.devInst, false);
    }
    for (auto& entry : m_hidNodes)
        entry.second.pBackend->Unplugged();
    m_hidNodes.clear();
    m_usbNodes.clear();
    m_held.clear();
    m_watches.clear();
    close_fd(m_stopFd);
    close_fd(m_inotifyFd);
    close_fd(m_netlinkFd);
}

void HidrawMonitor::OpenWatches()
{
    m_inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotifyFd >= 0) {
        // The dev root also reports IN_ATTRIB, so access granted late to a node can end a hold.
        m_watches.push_back(Watch{m_devRoot, kDevInotifyMask});
        // Real sysfs gives no inotify events; a tree made for tests does.
        if (m_sysRoot != kRealSysRoot)
            m_watches.push_back(Watch{m_sysRoot + "/class/hidraw", kInotifyMask});
        bool bWatching = false;
        for (Watch& watch : m_watches) {
            ArmWatch(watch);
            bWatching |= watch.wd >= 0;
        }
        // inotify is kept only if at least one watch took. Otherwise the fd is closed, and Run()
        // passes -1 in its place.
        if (!bWatching) {
            m_watches.clear();
            close_fd(m_inotifyFd);
        }
    }
    if (m_sysRoot != kRealSysRoot)
        return;
    // Bound to the kernel uevent group. A failed bind closes the socket, leaving only the dev-root
    // inotify watch.
    m_netlinkFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelUeventGroup;
    if (m_netlinkFd >= 0 && ::bind(m_netlinkFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        close_fd(m_netlinkFd);
}

void HidrawMonitor::ArmWatch(Watch& watch)
{
    // Sets the watch on its path or, while that is missing, on its nearest existing ancestor with
    // kAncestorMask, so that the path's creation is seen. The old wd is collected and removed at
    // the end unless another Watch still uses it.
    const int oldWd = watch.wd;
    std::vector<int> added;
    // For example, watching /dev/a/b with only /dev present places an ancestor watch on /dev. If
    // /dev/a appears just after, is_directory(below) is true and the climb repeats, at most
    // kMaxWatchTries times.
    for (int tries = 1;; ++tries) {
        int wd = -1;
        std::string below; // the directory toward the path below dir
        for (std::string dir = watch.path; !dir.empty(); below = dir, dir = parent_dir(dir)) {
            // Adding to the mask: an ancestor may be another watch's path.
            const std::uint32_t mask = (below.empty() ? watch.mask : kAncestorMask) | IN_MASK_ADD | IN_ONLYDIR;
            wd = ::inotify_add_watch(m_inotifyFd, dir.c_str(), mask);
            // ENOENT or ENOTDIR climbs one directory up; any other error stops with wd -1.
            if (wd >= 0 || (errno != ENOENT && errno != ENOTDIR))
                break;
        }
        watch.wd = wd;
        watch.bOnPath = wd >= 0 && below.empty();
        if (wd >= 0)
            added.push_back(wd);
        // The directory below may have come after its own try: once more.
        if (wd < 0 || watch.bOnPath || !is_directory(below) || tries == kMaxWatchTries)
            break;
    }
    added.push_back(oldWd);
    for (const int wd : added) {
        // inotify gives the same wd for the same directory, so a wd another Watch holds must stay.
        const bool bInUse = std::any_of(m_watches.begin(), m_watches.end(), [wd](const Watch& w) { return w.wd == wd; });
        if (wd >= 0 && !bInUse)
            ::inotify_rm_watch(m_inotifyFd, wd);
    }
}

void HidrawMonitor::Run()
{
    for (;;) {
        // The poll timeout is the time left until the earliest hold window ends, or -1 when
        // nothing is held.
        pollfd fds[] = {{m_stopFd, POLLIN, 0},
                        {m_pRescan->Fd(), POLLIN, 0},
                        {m_inotifyFd, POLLIN, 0},
                        {m_netlinkFd, POLLIN, 0}};
        // Negative descriptors are skipped by poll().
        if (::poll(fds, 4, HoldTimeoutMs()) < 0 && errno != EINTR)
            break;
        if (fds[0].revents != 0)
            break;
        // A held interface whose window has passed is added now.
        bool bRescan = HoldTimeoutMs() == 0;
        if (fds[1].revents != 0) {
            drain_fd(m_pRescan->Fd());
            bRescan = true;
        }
        if (fds[2].revents != 0)
            bRescan |= DrainInotify();
        if (fds[3].revents != 0)
            bRescan |= DrainNetlink();
        if (bRescan)
            Rescan(false);
    }
}

bool HidrawMonitor::DrainInotify()
{
    alignas(inotify_event) char buffer[kInotifyBufferBytes];
    bool bRelevant = false;
    std::vector<bool> rearm(m_watches.size(), false);
    for (;;) {
        const ssize_t got = ::read(m_inotifyFd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        // Events vary in length: the header is followed by len bytes of NUL-padded name.
        for (std::size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            const auto* pEvent = reinterpret_cast<const inotify_event*>(buffer + offset);
            const bool bHidraw = pEvent->len > 0 && std::string_view(pEvent->name).substr(0, kHidrawPrefix.size()) == kHidrawPrefix;
            const bool bOverflow = (pEvent->mask & IN_Q_OVERFLOW) != 0;
            // A change of access matters only to a node held back for it.
            const bool bAccessOnly = (pEvent->mask & IN_ATTRIB) != 0 && m_held.empty();
            // A rescan follows only for names starting with hidraw, or for an overflow. IN_ATTRIB
            // events are ignored while nothing is held.
            bRelevant |= (bHidraw && !bAccessOnly) || bOverflow;
            for (std::size_t i = 0; i < m_watches.size(); ++i) {
                const Watch& watch = m_watches[i];
                // A watch on its path rearms only when it is lost. One on an ancestor also rearms
                // when something is created or moved in, which may be the next directory down.
                const std::uint32_t moves = watch.bOnPath ? kLostMask : kAncestorMask | kLostMask;
                // An overflow rearms every watch, since events about them may have been dropped.
                rearm[i] = rearm[i] || bOverflow || (pEvent->wd == watch.wd && (pEvent->mask & moves) != 0);
            }
            offset += sizeof(inotify_event) + pEvent->len;
        }
    }
    for (std::size_t i = 0; i < m_watches.size(); ++i) {
        if (!rearm[i])
            continue;
        // Lost from its path or back on it: what is there has changed.
        const bool bWasOnPath = m_watches[i].bOnPath;
        ArmWatch(m_watches[i]);
        // A watch that moved onto or off its path means what it sees has changed, so a rescan
        // follows.
        bRelevant |= bWasOnPath || m_watches[i].bOnPath;
    }
    return bRelevant;
}

bool HidrawMonitor::DrainNetlink()
{
    char buffer[kUeventBufferBytes];
    bool bRelevant = false;
    for (;;) {
        sockaddr_nl sender{};
        iovec chunk{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &chunk;
        message.msg_iovlen = 1;
        // MSG_DONTWAIT reads until the socket is empty. A truncated message is skipped rather than
        // parsed in part.
        const ssize_t got = ::recvmsg(m_netlinkFd, &message, MSG_DONTWAIT);
        // ENOBUFS means the receive buffer overflowed and uevents were dropped.
        if (got < 0) {
            // Events were lost: look at everything again.
            bRelevant |= errno == ENOBUFS;
            if (errno == EINTR)
                continue;
            break;
        }
        // Only the kernel's own messages; nothing else is trusted to say so.
        if (sender.nl_pid == 0 && (message.msg_flags & MSG_TRUNC) == 0)
            bRelevant |= is_hidraw_uevent(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    return bRelevant;
}

void HidrawMonitor::Rescan(bool bInitial)
{
    const std::vector<HidrawInterfaceInfo> found = ScanHidrawInterfaces(m_sysRoot, m_devRoot);
    // Gone interfaces first, so that none of them is present while new
    // ones are placed beside it.
    std::set<std::string> present;
    // usbInterfaceName keys both m_hidNodes and m_held.
    for (const HidrawInterfaceInfo& info : found)
        present.insert(info.usbInterfaceName);
    for (auto& entry : m_hidNodes) {
        if (entry.second.bPlugged && present.count(entry.first) == 0)
            UnplugHid(entry.second);
    }
    // Holds on interfaces no longer found are dropped, so they stop driving the poll timeout.
    for (auto it = m_held.begin(); it != m_held.end();)
        it = present.count(it->first) == 0 ? m_held.erase(it) : std::next(it);
    std::set<std::string> wanted;
    const Clock::time_point now = Clock::now();
    for (const HidrawInterfaceInfo& info : found) {
        // wanted collects every USB node on the path to a placed interface. A held interface adds
        // none, so a device whose interfaces are all held is unplugged below.
        if (!HoldBack(info, bInitial, now))
            PlaceInterface(info, wanted);
    }
    DeviceModel& model = DeviceModel::Instance();
    for (auto& entry : m_usbNodes) {
        if (entry.second.bPlugged && wanted.count(entry.first) == 0) {
            model.SetPlugged(entry.second.devInst, false);
            entry.second.bPlugged = false;
        }
    }
}

bool HidrawMonitor::HoldBack(const HidrawInterfaceInfo& info, bool bInitial, Clock::time_point now)
{
    const auto node = m_hidNodes.find(info.usbInterfaceName);
    const bool bInPlace = node != m_hidNodes.end() && node->second.bPlugged
                       && node->second.info.hidrawName == info.hidrawName && same_interface(node->second.info, info);
    // Nothing is held on the first scan, for an interface already plugged at the same hidraw node,
    // or when access is not refused. Otherwise the interface waits up to kAccessWindow from when
    // its current hidraw name was first seen, and is then let in even if still refused.
    if (bInitial || bInPlace || !refuses_access(info.nodePath)) {
        m_held.erase(info.usbInterfaceName);
        return false;
    }
    HeldInterface& held = m_held[info.usbInterfaceName];
    // A new hidraw name under the same interface restarts the window.
    if (held.hidrawName != info.hidrawName)
        held = HeldInterface{info.hidrawName, now + kAccessWindow};
    if (now >= held.until) {
        m_held.erase(info.usbInterfaceName);
        return false;
    }
    // What stood at its place before has gone all the same.
    if (node != m_hidNodes.end() && node->second.bPlugged)
        UnplugHid(node->second);
    return true;
}

int HidrawMonitor::HoldTimeoutMs() const
{
    if (m_held.empty())
        return -1;
    Clock::time_point until = Clock::time_point::max();
    for (const auto& entry : m_held)
        until = std::min(until, entry.second.until);
    // Rounded up, so a deadline 0.2 ms away gives 1 rather than 0, which would spin. The result is
    // clamped to 0 up to kAccessWindow.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, kAccessWindow.count()));
}

void HidrawMonitor::PlaceInterface(const HidrawInterfaceInfo& info, std::set<std::string>& wanted)
{
    const DeviceModel& model = DeviceModel::Instance();
    // Bus 1 gives hub usb1. Ports {2, 4, 1} give external hubs 1-2 and 1-2.4, with the device at
    // port 1 under 1-2.4.
    std::string hubName = "usb" + std::to_string(info.bus);
    DEVINST parent = EnsureUsbNode(hubName, DeviceNodeKind::Hub, false, model.GetRoot(), info.bus);
    wanted.insert(hubName);
    // Every port but the last leads to an external hub.
    std::string name = std::to_string(info.bus) + "-";
    for (std::size_t i = 0; parent != 0 && i + 1 < info.ports.size(); ++i) {
        name += (i > 0 ? "." : "") + std::to_string(info.ports[i]);
        parent = EnsureUsbNode(name, DeviceNodeKind::Hub, false, parent, info.ports[i]);
        wanted.insert(name);
    }
    // A node that could not be made gives 0, and nothing is placed below it. Names already added
    // to wanted keep their nodes plugged.
    if (parent == 0)
        return;
    parent = EnsureUsbNode(info.usbDeviceName, DeviceNodeKind::UsbDevice, info.bComposite, parent, info.ports.back());
    wanted.insert(info.usbDeviceName);
    // Only a composite device gets a USB interface node between the device and the HID node.
    if (parent != 0 && info.bComposite) {
        parent = EnsureUsbNode(info.usbInterfaceName, DeviceNodeKind::UsbInterface, false, parent,
                               info.interfaceNumber);
        wanted.insert(info.usbInterfaceName);
    }
    if (parent != 0)
        EnsureHidNode(info, parent);
}

DEVINST HidrawMonitor::EnsureUsbNode(const std::string& name, DeviceNodeKind kind, bool bComposite, DEVINST parent,
                                     BYTE place)
{
    DeviceModel& model = DeviceModel::Instance();
    const auto it = m_usbNodes.find(name);
    if (it != m_usbNodes.end()) {
        UsbNode& node = it->second;
        // A known node is reused only while its kind, composite flag and parent match. A mismatch
        // removes its whole subtree and builds it anew.
        if (node.kind == kind && node.bComposite == bComposite && model.GetParent(node.devInst) == parent) {
            if (!node.bPlugged) {
                model.SetPlugged(node.devInst, true);
                node.bPlugged = true;
            }
            return node.devInst;
        }
        // A hub where a device stood, a composite device where a simple one did, ...
        RemoveSubtree(node.devInst);
    }
    DEVINST devInst = 0;
    switch (kind) {
    case DeviceNodeKind::Hub:
        devInst = model.AddHub(parent, place);
        break;
    case DeviceNodeKind::UsbDevice:
        devInst = model.AddUsbDevice(parent, place, bComposite);
        break;
    case DeviceNodeKind::UsbInterface:
        devInst = model.AddUsbInterface(parent, place);
        break;
    default:
        break;
    }
    // A failed add leaves no map entry and returns 0.
    if (devInst != 0)
        m_usbNodes[name] = UsbNode{devInst, kind, bComposite, true};
    return devInst;
}

void HidrawMonitor::EnsureHidNode(const HidrawInterfaceInfo& info, DEVINST parent)
{
    DeviceModel& model = DeviceModel::Instance();
    const auto it = m_hidNodes.find(info.usbInterfaceName);
    if (it != m_hidNodes.end()) {
        HidNode& node = it->second;
        // The same properties under the same parent keep the model node and the backend, so only
        // the plugged state changes.
        if (same_interface(node.info, info) && model.GetParent(node.devInst) == parent) {
            // Gone and back between two scans: its old handles are dead all the same.
            if (node.bPlugged && node.info.hidrawName != info.hidrawName)
                UnplugHid(node);
            if (!node.bPlugged) {
                node.pBackend->Plugged(info);
                node.info = info;
                model.SetPlugged(node.devInst, true);
                node.bPlugged = true;
            }
            return;
        }
        RemoveSubtree(node.devInst);
    }
    // The lost handler holds only a weak_ptr. Once Teardown has dropped the signal, a backend that
    // outlives it raises nothing.
    std::weak_ptr<RescanSignal> pSignal = m_pRescan;
    auto pBackend = std::make_shared<HidrawBackend>(info, [pSignal] {
        if (const auto pLocked = pSignal.lock())
            pLocked->Raise();
    });
    pBackend->Plugged(info);
    // The parent stays unplugged while the HID node is added beneath it, and is plugged again
    // afterwards.
    model.SetPlugged(parent, false);
    const DEVINST devInst = model.AddHidInterface(parent, info.properties, pBackend);
    if (devInst != 0) {
        // Sets a cap on how many input reports are buffered for each handle of this node.
        model.SetInputBufferLimit(devInst, kInputBufferLimit);
        m_hidNodes[info.usbInterfaceName] = HidNode{devInst, info, pBackend, true};
    }
    model.SetPlugged(parent, true);
}

void HidrawMonitor::UnplugHid(HidNode& node)
{
    // The model is updated first, so the interface is absent before the backend closes its file.
    DeviceModel::Instance().SetPlugged(node.devInst, false);
    node.bPlugged = false;
    node.pBackend->Unplugged();
}

void HidrawMonitor::RemoveSubtree(DEVINST devInst)
{
    DeviceModel& model = DeviceModel::Instance();
    model.RemoveNode(devInst, true);
    // After the removal, every entry whose model node is no longer known is dropped. HID backends
    // are unplugged first so their files close.
    for (auto it = m_hidNodes.begin(); it != m_hidNodes.end();) {
        if (model.IsKnown(it->second.devInst)) {
            ++it;
            continue;
        }
        it->second.pBackend->Unplugged();
        it = m_hidNodes.erase(it);
    }
    for (auto it = m_usbNodes.begin(); it != m_usbNodes.end();)
        it = model.IsKnown(it->second.devInst) ? std::next(it) : m_usbNodes.erase(it);
}

} // namespace km90::platform
