#pragma once

#include "platform/DeviceNotify.h"
#include "platform/SystemTypes.h"

#include <QList>
#include <QString>

class CUsbHidDevice;
class CUsbHidPipe;

// The search filter and the devices found with it, handed out by index.
// The manager owns its devices; a device owns its pipes. It claims devices
// across processes (CUsbHidDevice::Claim) and turns the system's arrival
// and removal broadcasts of HID interfaces into reopening and closing the
// pipes.
//
// Used on one thread, which must not be a pipe's read thread: removing
// devices waits for their pipes' read threads to end. The manager takes one
// use of the system HID libraries for its lifetime.
class CUsbHidManager
{
public:
    // Indexes are 8-bit, so a manager keeps at most this many devices.
    static constexpr int MaxDevices = 255;

    CUsbHidManager();
    // Unregisters the device notification, then destroys the devices (and so
    // their pipes and claims) before it releases its use of the system
    // libraries.
    virtual ~CUsbHidManager();

    CUsbHidManager(const CUsbHidManager &) = delete;
    CUsbHidManager &operator=(const CUsbHidManager &) = delete;

    // For the next FindDevices: an id of 0 and an empty text match anything.
    void SetFilter(quint16 VendorId, quint16 ProductId, const QString &Product, const QString &Second);
    // Destroys the devices found before, then opens every present HID
    // interface and keeps those that match the filter, grouped into devices
    // by device key and ordered by the device tree. Returns USBHID_OK (also
    // when nothing matched) or USBHID_ERR_FAILED when the interfaces cannot
    // be listed (no devices then). Past MaxDevices devices, or MaxPipes
    // pipes of a device, further matches are dropped.
    int FindDevices();

    // The device at Index, or null when Index is not below the count. The
    // manager owns it; the pointer stays valid until that device is removed (RemoveDevice,
    // Clear, FindDevices) or the manager is destroyed.
    CUsbHidDevice *GetDevice(quint8 Index) const;
    int GetDeviceCount() const;
    // Destroys the device at Index and removes it; false, with nothing
    // changed, when Index is not below the count.
    bool RemoveDevice(quint8 Index);
    // Removes every device, first to last.
    void Clear();
    // Appends an empty device and returns its index; -1 when the manager
    // holds MaxDevices already.
    int AddDevice();
    // The first device whose key equals pPipe's device key, or null.
    CUsbHidDevice *FindDeviceByKey(CUsbHidPipe *pPipe) const;
    // Moves the device at From to To, those in between shifting by one.
    // False, with nothing changed, when From or To is not below the count.
    bool MoveDevice(quint8 From, quint8 To);

    // Claims devices from the first on until Count of them are claimed
    // (Count -1: as many as there are devices; a Count that is never
    // reached, such as 0, tries every device). A device that cannot be
    // claimed is removed and destroyed in modes 1 and 2 and stays,
    // unclaimed, in any other mode. Once Count are claimed, mode 2 removes
    // every device after the last one claimed; the other modes leave the
    // rest unclaimed. Returns the number claimed.
    int ClaimDevices(int Count, int Mode);
    // Removes and destroys every device that another holder has claimed
    // (CUsbHidDevice::IsClaimedElsewhere); returns how many.
    int RemoveClaimedDevices();
    // 1 when the device at Index is claimed elsewhere, 0 when not, -1 when
    // Index is not below the count.
    int IsDeviceClaimedElsewhere(quint8 Index);

    // Has the system send HID interface arrival and removal broadcasts to
    // hWnd, whose owner passes each of them to HandleDeviceChange and calls
    // UnregisterNotification before the window goes. Returns USBHID_OK,
    // USBHID_ERR_ALREADY_REGISTERED (a registration is held),
    // USBHID_ERR_NO_WINDOW (hWnd null) or USBHID_ERR_REGISTER (the system
    // refused; nothing is held).
    int RegisterNotification(HWND hWnd);
    // USBHID_OK, USBHID_ERR_NOT_REGISTERED, or USBHID_ERR_UNREGISTER (the
    // system refused; the registration is kept).
    int UnregisterNotification();
    // One broadcast, given its event code and header: lets every pipe of
    // every device reopen itself after an arrival or close itself after a
    // removal, whatever interface the broadcast names. Returns
    // USBHID_ERR_NOT_REGISTERED (no registration held), USBHID_ERR_UNHANDLED_EVENT
    // (neither DBT_DEVICEARRIVAL nor DBT_DEVICEREMOVECOMPLETE),
    // USBHID_NO_CHANGE (the header is null or not about a device interface,
    // or no pipe changed), USBHID_NOT_PRESENT (no devices, or a closed
    // pipe's interface is still missing) or USBHID_DEVICES_CHANGED (a pipe
    // was reopened or closed). Neither starts nor stops reading. Runs on
    // the manager's thread while no other thread uses the pipes.
    int HandleDeviceChange(quint32 Event, const DEV_BROADCAST_HDR *pHeader);

private:
    HWND m_hNotifyWindow = nullptr;
    HDEVNOTIFY m_hNotification = nullptr;
    quint16 m_FilterVendorId = 0;
    quint16 m_FilterProductId = 0;
    QString m_FilterProduct;
    QString m_FilterSecond;
    QList<CUsbHidDevice *> m_Devices;
    bool m_bLibrariesTaken = false;
};
