/*
 * Adds a virtual USB device's HID interfaces to the shared DeviceModel and passes its plug state
 * through to the model. For a composite device, AddHidInterface first makes a USB interface node
 * and hangs the HID node below it. It then records the interface and that node in two parallel
 * vectors under m_mutex, which GetInterfaces and GetUsbInterfaceDevInst read.
 */
#include "platform/VirtualUsbDevice.h"

namespace km90::platform {

VirtualUsbDevice::VirtualUsbDevice(DEVINST devInst, UsbDeviceKind kind, const VirtualUsbDeviceInfo& info)
    : m_devInst(devInst), m_kind(kind), m_info(info)
{
}

std::shared_ptr<VirtualHidInterface> VirtualUsbDevice::AddHidInterface(const VirtualHidInterfaceInfo& info)
{
    DeviceModel& model = DeviceModel::Instance();
    DEVINST parent = m_devInst;
    if (m_kind == UsbDeviceKind::Composite) {
        BYTE interfaceNumber = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The number is used up even if the model then refuses, so a failed add leaves a gap
            // in the numbering.
            interfaceNumber = m_nextInterfaceNumber++;
        }
        parent = model.AddUsbInterface(m_devInst, interfaceNumber);
        if (parent == 0)
            return nullptr;
    }
    auto pInterface = std::make_shared<VirtualHidInterface>(m_info, info);
    // No lock of ours here: the arrival broadcast may call back into us.
    const DEVINST devInst = model.AddHidInterface(parent, pInterface->GetProperties(), pInterface);
    if (devInst == 0) {
        // Removes the USB interface node made above, so that a refused HID interface leaves no
        // empty node behind.
        if (parent != m_devInst)
            model.RemoveNode(parent, false);
        return nullptr;
    }
    pInterface->SetDevInst(devInst);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interfaces.push_back(pInterface);
    // Kept in step with m_interfaces, so one index names both entries. The value 0 marks an
    // interface of a simple device.
    m_usbInterfaces.push_back(parent == m_devInst ? 0 : parent);
    return pInterface;
}

std::vector<std::shared_ptr<VirtualHidInterface>> VirtualUsbDevice::GetInterfaces() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_interfaces;
}

DEVINST VirtualUsbDevice::GetUsbInterfaceDevInst(std::size_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_usbInterfaces.size() ? m_usbInterfaces[index] : 0;
}

bool VirtualUsbDevice::Unplug()
{
    return DeviceModel::Instance().SetPlugged(m_devInst, false);
}

bool VirtualUsbDevice::Plug()
{
    return DeviceModel::Instance().SetPlugged(m_devInst, true);
}

bool VirtualUsbDevice::IsPresent() const
{
    return DeviceModel::Instance().IsPresent(m_devInst);
}

} // namespace km90::platform
