#pragma once

#include "platform/SystemTypes.h"

#include <QList>
#include <QString>

class CUsbHidDevice;
class CUsbHidPipe;

// The search filter and the devices found with it, handed out by index.
// The manager owns its devices; a device owns its pipes.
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
    // Destroys the devices (and so their pipes) before it releases its use
    // of the system libraries.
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
