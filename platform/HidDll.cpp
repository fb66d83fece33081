// The built-in "hid.dll": the HidD_* calls, each one request to the device
// model's file behind the handle, and HidP_GetCaps on preparsed data.
#include "platform/DeviceProvider.h"
#include "platform/HidApi.h"
#include "platform/Kernel.h"
#include "platform/internal/HidDeviceFile.h"
#include "platform/internal/KernelCore.h"
#include "platform/internal/ModuleExports.h"

#include <mutex>
#include <set>

using km90::platform::ExportEntry;
using km90::platform::ExportOf;
using km90::platform::ExportTable;
using km90::platform::Fail;
using km90::platform::HidDeviceFile;
using km90::platform::HidString;

// What HidD_GetPreparsedData hands out: the interface's capabilities.
struct HIDP_PREPARSED_DATA_ {
    // A copy of the capabilities taken when HidD_GetPreparsedData succeeded; HidP_GetCaps returns
    // this copy and does not ask the device again.
    HIDP_CAPS caps;
};

namespace {

// The preparsed data handed out and not yet freed, so that a stale or
// foreign pointer is refused instead of read.
struct PreparsedDataTable {
    std::mutex mutex;
    // Pointers that HidD_GetPreparsedData handed out and HidD_FreePreparsedData has not yet
    // erased. Membership is checked under the mutex before any pointer is dereferenced or deleted.
    std::set<const HIDP_PREPARSED_DATA_*> live;
};

PreparsedDataTable& preparsed_data()
{
    // Allocated once and never deleted, so the table is never destroyed, even for a call that
    // comes during process exit.
    static auto* const pTable = new PreparsedDataTable;
    return *pTable;
}

// The HID file behind a handle; null with ERROR_INVALID_HANDLE for a
// handle that is not an open HID interface.
std::shared_ptr<HidDeviceFile> hid_file(HANDLE hDevice)
{
    // The cast gives null both for an unknown handle and for a device file that is not a HID
    // interface, so both fail the same way.
    auto pFile = std::dynamic_pointer_cast<HidDeviceFile>(km90::platform::GetDeviceFile(hDevice));
    // Only records the error; each caller returns FALSE itself.
    if (!pFile)
        SetLastError(ERROR_INVALID_HANDLE);
    return pFile;
}

BOOLEAN result(DWORD error)
{
    // ERROR_SUCCESS gives TRUE and leaves the last error alone; any other code is recorded for the
    // thread and gives FALSE.
    return error == ERROR_SUCCESS ? TRUE : Fail<BOOLEAN>(error, FALSE);
}

BOOLEAN get_string(HANDLE hDevice, HidString which, ULONG index, PVOID Buffer, ULONG BufferLength)
{
    const auto pFile = hid_file(hDevice);
    if (!pFile)
        return FALSE;
    // The file cuts the whole string to BufferLength bytes, as described in HidApi.h.
    return result(pFile->GetString(which, index, Buffer, BufferLength));
}

BOOLEAN WINAPI HidD_GetAttributes(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES Attributes)
{
    // Size is checked before the handle, so a wrong Size fails with ERROR_INVALID_PARAMETER even
    // on a bad handle. A Size of 12 (an unpacked record) is refused; only 10 passes.
    if (!Attributes || Attributes->Size != sizeof(HIDD_ATTRIBUTES))
        return Fail<BOOLEAN>(ERROR_INVALID_PARAMETER, FALSE);
    const auto pFile = hid_file(HidDeviceObject);
    if (!pFile)
        return FALSE;
    return result(pFile->GetAttributes(*Attributes));
}

void WINAPI HidD_GetHidGuid(GUID* HidGuid)
{
    if (HidGuid)
        *HidGuid = GUID_DEVINTERFACE_HID;
}

BOOLEAN WINAPI HidD_GetPreparsedData(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA* PreparsedData)
{
    if (!PreparsedData)
        return Fail<BOOLEAN>(ERROR_INVALID_PARAMETER, FALSE);
    *PreparsedData = nullptr;
    const auto pFile = hid_file(HidDeviceObject);
    if (!pFile)
        return FALSE;
    // Value-initialised, so caps is all zero before GetCaps fills it.
    auto* pData = new HIDP_PREPARSED_DATA_{};
    const DWORD error = pFile->GetCaps(pData->caps);
    // On failure the record was never put in the table, so it is deleted here and nothing stale
    // can reach HidP_GetCaps.
    if (error != ERROR_SUCCESS) {
        delete pData;
        return Fail<BOOLEAN>(error, FALSE);
    }
    // Registered only after GetCaps has succeeded, and the table mutex is taken only now, so the
    // device call never runs under it.
    PreparsedDataTable& table = preparsed_data();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.live.insert(pData);
    *PreparsedData = pData;
    return TRUE;
}

NTSTATUS WINAPI HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData, PHIDP_CAPS Capabilities)
{
    PreparsedDataTable& table = preparsed_data();
    std::lock_guard<std::mutex> lock(table.mutex);
    // A null, foreign or already freed pointer is not in the set and is refused. The lock stays
    // held during the copy, so a concurrent free cannot delete the record in between.
    if (!Capabilities || table.live.count(PreparsedData) == 0)
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    *Capabilities = PreparsedData->caps;
    return HIDP_STATUS_SUCCESS;
}

