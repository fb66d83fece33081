// The device tree, presence and delivery of the device model, and the
// model's side of CreateFileA.
#include "platform/DeviceModel.h"

#include "platform/DeviceNotify.h"
#include "platform/DeviceProvider.h"
#include "platform/internal/HidDeviceFile.h"
#include "platform/internal/HidInterfaceRecord.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

namespace km90::platform {

// Allocated on the heap and never freed, so the mutex stays valid during static destruction, for
// any object or thread that still locks it.
std::mutex& ModelMutex()
{
    static auto* const pMutex = new std::mutex;
    return *pMutex;
}

// Waited on together with ModelMutex by WaitForPendingReads; it is also leaked, for the same
// reason as the mutex.
std::condition_variable& ModelReadsChanged()
{
    static auto* const pChanged = new std::condition_variable;
    return *pChanged;
}

namespace {

// The constructor creates the root as node 1; 0 means no node, and new nodes are numbered from 2
// upward, never reused because nextDevInst only grows.
constexpr DEVINST kRootDevInst = 1;
// The highest collection number; AddHidInterface refuses a new interface once a sibling already
// has this place, since the next number would not fit in a BYTE.
constexpr BYTE kMaxPlace = 255;
constexpr const char* kHidPathPrefix = "\\\\?\\hid#";
constexpr const char* kHidPathClassSuffix = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

struct Node {
    DeviceNodeKind kind = DeviceNodeKind::Root;
    DEVINST parent = 0;
    BYTE place = 0; // port, USB interface number or collection number
    bool bComposite = false;
    // Only this node's own switch: IsPresent also requires every ancestor up to the root to be
    // plugged.
    bool bPlugged = true;
    std::vector<DEVINST> children; // ordered by place
    // Set only on HidInterface nodes; shared, so open files and Aftermath can still use the record
    // after RemoveNode erases the node.
    std::shared_ptr<HidInterfaceRecord> pHid;
};

// What a change under the lock leaves to do once the lock is released.
struct Aftermath {
    // Cancels and broadcasts gathered under ModelMutex; a backend or broadcast handler that calls
    // back into the model, which takes that non-recursive mutex, would deadlock if run while it is
    // held.
    std::vector<std::pair<std::shared_ptr<HidBackend>, std::shared_ptr<IoRequest>>> cancels;
    std::vector<std::pair<DWORD, std::string>> broadcasts;

    void Run() const
    {
        // Cancels run before broadcasts, so the pending writes of a vanished interface are
        // cancelled before its removal is announced.
        for (const auto& cancel : cancels)
            cancel.first->CancelOutputReport(cancel.second);
        for (const auto& broadcast : broadcasts)
            BroadcastDeviceInterfaceChange(broadcast.first, broadcast.second.c_str(), GUID_DEVINTERFACE_HID);
    }
};

// Only A–Z are folded, so path lookups ignore ASCII case alone; every other byte is compared
// exactly.
std::string lower_ascii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Rejects an empty path and any byte outside 0x20–0x7E; a signed char above 0x7F is negative and
// fails too.
bool is_printable_ascii(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

} // namespace

struct DeviceModel::State {
    std::map<DEVINST, Node> nodes;
    // HID interfaces in order of addition, without removed ones; GetHidInterfaces and
    // HidInterfacesAmong both follow this order.
    std::vector<DEVINST> hidOrder; // listing order
    // Every HID interface by its path in lower case. Opening looks paths up
    // here: a scan of all paths made discovery's cost grow with the square
    // of the interface count.
    std::unordered_map<std::string, DEVINST> hidByPath;
    // Only Add takes numbers, and only after its checks pass, so failed additions leave no gaps.
    DEVINST nextDevInst = kRootDevInst + 1;
    bool bRootLocatable = true;
    // Stored for GetInterfaceListFailure; this file never acts on it.
    DWORD listFailure = ERROR_SUCCESS;

