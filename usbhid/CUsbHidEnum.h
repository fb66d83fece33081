#pragma once

#include "platform/CfgMgrApi.h"
#include "platform/SetupApi.h"

#include <QList>
#include <QString>

class CUsbHidManager;
class CUsbHidPipe;

// One listed HID device interface.
struct usbhid_interface_t {
    QString path;
    // The device node's record as the system listed it.
    SP_DEVINFO_DATA devInfo = {};
};

// What a device search keeps: an id of 0 and an empty text match anything;
// texts are compared exactly.
struct usbhid_filter_t {
    quint16 vendorId = 0;
    quint16 productId = 0;
    // Compared with the description's product (string 2).
    QString product;
    // Compared with the description's second string.
    QString second;
};

// One device search on behalf of CUsbHidManager::FindDevices. Runs on the
// manager's thread; nothing else may use the manager meanwhile.
class CUsbHidEnum
{
public:
    CUsbHidEnum() = default;
    virtual ~CUsbHidEnum() = default;

    // Opens every present HID interface in listing order and adds those that
    // match Filter to pManager: a pipe joins the first device with its key,
    // or a new device described by this pipe. Then orders the devices by
    // the device tree. Returns USBHID_OK, also when nothing matched, or
    // USBHID_ERR_FAILED when the interfaces cannot be listed (nothing added).
    int BuildDevices(CUsbHidManager *pManager, usbhid_filter_t Filter);
    // Appends one entry per present HID interface to Interfaces; the caller
    // owns and deletes them. False, with nothing appended, when the list of
    // interfaces cannot be obtained. An interface whose path cannot be read
    // is skipped.
    bool EnumerateInterfaces(QList<usbhid_interface_t *> &Interfaces);
    // Whether the description of the opened pPipe passes all four tests.
    bool MatchesFilter(CUsbHidPipe *pPipe, usbhid_filter_t Filter);
    // The index of the first device of pManager whose key is Key, or -1.
    int FindDeviceIndex(CUsbHidManager *pManager, DEVINST Key);
    // Moves the devices whose key the depth-first, pre-order walk of the
    // device tree meets to the front, in the order met; the others keep
    // their order behind them. False, with nothing moved, when the root of
    // the tree cannot be located.
    bool SortByDeviceTree(CUsbHidManager *pManager);
};
