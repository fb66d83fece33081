#include "CUsbHidManager.h"

#include "CUsbHidDevice.h"
#include "CUsbHidEnum.h"
#include "CUsbHidPipe.h"
#include "UsbHidLibraries.h"

CUsbHidManager::CUsbHidManager()
{
    m_bLibrariesTaken = LoadHidLibraries();
}

CUsbHidManager::~CUsbHidManager()
{
    Clear();
    // Only a use that the manager's own take gained (see CUsbHid).
    if (m_bLibrariesTaken)
        UnloadHidLibraries();
}

void CUsbHidManager::SetFilter(quint16 VendorId, quint16 ProductId, const QString &Product, const QString &Second)
{
    m_FilterVendorId = VendorId;
    m_FilterProductId = ProductId;
    m_FilterProduct = Product;
    m_FilterSecond = Second;
}

int CUsbHidManager::FindDevices()
{
    CUsbHidEnum Enum;
    Clear();
    usbhid_filter_t Filter;
    Filter.vendorId = m_FilterVendorId;
    Filter.productId = m_FilterProductId;
    Filter.product = m_FilterProduct;
    Filter.second = m_FilterSecond;
    return Enum.BuildDevices(this, Filter);
}

CUsbHidDevice *CUsbHidManager::GetDevice(quint8 Index) const
{
    return Index < m_Devices.size() ? m_Devices.at(Index) : nullptr;
}

int CUsbHidManager::GetDeviceCount() const
{
    return int(m_Devices.size());
}

bool CUsbHidManager::RemoveDevice(quint8 Index)
{
    if (Index >= m_Devices.size())
        return false;
    delete m_Devices.at(Index);
    m_Devices.removeAt(Index);
    return true;
}

void CUsbHidManager::Clear()
{
    while (RemoveDevice(0)) {
    }
}

int CUsbHidManager::AddDevice()
{
    if (m_Devices.size() >= MaxDevices)
        return -1;
    m_Devices.append(new CUsbHidDevice);
    return int(m_Devices.size()) - 1;
}

CUsbHidDevice *CUsbHidManager::FindDeviceByKey(CUsbHidPipe *pPipe) const
{
    for (CUsbHidDevice *pDevice : m_Devices) {
        if (pDevice->GetKey() == pPipe->GetDeviceKey())
            return pDevice;
    }
    return nullptr;
}

bool CUsbHidManager::MoveDevice(quint8 From, quint8 To)
{
    if (From >= m_Devices.size() || To >= m_Devices.size())
        return false;
    m_Devices.move(From, To);
    return true;
}