    const Node* Find(DEVINST devInst) const
    {
        const auto it = nodes.find(devInst);
        return it == nodes.end() ? nullptr : &it->second;
    }
    Node* Find(DEVINST devInst)
    {
        const auto it = nodes.find(devInst);
        return it == nodes.end() ? nullptr : &it->second;
    }

    std::shared_ptr<HidInterfaceRecord> FindHid(DEVINST devInst) const
    {
        const Node* pNode = Find(devInst);
        return pNode ? pNode->pHid : nullptr;
    }

    // Walks up from the node: false when any node on the way is unplugged or when the chain ends
    // without reaching the root. For example, a HID interface under an unplugged hub is not
    // present, although its own flag is still set.
    bool IsPresent(DEVINST devInst) const
    {
        for (const Node* pNode = Find(devInst); pNode; pNode = Find(pNode->parent)) {
            if (!pNode->bPlugged)
                return false;
            if (pNode->kind == DeviceNodeKind::Root)
                return true;
        }
        return false;
    }

    // Inserts the node below its parent, ordered by place; 0 when the place
    // is taken.
    DEVINST Add(Node node)
    {
        Node* pParent = Find(node.parent);
        if (!pParent)
            return 0;
        auto& siblings = pParent->children;
        // Children stay sorted by place. Inserting place 2 among places 1 and 3 stops at 3 and
        // goes in between; an equal place returns 0 before any number is taken.
        auto it = siblings.begin();
        for (; it != siblings.end(); ++it) {
            const BYTE place = nodes.at(*it).place;
            if (place == node.place)
                return 0;
            if (place > node.place)
                break;
        }
        const DEVINST devInst = nextDevInst++;
        siblings.insert(it, devInst);
        nodes.emplace(devInst, std::move(node));
        return devInst;
    }

    // Expects a path already lowered with lower_ascii; every caller lowers before looking up.
    DEVINST FindHidByPath(const std::string& lowerPath) const
    {
        const auto it = hidByPath.find(lowerPath);
        return it == hidByPath.end() ? 0 : it->second;
    }

    // \\?\hid#vid_7a3c&pid_0011&mi_01#loc_1.2&col_01#{hid class}: the ids,
    // the USB interface number of a composite device, the ports from the
    // root down and the collection number.
    std::string MakePath(DEVINST parent, const HidInterfaceProperties& properties, BYTE collection) const
    {
        char ids[32];
        std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", properties.vendorId, properties.productId);
        std::string path = std::string(kHidPathPrefix) + ids;
        // Find(parent) is not checked for null here; AddHidInterface has already checked the
        // parent before calling.
        const Node* pNode = Find(parent);
        // Only a USB interface parent adds "&mi_"; the walk then goes on from its composite
        // device, so the interface number is not also counted among the ports.
        if (pNode->kind == DeviceNodeKind::UsbInterface) {
            char mi[8];
            std::snprintf(mi, sizeof mi, "&mi_%02x", pNode->place);
            path += mi;
            pNode = Find(pNode->parent);
        }
        std::string ports;
        // Prepends each place while going up, so ports read from the root down. Root, then hub at
        // port 1, then device at port 2 gives "1.2".
        for (; pNode && pNode->kind != DeviceNodeKind::Root; pNode = Find(pNode->parent))
            ports = std::to_string(pNode->place) + (ports.empty() ? "" : ".") + ports;
        char col[12];
        std::snprintf(col, sizeof col, "&col_%02x", collection);
        return path + "#loc_" + ports + col + kHidPathClassSuffix;
    }

    // The node and everything below it, parents first.
    std::vector<DEVINST> CollectSubtree(DEVINST devInst) const
    {
        // The vector grows while it is walked, so index i visits every node once, breadth first,
        // with parents before their children.
        std::vector<DEVINST> subtree = {devInst};
        for (std::size_t i = 0; i < subtree.size(); ++i) {
            const auto& children = Find(subtree[i])->children;
            subtree.insert(subtree.end(), children.begin(), children.end());
        }
        return subtree;
    }

