/*
 * Builds the manager's devices from a fresh listing of the present HID interfaces.
 * EnumerateInterfaces collects each interface's path and node record through the setup API.
 * BuildDevices opens a pipe for each entry, drops those that fail the filter, groups the rest into
 * devices through the manager's callbacks, and frees the entries. SortByDeviceTree then walks the
 * device tree and moves the devices whose keys it meets to the front.
 */
#include "CUsbHidEnum.h"

#include "CUsbHidDevice.h"
#include "CUsbHidDeviceInfo.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "UsbHidLibraries.h"
#include "UsbHidResult.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD RecordSize = sizeof(SP_DEVINFO_DATA);
// One size serves the cbSize field of both records; the assertion keeps that sharing valid.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == RecordSize, "both records are 28 bytes");
// In the detail record the path follows the size field.
constexpr DWORD DetailPathOffset = sizeof(DWORD);

} // namespace

int CUsbHidEnum::BuildDevices(CUsbHidManager *pManager, usbhid_filter_t Filter)
{
    QList<usbhid_interface_t *> Interfaces;
    if (!EnumerateInterfaces(Interfaces))
        return USBHID_ERR_FAILED;

    for (const usbhid_interface_t *pInterface : Interfaces) {
        auto *pPipe = new CUsbHidPipe;
        // Filtering needs an opened pipe, because the description is read through its control
        // handle. A pipe that fails either test is destroyed here, since nothing else owns it yet.
        if (pPipe->Open(pInterface->path.toLatin1().constData(), pInterface->devInfo) != USBHID_OK ||
            !MatchesFilter(pPipe, Filter)) {
            delete pPipe;
            continue;
        }

        // Only the first pipe of a key describes the device; later pipes with that key just join
        // it.
        CUsbHidDevice *pDevice = pManager->FindDeviceByKey(pPipe);
        if (!pDevice) {
            const int Index = pManager->AddDevice();
            // When the manager is full, the pipe is dropped but the loop goes on, so later pipes
            // whose keys already have a device can still join.
            if (Index < 0) {
                delete pPipe;
                continue;
            }
            pDevice = pManager->GetDevice(quint8(Index));
            pPipe->ReadDeviceInfo(&pDevice->m_Info);
        }
        // On failure AddPipe leaves the pipe with the caller, so it is deleted here.
        if (pDevice->AddPipe(pPipe) < 0)
            delete pPipe;
    }

    qDeleteAll(Interfaces);
    Interfaces.clear();

    SortByDeviceTree(pManager);
    return USBHID_OK;
}

bool CUsbHidEnum::EnumerateInterfaces(QList<usbhid_interface_t *> &Interfaces)
{
    GUID HidGuid = {};
    HidLib::HidD_GetHidGuid(&HidGuid);
    const HDEVINFO hList =
        HidLib::SetupDiGetClassDevsA(&HidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hList == INVALID_HANDLE_VALUE)
        return false;

    SP_DEVICE_INTERFACE_DATA Interface = {};
    Interface.cbSize = RecordSize;
    SP_DEVINFO_DATA DevInfo = {};
    DevInfo.cbSize = RecordSize;

    for (DWORD Index = 0; HidLib::SetupDiEnumDeviceInterfaces(hList, nullptr, &HidGuid, Index, &Interface); ++Index) {
        // The size query fails by design (the buffer is too small); only
        // the size it hands back counts.
        DWORD Required = 0;
        HidLib::SetupDiGetDeviceInterfaceDetailA(hList, &Interface, nullptr, 0, &Required, &DevInfo);
        // A size that does not reach past the size field leaves no room for a path.
        if (Required <= DetailPathOffset)
            continue;
        // calloc zeroes the buffer, so a path shorter than the record ends in a 0.
        auto *pDetail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::calloc(1, Required));
        if (!pDetail)
            continue;
        // cbSize takes the fixed size of the record's header, not Required; the API checks it
        // against its own record layout.
        pDetail->cbSize = SP_DEVICE_INTERFACE_DETAIL_DATA_A_SIZE;
        if (HidLib::SetupDiGetDeviceInterfaceDetailA(hList, &Interface, pDetail, Required, nullptr, &DevInfo)) {
            auto *pEntry = new usbhid_interface_t;
            // Bounded by the record, whether or not the path is terminated.
            pEntry->path = QString::fromLatin1(pDetail->DevicePath, qstrnlen(pDetail->DevicePath,
                                                                             Required - DetailPathOffset));
            pEntry->devInfo = DevInfo;
            Interfaces.append(pEntry);
        }
        std::free(pDetail);
    }

    // The entries already hold their own path strings and record copies, so the list can be
    // destroyed here.
    HidLib::SetupDiDestroyDeviceInfoList(hList);
    return true;
}

bool CUsbHidEnum::MatchesFilter(CUsbHidPipe *pPipe, usbhid_filter_t Filter)
{
    // A separate description for each test; a new device's m_Info is read again in BuildDevices.
    CUsbHidDeviceInfo Info;
    pPipe->ReadDeviceInfo(&Info);
    // For example, with product "X" and second empty, a pipe passes only when its string 2 equals
    // "X" exactly, whatever its second string is.
    if (!Filter.product.isEmpty() && Filter.product != Info.GetProduct())
        return false;
    if (!Filter.second.isEmpty() && Filter.second != Info.GetSecond())
        return false;
    if (Filter.vendorId != 0 && Filter.vendorId != Info.GetVendorId())
        return false;
    if (Filter.productId != 0 && Filter.productId != Info.GetProductId())
        return false;
    return true;
}

int CUsbHidEnum::FindDeviceIndex(CUsbHidManager *pManager, DEVINST Key)
{
    // The manager holds at most 255 devices, so index 255 always ends this.
    for (int Index = 0;; ++Index) {
        const CUsbHidDevice *pDevice = pManager->GetDevice(quint8(Index));
        if (!pDevice)
            return -1;
        if (pDevice->GetKey() == Key)
            return Index;
    }
}

bool CUsbHidEnum::SortByDeviceTree(CUsbHidManager *pManager)
{
    DEVINST Node = 0;
    // A null device id makes CM_Locate_DevNodeA return the root of the tree.
    if (HidLib::CM_Locate_DevNodeA(&Node, nullptr, 0) != CR_SUCCESS)
        return false;

    // Position counts the devices already placed, and each device found moves to it, so devices
    // met earlier stay ahead. With [A, B, C] and keys met in the order B, A: B moves to 0, giving
    // [B, A, C]; then A, now at 1, moves to 1.
    quint8 Position = 0;
    for (;;) {
        const int Index = FindDeviceIndex(pManager, Node);
        if (Index >= 0) {
            pManager->MoveDevice(quint8(Index), Position);
            ++Position;
        }

        DEVINST Next = 0;
        // Descending into a child before trying siblings is what makes the walk pre-order.
        if (HidLib::CM_Get_Child(&Next, Node, 0) == CR_SUCCESS) {
            Node = Next;
            continue;
        }
        // No child: the next sibling of this node or of the nearest
        // ancestor that has one. Climbing past the root ends the walk.
        while (HidLib::CM_Get_Sibling(&Next, Node, 0) != CR_SUCCESS) {
            if (HidLib::CM_Get_Parent(&Next, Node, 0) != CR_SUCCESS)
                return true;
            Node = Next;
        }
        Node = Next;
    }
}
