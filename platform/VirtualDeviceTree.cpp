/*
 * Builds and tears down a test's device nodes in the process-wide DeviceModel, recording the hubs
 * and USB devices it adds in m_nodes. add_at_port turns port 0 into a scan for the first port the
 * model accepts. Remove affects only recorded nodes and broadcasts. The destructor removes all
 * recorded nodes silently, newest first, and clears the tree-wide faults. Plug, Unplug and the
 * fault setters pass straight through to the model and work on any node.
 */
#include "platform/VirtualDeviceTree.h"

#include <algorithm>

namespace km90::platform {

namespace {

// The port range scanned when the caller passes port 0.
constexpr unsigned kFirstPort = 1;
constexpr unsigned kLastPort = 255;

// Adds with the given port, or with the first free one for port 0.
template <class AddAt>
DEVINST add_at_port(BYTE port, AddAt addAt)
{
    // An explicit port is tried once. Port 0 scans 1 to 255 and keeps the first node the model
    // returns: with ports 1 and 2 taken, the node lands on 3. It gives 0 when every port fails.
    if (port != 0)
        return addAt(port);
    for (unsigned candidate = kFirstPort; candidate <= kLastPort; ++candidate) {
        if (const DEVINST devInst = addAt(static_cast<BYTE>(candidate)))
            return devInst;
    }
    return 0;
}

} // namespace

VirtualDeviceTree::VirtualDeviceTree()
{
    // Creates the model singleton no later than the tree itself.
    DeviceModel::Instance();
}

VirtualDeviceTree::~VirtualDeviceTree()
{
    DeviceModel& model = DeviceModel::Instance();
    std::vector<DEVINST> nodes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The nodes are taken out under the lock; the model calls then run without it.
        nodes.swap(m_nodes);
    }
    // Newest first: a node can only be added below nodes that already exist, so children are
    // removed before their hubs.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        model.RemoveNode(*it, false);
    model.SetRootLocatable(true);
    model.SetInterfaceListFailure(ERROR_SUCCESS);
}

DEVINST VirtualDeviceTree::GetRoot() const
{
    return DeviceModel::Instance().GetRoot();
}

DEVINST VirtualDeviceTree::AddHub(DEVINST parent, BYTE port)
{
    DeviceModel& model = DeviceModel::Instance();
    // Parent 0 stands for the model's root.
    const DEVINST below = parent == 0 ? model.GetRoot() : parent;
    const DEVINST hub = add_at_port(port, [&model, below](BYTE p) { return model.AddHub(below, p); });
    if (hub != 0) {
        // Only nodes the model actually created are recorded.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nodes.push_back(hub);
    }
    return hub;
}

std::shared_ptr<VirtualUsbDevice> VirtualDeviceTree::AddUsbDevice(DEVINST hub, const VirtualUsbDeviceInfo& info,
                                                                  UsbDeviceKind kind, BYTE port)
{
    DeviceModel& model = DeviceModel::Instance();
    const bool bComposite = kind == UsbDeviceKind::Composite;
    const DEVINST device =
        add_at_port(port, [&model, hub, bComposite](BYTE p) { return model.AddUsbDevice(hub, p, bComposite); });
    if (device == 0)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nodes.push_back(device);
    }
    // The tree records only the node; the returned object wraps it with its kind and descriptor
    // data.
    return std::make_shared<VirtualUsbDevice>(device, kind, info);
}

std::shared_ptr<VirtualHidInterface> VirtualDeviceTree::AddHidDevice(DEVINST hub, const VirtualUsbDeviceInfo& device,
                                                                     const VirtualHidInterfaceInfo& info, BYTE port)
{
    const std::shared_ptr<VirtualUsbDevice> pDevice = AddUsbDevice(hub, device, UsbDeviceKind::Simple, port);
    return pDevice ? pDevice->AddHidInterface(info) : nullptr;
}

bool VirtualDeviceTree::Remove(DEVINST node)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only nodes this tree recorded can be removed; the record is dropped before the model is
        // asked.
        const auto it = std::find(m_nodes.begin(), m_nodes.end(), node);
        if (it == m_nodes.end())
            return false;
        m_nodes.erase(it);
    }
    return DeviceModel::Instance().RemoveNode(node, true);
}

bool VirtualDeviceTree::Unplug(DEVINST node)
{
    // Not limited to the tree's own nodes; the model decides what it accepts.
    return DeviceModel::Instance().SetPlugged(node, false);
}

bool VirtualDeviceTree::Plug(DEVINST node)
{
    return DeviceModel::Instance().SetPlugged(node, true);
}

void VirtualDeviceTree::SetRootLocatable(bool bLocatable)
{
    DeviceModel::Instance().SetRootLocatable(bLocatable);
}

void VirtualDeviceTree::SetInterfaceListFailure(DWORD error)
{
    DeviceModel::Instance().SetInterfaceListFailure(error);
}

} // namespace km90::platform