    // The HID interfaces among the nodes, in listing order.
    std::vector<DEVINST> HidInterfacesAmong(const std::vector<DEVINST>& subtree) const
    {
        std::vector<DEVINST> found;
        for (const DEVINST devInst : hidOrder) {
            if (std::find(subtree.begin(), subtree.end(), devInst) != subtree.end())
                found.push_back(devInst);
        }
        return found;
    }

    // Marks the interface absent, collects the writes each still-open file gives back from
    // DisconnectLocked for cancelling on its backend after unlocking, and queues the removal
    // broadcast; files that have expired are skipped.
    static void Disconnect(HidInterfaceRecord& record, Aftermath& aftermath)
    {
        record.bPresent = false;
        for (const std::weak_ptr<HidDeviceFile>& pWeak : record.files) {
            if (const auto pFile = pWeak.lock()) {
                for (std::shared_ptr<IoRequest>& pWrite : pFile->DisconnectLocked())
                    aftermath.cancels.emplace_back(record.pBackend, std::move(pWrite));
            }
        }
        aftermath.broadcasts.emplace_back(DBT_DEVICEREMOVECOMPLETE, record.properties.devicePath);
    }

    static void Connect(HidInterfaceRecord& record, Aftermath& aftermath)
    {
        record.bPresent = true;
        // A new incarnation makes an OpenDeviceFile that began before a removal and reconnection
        // fail, even though the interface is present again.
        ++record.incarnation;
        aftermath.broadcasts.emplace_back(DBT_DEVICEARRIVAL, record.properties.devicePath);
    }
};

// CreateFileA's way into the model.
class ModelProvider final : public DeviceProvider {
public:
    // The share mode is ignored; the model decides from the path and the access alone.
    DWORD Open(const char* pPath, DWORD dwDesiredAccess, DWORD, std::shared_ptr<DeviceFile>& pFile) override
    {
        return DeviceModel::Instance().OpenDeviceFile(pPath, dwDesiredAccess, pFile);
    }
};

DeviceModel& DeviceModel::Instance()
{
    // The model and its provider registration are created on the first call only, under the
    // language's once-only initialization of function statics, and the model is never destroyed.
    static DeviceModel* const pModel = [] {
        auto* pNew = new DeviceModel;
        RegisterDeviceProvider(std::make_shared<ModelProvider>());
        return pNew;
    }();
    return *pModel;
}

DeviceModel::DeviceModel() : m_pState(new State)
{
    // A default Node is the root: kind Root, parent 0, plugged.
    m_pState->nodes.emplace(kRootDevInst, Node{});
}

DeviceModel::~DeviceModel()
{
    delete m_pState;
}

DEVINST DeviceModel::GetRoot() const
{
    return kRootDevInst;
}

DEVINST DeviceModel::AddHub(DEVINST parent, BYTE port)
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const Node* pParent = m_pState->Find(parent);
    // Hubs go only under the root or another hub, on a nonzero port; a port already taken makes
    // Add return 0.
    if (!pParent || port == 0 || (pParent->kind != DeviceNodeKind::Root && pParent->kind != DeviceNodeKind::Hub))
        return 0;
    Node node;
    node.kind = DeviceNodeKind::Hub;
    node.parent = parent;
    node.place = port;
    return m_pState->Add(std::move(node));
}

DEVINST DeviceModel::AddUsbDevice(DEVINST hub, BYTE port, bool bComposite)
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const Node* pHub = m_pState->Find(hub);
    if (!pHub || port == 0 || pHub->kind != DeviceNodeKind::Hub)
        return 0;
    Node node;
    node.kind = DeviceNodeKind::UsbDevice;
    node.parent = hub;
    node.place = port;
    node.bComposite = bComposite;
    return m_pState->Add(std::move(node));
}

