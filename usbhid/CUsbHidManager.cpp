/*
 * Owns the found devices in an 8-bit-indexed list, together with the search filter and the
 * broadcast registration. FindDevices clears the list and hands the manager to a CUsbHidEnum,
 * which calls back into AddDevice, FindDeviceByKey, GetDevice and MoveDevice to fill and order it.
 * ClaimDevices and RemoveClaimedDevices prune the list by claim state. HandleDeviceChange passes
 * each broadcast on to every pipe. The destructor releases the libraries only when the
 * constructor's take of them succeeded.
 */
#include "CUsbHidManager.h"

#include "CUsbHidDevice.h"
#include "CUsbHidEnum.h"
#include "CUsbHidPipe.h"
#include "UsbHidLibraries.h"
#include "UsbHidResult.h"

#include <cstring>

CUsbHidManager::CUsbHidManager()
{
    m_bLibrariesTaken = LoadHidLibraries();
}

CUsbHidManager::~CUsbHidManager()
{
    // Unregistering first means any later HandleDeviceChange returns USBHID_ERR_NOT_REGISTERED
    // instead of reaching devices that are being destroyed.
    UnregisterNotification();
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
    // Destroying the old devices also releases every claim they held.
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
        // A device made by AddDevice keeps its default key until its first pipe joins, which
        // BuildDevices does before its next lookup.
        if (pDevice->GetKey() == pPipe->GetDeviceKey())
            return pDevice;
    }
    return nullptr;
}

bool CUsbHidManager::MoveDevice(quint8 From, quint8 To)
{
    if (From >= m_Devices.size() || To >= m_Devices.size())
        return false;
    // The devices in between shift by one: moving 3 to 0 in [A, B, C, D] gives [D, A, B, C].
    m_Devices.move(From, To);
    return true;
}

int CUsbHidManager::ClaimDevices(int Count, int Mode)
{
    // -1 is resolved before the empty check, so with no devices any Count returns 0.
    if (Count == -1)
        Count = GetDeviceCount();
    if (m_Devices.isEmpty())
        return 0;

    // For example, mode 1, Count 2 and [A, B, C] where B cannot be claimed: A is claimed (1), B is
    // removed, leaving [A, C], then C is claimed (2) and 2 is returned.
    const bool bRemoveUnclaimable = Mode == 1 || Mode == 2;
    quint8 Claimed = 0;
    quint8 Index = 0;
    while (Index < m_Devices.size()) {
        if (m_Devices.at(Index)->Claim(true)) {
            ++Claimed;
            if (Claimed == Count) {
                if (Mode == 2) {
                    // Index + 1 stays fixed: each removal shifts the next device into that slot,
                    // until RemoveDevice finds it past the end.
                    while (RemoveDevice(quint8(Index + 1))) {
                    }
                }
                return Count;
            }
            ++Index;
        } else if (bRemoveUnclaimable) {
            // Index does not advance here, because the removal shifts the next device into it.
            RemoveDevice(Index);
        } else {
            ++Index;
        }
    }
    return Claimed;
}

int CUsbHidManager::RemoveClaimedDevices()
{
    quint8 Removed = 0;
    quint8 Index = 0;
    while (Index < m_Devices.size()) {
        // A device holding its own claim tests false, so the devices this manager has claimed
        // stay.
        if (m_Devices.at(Index)->IsClaimedElsewhere()) {
            RemoveDevice(Index);
            ++Removed;
        } else {
            ++Index;
        }
    }
    return Removed;
}

int CUsbHidManager::IsDeviceClaimedElsewhere(quint8 Index)
{
    CUsbHidDevice *pDevice = GetDevice(Index);
    if (!pDevice)
        return -1;
    return pDevice->IsClaimedElsewhere() ? 1 : 0;
}

int CUsbHidManager::RegisterNotification(HWND hWnd)
{
    if (m_hNotification)
        return USBHID_ERR_ALREADY_REGISTERED;
    if (!hWnd)
        return USBHID_ERR_NO_WINDOW;
    // The window is stored even when the registration fails afterwards.
    m_hNotifyWindow = hWnd;

    DEV_BROADCAST_DEVICEINTERFACE_A Filter;
    // Zeroing the whole record leaves only the size, the type and the HID class set, so broadcasts
    // are limited to HID interfaces.
    std::memset(&Filter, 0, sizeof(Filter));
    Filter.dbcc_size = sizeof(Filter);
    Filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    HidLib::HidD_GetHidGuid(&Filter.dbcc_classguid);
    m_hNotification = RegisterDeviceNotificationA(hWnd, &Filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return m_hNotification ? USBHID_OK : USBHID_ERR_REGISTER;
}

int CUsbHidManager::UnregisterNotification()
{
    if (!m_hNotification)
        return USBHID_ERR_NOT_REGISTERED;
    // On failure the handle is kept, so unregistering can be tried again.
    if (!UnregisterDeviceNotification(m_hNotification))
        return USBHID_ERR_UNREGISTER;
    m_hNotification = nullptr;
    return USBHID_OK;
}

int CUsbHidManager::HandleDeviceChange(quint32 Event, const DEV_BROADCAST_HDR *pHeader)
{
    if (!m_hNotification)
        return USBHID_ERR_NOT_REGISTERED;
    // Only arrival and complete removal reach the pipes; any other event code is refused.
    if (Event != DBT_DEVICEARRIVAL && Event != DBT_DEVICEREMOVECOMPLETE)
        return USBHID_ERR_UNHANDLED_EVENT;
    if (!pHeader || pHeader->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return USBHID_NO_CHANGE;
    if (m_Devices.isEmpty())
        return USBHID_NOT_PRESENT;

    bool bNotPresent = false;
    bool bChanged = false;
    for (CUsbHidDevice *pDevice : m_Devices) {
        const quint8 PipeCount = quint8(pDevice->GetPipeCount());
        for (quint8 i = 0; i < PipeCount; ++i) {
            const int Result = pDevice->GetPipe(i)->HandleDeviceChange(Event);
            // Every pipe still gets the event after a flag is set; the flags only accumulate.
            bNotPresent = bNotPresent || Result == USBHID_NOT_PRESENT;
            bChanged = bChanged || Result == USBHID_REOPENED || Result == USBHID_ERR_DISCONNECTED;
        }
    }
    // A missing interface outranks a change: if one pipe reopened while another is still missing,
    // the result is USBHID_NOT_PRESENT.
    if (bNotPresent)
        return USBHID_NOT_PRESENT;
    return bChanged ? USBHID_DEVICES_CHANGED : USBHID_NO_CHANGE;
}