BOOLEAN WINAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA PreparsedData)
{
    {
        PreparsedDataTable& table = preparsed_data();
        std::lock_guard<std::mutex> lock(table.mutex);
        // erase returns 0 for a pointer that is not live, so a second free fails with
        // ERROR_INVALID_PARAMETER instead of deleting twice.
        if (table.live.erase(PreparsedData) == 0)
            return Fail<BOOLEAN>(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Once erased, the pointer is refused by HidP_GetCaps and by any further free, so the delete
    // can happen after the lock is released.
    delete PreparsedData;
    return TRUE;
}

BOOLEAN WINAPI HidD_GetNumInputBuffers(HANDLE HidDeviceObject, PULONG NumberBuffers)
{
    // The output pointer is checked before the handle, so a null pointer fails with
    // ERROR_INVALID_PARAMETER even on a bad handle.
    if (!NumberBuffers)
        return Fail<BOOLEAN>(ERROR_INVALID_PARAMETER, FALSE);
    const auto pFile = hid_file(HidDeviceObject);
    if (!pFile)
        return FALSE;
    return result(pFile->GetNumInputBuffers(*NumberBuffers));
}

BOOLEAN WINAPI HidD_SetNumInputBuffers(HANDLE HidDeviceObject, ULONG NumberBuffers)
{
    const auto pFile = hid_file(HidDeviceObject);
    if (!pFile)
        return FALSE;
    // No range check here; the value reaches the file as given.
    return result(pFile->SetNumInputBuffers(NumberBuffers));
}

BOOLEAN WINAPI HidD_GetManufacturerString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength)
{
    // The index 0 has no meaning here; per HidBackend.h only HidString::Indexed uses it.
    return get_string(HidDeviceObject, HidString::Manufacturer, 0, Buffer, BufferLength);
}

BOOLEAN WINAPI HidD_GetSerialNumberString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength)
{
    return get_string(HidDeviceObject, HidString::SerialNumber, 0, Buffer, BufferLength);
}

BOOLEAN WINAPI HidD_GetIndexedString(HANDLE HidDeviceObject, ULONG StringIndex, PVOID Buffer, ULONG BufferLength)
{
    return get_string(HidDeviceObject, HidString::Indexed, StringIndex, Buffer, BufferLength);
}

BOOLEAN WINAPI HidD_GetProductString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength)
{
    return get_string(HidDeviceObject, HidString::Product, 0, Buffer, BufferLength);
}

BOOLEAN WINAPI HidD_GetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength)
{
    const auto pFile = hid_file(HidDeviceObject);
    if (!pFile)
        return FALSE;
    // Buffer and length go to the file unchecked here.
    return result(pFile->GetFeature(ReportBuffer, ReportBufferLength));
}

BOOLEAN WINAPI HidD_SetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength)
{
    const auto pFile = hid_file(HidDeviceObject);
    if (!pFile)
        return FALSE;
    return result(pFile->SetFeature(ReportBuffer, ReportBufferLength));
}

} // namespace

namespace km90::platform {

ExportTable GetHidDllExports()
{
    // GetProcAddress compares these names with strcmp, so each must match the caller's name
    // exactly, case included.
    static const ExportEntry kExports[] = {
        {"HidD_GetAttributes", ExportOf<PFN_HidD_GetAttributes>(&HidD_GetAttributes)},
        {"HidD_GetHidGuid", ExportOf<PFN_HidD_GetHidGuid>(&HidD_GetHidGuid)},
        {"HidD_GetPreparsedData", ExportOf<PFN_HidD_GetPreparsedData>(&HidD_GetPreparsedData)},
        {"HidP_GetCaps", ExportOf<PFN_HidP_GetCaps>(&HidP_GetCaps)},
        {"HidD_FreePreparsedData", ExportOf<PFN_HidD_FreePreparsedData>(&HidD_FreePreparsedData)},
        {"HidD_GetNumInputBuffers", ExportOf<PFN_HidD_GetNumInputBuffers>(&HidD_GetNumInputBuffers)},
        {"HidD_SetNumInputBuffers", ExportOf<PFN_HidD_SetNumInputBuffers>(&HidD_SetNumInputBuffers)},
        {"HidD_GetManufacturerString", ExportOf<PFN_HidD_GetManufacturerString>(&HidD_GetManufacturerString)},
        {"HidD_GetSerialNumberString", ExportOf<PFN_HidD_GetSerialNumberString>(&HidD_GetSerialNumberString)},
        {"HidD_GetIndexedString", ExportOf<PFN_HidD_GetIndexedString>(&HidD_GetIndexedString)},
        {"HidD_GetProductString", ExportOf<PFN_HidD_GetProductString>(&HidD_GetProductString)},
        {"HidD_GetFeature", ExportOf<PFN_HidD_GetFeature>(&HidD_GetFeature)},
        {"HidD_SetFeature", ExportOf<PFN_HidD_SetFeature>(&HidD_SetFeature)},
    };
    // The count comes from the array's size, so adding an entry needs no other change.
    return ExportTable{kExports, sizeof(kExports) / sizeof(kExports[0])};
}

} // namespace km90::platform