DEVINST DeviceModel::AddUsbInterface(DEVINST compositeDevice, BYTE interfaceNumber)
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const Node* pDevice = m_pState->Find(compositeDevice);
    // Interfaces go only under a composite USB device; interface number 0 is allowed, unlike
    // ports.
    if (!pDevice || pDevice->kind != DeviceNodeKind::UsbDevice || !pDevice->bComposite)
        return 0;
    Node node;
    node.kind = DeviceNodeKind::UsbInterface;
    node.parent = compositeDevice;
    node.place = interfaceNumber;
    return m_pState->Add(std::move(node));
}

DEVINST DeviceModel::AddHidInterface(DEVINST parent, const HidInterfaceProperties& properties,
                                     std::shared_ptr<HidBackend> pBackend)
{
    Aftermath aftermath;
    DEVINST devInst = 0;
    {
        std::lock_guard<std::mutex> lock(ModelMutex());
        State& state = *m_pState;
        const Node* pParent = state.Find(parent);
        // A HID interface sits either directly on a non-composite device or on one interface of a
        // composite device.
        const bool bParentFits =
            pParent && ((pParent->kind == DeviceNodeKind::UsbDevice && !pParent->bComposite) ||
                        pParent->kind == DeviceNodeKind::UsbInterface);
        if (!pBackend || !bParentFits)
            return 0;
        BYTE collection = 0;
        // The new collection is one past the highest existing one: children with places 1 and 3
        // give 4, and no children gives 1. Gaps left by removals are not filled.
        for (const DEVINST child : pParent->children)
            collection = std::max(collection, state.nodes.at(child).place);
        if (collection == kMaxPlace)
            return 0;
        ++collection;

        auto pRecord = std::make_shared<HidInterfaceRecord>();
        pRecord->properties = properties;
        // An empty path is generated from the tree; a given path is kept, but in both cases it
        // must be printable and unique ignoring ASCII case.
        if (pRecord->properties.devicePath.empty())
            pRecord->properties.devicePath = state.MakePath(parent, properties, collection);
        const std::string& path = pRecord->properties.devicePath;
        if (!is_printable_ascii(path) || state.FindHidByPath(lower_ascii(path)) != 0)
            return 0;
        // Moved only after every check that can fail; Add cannot fail from here because the parent
        // exists and the place is higher than all of its siblings.
        pRecord->pBackend = std::move(pBackend);

        Node node;
        node.kind = DeviceNodeKind::HidInterface;
        node.parent = parent;
        node.place = collection;
        node.pHid = pRecord;
        devInst = state.Add(std::move(node));
        pRecord->devInst = devInst;
        state.hidOrder.push_back(devInst);
        state.hidByPath.emplace(lower_ascii(path), devInst);
        // An interface added below an unplugged node stays absent with no broadcast until
        // SetPlugged makes its chain present.
        if (state.IsPresent(devInst))
            State::Connect(*pRecord, aftermath);
    }
    aftermath.Run();
    return devInst;
}

bool DeviceModel::RemoveNode(DEVINST node, bool bBroadcast)
{
    Aftermath aftermath;
    {
        ModelLock lock;
        State& state = *m_pState;
        const Node* pNode = state.Find(node);
        // The root cannot be removed; an unknown node reports false.
        if (!pNode || node == kRootDevInst)
            return false;
        const std::vector<DEVINST> subtree = state.CollectSubtree(node);
        // Every HID interface in the subtree is disconnected if present, marked removed so an
        // OpenDeviceFile already in progress fails, and its path is freed for reuse.
        for (const DEVINST hid : state.HidInterfacesAmong(subtree)) {
            HidInterfaceRecord& record = *state.FindHid(hid);
            if (record.bPresent)
                State::Disconnect(record, aftermath);
            record.bRemoved = true;
            state.hidByPath.erase(lower_ascii(record.properties.devicePath));
        }
        auto& hidOrder = state.hidOrder;
        hidOrder.erase(std::remove_if(hidOrder.begin(), hidOrder.end(),
                                      [&subtree](DEVINST d) {
                                          return std::find(subtree.begin(), subtree.end(), d) != subtree.end();
                                      }),
                       hidOrder.end());
        // Must run before the erase below, because pNode points into nodes; the parent lies
        // outside the subtree, so its node survives.
        auto& siblings = state.Find(pNode->parent)->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
        for (const DEVINST gone : subtree)
            state.nodes.erase(gone);
    }
    // Without broadcasts, the write cancels still run.
    if (!bBroadcast)
        aftermath.broadcasts.clear();
    aftermath.Run();
    return true;
}

bool DeviceModel::SetPlugged(DEVINST node, bool bPlugged)
{
    Aftermath aftermath;
    {
        ModelLock lock;
        State& state = *m_pState;
        Node* pNode = state.Find(node);
        if (!pNode || node == kRootDevInst)
            return false;
        // Same state: nothing to do, and the call still succeeds.
        if (pNode->bPlugged == bPlugged)
            return true;
        // Compares each interface's recorded presence with its presence after the switch, so only
        // real changes fire. Unplugging a hub whose parent hub is already unplugged changes
        // nothing and sends nothing.
        const std::vector<DEVINST> hids = state.HidInterfacesAmong(state.CollectSubtree(node));
        pNode->bPlugged = bPlugged;
        for (const DEVINST hid : hids) {
            HidInterfaceRecord& record = *state.FindHid(hid);
            const bool bNowPresent = state.IsPresent(hid);
            if (record.bPresent && !bNowPresent)
                State::Disconnect(record, aftermath);
            else if (!record.bPresent && bNowPresent)
                State::Connect(record, aftermath);
        }
    }
    aftermath.Run();
    return true;
}

namespace {

// Gives the entry to every reader of the interface; model lock held.
std::size_t deliver_locked(const HidInterfaceRecord& record, const HidDeviceFile::InputEntry& entry)
{
    std::size_t reached = 0;
    for (const std::weak_ptr<HidDeviceFile>& pWeak : record.files) {
        const auto pFile = pWeak.lock();
        // Counts only readers that took the entry; expired files and refusals do not count.
        if (pFile && pFile->DeliverLocked(entry))
            ++reached;
    }
    return reached;
}

} // namespace

std::size_t DeviceModel::DeliverInputReport(DEVINST hidInterface, const BYTE* pReport, std::size_t length)
{
    ModelLock lock;
    const std::shared_ptr<HidInterfaceRecord> pRecord = m_pState->FindHid(hidInterface);
    // A report of length 0 may come with a null pointer and is delivered as an empty entry.
    if (!pRecord || !pRecord->bPresent || (length > 0 && !pReport))
        return 0;
    HidDeviceFile::InputEntry entry;
    if (length > 0) {
        // The report is always sized to inputReportByteLength: 3 bytes given for an 8-byte report
        // leave 5 zero bytes at the end, and extra bytes are cut off.
        entry.data.assign(pRecord->properties.inputReportByteLength, 0);
        std::copy(pReport, pReport + std::min(length, entry.data.size()), entry.data.begin());
    }
    return deliver_locked(*pRecord, entry);
}

std::size_t DeviceModel::DeliverReadError(DEVINST hidInterface, DWORD error)
{
    ModelLock lock;
    const std::shared_ptr<HidInterfaceRecord> pRecord = m_pState->FindHid(hidInterface);
    if (!pRecord || !pRecord->bPresent)
        return 0;
    HidDeviceFile::InputEntry entry;
    entry.error = error;
    return deliver_locked(*pRecord, entry);
}

bool DeviceModel::IsKnown(DEVINST node) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    return m_pState->Find(node) != nullptr;
}

bool DeviceModel::IsPresent(DEVINST node) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    return m_pState->IsPresent(node);
}

DeviceNodeKind DeviceModel::GetKind(DEVINST node) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const Node* pNode = m_pState->Find(node);
    // An unknown node also reports Root; only IsKnown tells the two apart.
    return pNode ? pNode->kind : DeviceNodeKind::Root;
}

DEVINST DeviceModel::GetParent(DEVINST node) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const Node* pNode = m_pState->Find(node);
    // 0 for the root and for unknown nodes, which CM_Get_Parent turns into CR_NO_SUCH_DEVNODE or
    // CR_INVALID_DEVNODE.
    return pNode ? pNode->parent : 0;
}

DEVINST DeviceModel::GetFirstPresentChild(DEVINST node) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const State& state = *m_pState;
    if (!state.IsPresent(node))
        return 0;
    // The node is present, so a plugged child is present too; unplugged children are skipped.
    for (const DEVINST child : state.Find(node)->children) {
        if (state.Find(child)->bPlugged)
            return child;
    }
    return 0;
}

DEVINST DeviceModel::GetNextPresentSibling(DEVINST node) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const State& state = *m_pState;
    // The root has no siblings; a node that is not present gets 0 too.
    if (node == kRootDevInst || !state.IsPresent(node))
        return 0;
    // A present node has a known parent, so neither Find returns null here.
    const auto& siblings = state.Find(state.Find(node)->parent)->children;
    auto it = std::find(siblings.begin(), siblings.end(), node);
    for (++it; it != siblings.end(); ++it) {
        if (state.Find(*it)->bPlugged)
            return *it;
    }
    return 0;
}

std::string DeviceModel::GetDevicePath(DEVINST hidInterface) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const std::shared_ptr<HidInterfaceRecord> pRecord = m_pState->FindHid(hidInterface);
    return pRecord ? pRecord->properties.devicePath : std::string();
}

DEVINST DeviceModel::FindHidInterface(const char* pDevicePath) const
{
    if (!pDevicePath)
        return 0;
    std::lock_guard<std::mutex> lock(ModelMutex());
    // The lookup ignores ASCII case, as paths are stored lowered.
    return m_pState->FindHidByPath(lower_ascii(pDevicePath));
}

std::vector<DEVINST> DeviceModel::GetHidInterfaces(bool bPresentOnly) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    std::vector<DEVINST> found;
    for (const DEVINST devInst : m_pState->hidOrder) {
        if (!bPresentOnly || m_pState->FindHid(devInst)->bPresent)
            found.push_back(devInst);
    }
    return found;
}

bool DeviceModel::GetHidProperties(DEVINST hidInterface, HidInterfaceProperties& properties) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const std::shared_ptr<HidInterfaceRecord> pRecord = m_pState->FindHid(hidInterface);
    if (!pRecord)
        return false;
    properties = pRecord->properties;
    return true;
}

std::size_t DeviceModel::GetOpenHandleCount(DEVINST hidInterface) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const std::shared_ptr<HidInterfaceRecord> pRecord = m_pState->FindHid(hidInterface);
    if (!pRecord)
        return 0;
    // Counts only files still alive; the handle owns each file, and the record holds weak pointers
    // to them.
    return static_cast<std::size_t>(std::count_if(pRecord->files.begin(), pRecord->files.end(),
                                                  [](const std::weak_ptr<HidDeviceFile>& p) { return !p.expired(); }));
}

namespace {

// Model lock held.
std::size_t pending_reads_locked(const HidInterfaceRecord* pRecord)
{
    std::size_t count = 0;
    if (pRecord) {
        for (const std::weak_ptr<HidDeviceFile>& pWeak : pRecord->files) {
            if (const auto pFile = pWeak.lock())
                count += pFile->GetPendingReadCountLocked();
        }
    }
    return count;
}

} // namespace

std::size_t DeviceModel::GetPendingReadCount(DEVINST hidInterface) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    return pending_reads_locked(m_pState->FindHid(hidInterface).get());
}

bool DeviceModel::WaitForPendingReads(DEVINST hidInterface, std::size_t count, DWORD timeoutMs) const
{
    std::unique_lock<std::mutex> lock(ModelMutex());
    // The predicate is checked before any wait, so a count already reached returns true at once;
    // an unknown interface counts as 0 reads, so a count of 0 always succeeds. Returns false on
    // timeout.
    return ModelReadsChanged().wait_for(lock, std::chrono::milliseconds(timeoutMs), [this, hidInterface, count] {
        return pending_reads_locked(m_pState->FindHid(hidInterface).get()) >= count;
    });
}

std::size_t DeviceModel::GetDroppedInputReportCount(DEVINST hidInterface) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const std::shared_ptr<HidInterfaceRecord> pRecord = m_pState->FindHid(hidInterface);
    return pRecord ? pRecord->droppedInputReports : 0;
}

std::vector<ULONG> DeviceModel::GetInputBufferRequests(DEVINST hidInterface) const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const std::shared_ptr<HidInterfaceRecord> pRecord = m_pState->FindHid(hidInterface);
    return pRecord ? pRecord->inputBufferRequests : std::vector<ULONG>();
}

bool DeviceModel::SetInputBufferLimit(DEVINST hidInterface, ULONG maximum)
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    const std::shared_ptr<HidInterfaceRecord> pRecord = m_pState->FindHid(hidInterface);
    if (!pRecord)
        return false;
    // Clamped to HID_MAX_INPUT_BUFFERS, so larger requests are capped and not refused.
    pRecord->inputBufferLimit = std::min(maximum, HID_MAX_INPUT_BUFFERS);
    return true;
}

void DeviceModel::SetRootLocatable(bool bLocatable)
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    m_pState->bRootLocatable = bLocatable;
}

void DeviceModel::SetInterfaceListFailure(DWORD error)
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    m_pState->listFailure = error;
}

bool DeviceModel::IsRootLocatable() const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    return m_pState->bRootLocatable;
}

DWORD DeviceModel::GetInterfaceListFailure() const
{
    std::lock_guard<std::mutex> lock(ModelMutex());
    return m_pState->listFailure;
}

DWORD DeviceModel::OpenDeviceFile(const char* pPath, DWORD dwDesiredAccess, std::shared_ptr<DeviceFile>& pFile)
{
    std::shared_ptr<HidInterfaceRecord> pRecord;
    unsigned incarnation = 0;
    {
        std::lock_guard<std::mutex> lock(ModelMutex());
        // An unknown path gives 0, which FindHid maps to no record.
        pRecord = m_pState->FindHid(m_pState->FindHidByPath(lower_ascii(pPath)));
        if (!pRecord || !pRecord->bPresent)
            return ERROR_FILE_NOT_FOUND;
        // Remembered so that the second check can detect a removal and reconnection that happen
        // during the backend's Open.
        incarnation = pRecord->incarnation;
    }
    // Runs without the model lock, so a backend that blocks or calls into the model does not hold
    // up or deadlock other model calls.
    const DWORD error = pRecord->pBackend->Open(dwDesiredAccess);
    if (error != ERROR_SUCCESS)
        return error;
    {
        std::lock_guard<std::mutex> lock(ModelMutex());
        // Presence is checked again after the backend's Open, since it may have changed meanwhile;
        // bRemoved covers a record whose node is gone, and incarnation covers a disconnect
        // followed by a reconnect.
        if (pRecord->bPresent && !pRecord->bRemoved && pRecord->incarnation == incarnation) {
            auto pHidFile = std::make_shared<HidDeviceFile>(pRecord, dwDesiredAccess, incarnation);
            pRecord->files.push_back(pHidFile);
            pFile = std::move(pHidFile);
            return ERROR_SUCCESS;
        }
    }
    // The interface went while the backend agreed.
    pRecord->pBackend->Closed(dwDesiredAccess);
    return ERROR_FILE_NOT_FOUND;
}

} // namespace km90::platform
