// The built-in "setupapi.dll": device information lists of the device
// model's HID interfaces. A list is a snapshot of the interfaces present
// (or known) when it was made, plus those SetupDiOpenDeviceInterfaceA adds;
// an interface's SPINT_ACTIVE flag is its presence at the time of asking.
#include "platform/DeviceModel.h"
#include "platform/HidApi.h"
#include "platform/Kernel.h"
#include "platform/SetupApi.h"
#include "platform/internal/KernelCore.h"
#include "platform/internal/ModuleExports.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using km90::platform::DeviceModel;
using km90::platform::ExportEntry;
using km90::platform::ExportOf;
using km90::platform::ExportTable;
using km90::platform::Fail;

namespace {

// Any flag bit outside this set makes SetupDiGetClassDevsA fail with ERROR_INVALID_FLAGS.
// DIGCF_DEFAULT and DIGCF_PROFILE are accepted but do not change the list.
constexpr DWORD kKnownFlags = DIGCF_DEFAULT | DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE;
// The cbSize that every interface and device record must carry; any other value fails with
// ERROR_INVALID_USER_BUFFER.
constexpr DWORD kRecordSize = 28;
// Handles are handed out from here upward in steps of kListHandleStep: the first three lists get
// 0x30000, 0x30004 and 0x30008. The counter only grows, so a destroyed list's handle is not handed
// out again.
constexpr ULONG_PTR kFirstListHandle = 0x30000;
constexpr ULONG_PTR kListHandleStep = 4;

// One device interface in a list. The interface record's Reserved field
// holds the entry's number in its list (index + 1).
struct ListEntry {
    // The interface's device node. It is matched against a device record's DevInst and asked for
    // presence each time a record is filled.
    DEVINST devInst;
    // Copied when the entry is made; the detail query returns this copy, not the model's current
    // path.
    std::string path;
};

// Entries are only ever appended, never removed or reordered, so an index+1 written into a record
// keeps naming the same entry for the list's whole life.
struct DeviceInfoList {
    std::vector<ListEntry> entries;
};

struct ListTable {
    // Guards byHandle, nextHandle and the entries of every list; all exported calls hold it while
    // they use a list.
    std::mutex mutex;
    std::map<ULONG_PTR, std::shared_ptr<DeviceInfoList>> byHandle;
    ULONG_PTR nextHandle = kFirstListHandle;
};

ListTable& list_table()
{
    // Allocated once and never deleted, so no destructor runs for the table at program exit.
    static auto* const pTable = new ListTable;
    return *pTable;
}

// The list behind a handle; null with ERROR_INVALID_HANDLE for anything
// else. Lists are used under the table's lock.
DeviceInfoList* find_list_locked(ListTable& table, HDEVINFO DeviceInfoSet)
{
    // The handle's value is the map key, so INVALID_HANDLE_VALUE, a value never handed out and a
    // destroyed handle all miss here.
    const auto it = table.byHandle.find(reinterpret_cast<ULONG_PTR>(DeviceInfoSet));
    if (it == table.byHandle.end())
        return Fail<DeviceInfoList*>(ERROR_INVALID_HANDLE, nullptr);
    return it->second.get();
}

// The list's entry named by an interface record; null with the error.
const ListEntry* find_entry(const DeviceInfoList& list, const SP_DEVICE_INTERFACE_DATA* pData)
{
    if (!pData)
        return Fail<const ListEntry*>(ERROR_INVALID_PARAMETER, nullptr);
    if (pData->cbSize != kRecordSize)
        return Fail<const ListEntry*>(ERROR_INVALID_USER_BUFFER, nullptr);
    // Reserved 0 means the record was never filled by a list. With 3 entries, Reserved 3 names
    // entries[2] and Reserved 4 fails.
    if (pData->Reserved == 0 || pData->Reserved > list.entries.size())
        return Fail<const ListEntry*>(ERROR_INVALID_PARAMETER, nullptr);
    return &list.entries[pData->Reserved - 1];
}

void fill_interface_data(SP_DEVICE_INTERFACE_DATA& data, const ListEntry& entry, std::size_t index)
{
    data.InterfaceClassGuid = GUID_DEVINTERFACE_HID;
    // Presence is read at fill time, so the same entry can be active in one call and not in the
    // next.
    data.Flags = DeviceModel::Instance().IsPresent(entry.devInst) ? SPINT_ACTIVE : 0;
    // One-based, so that a zero Reserved stays recognisable as an unfilled record in find_entry.
    data.Reserved = static_cast<DWORD>(index + 1);
}

void fill_device_data(SP_DEVINFO_DATA& data, const ListEntry& entry)
{
    data.ClassGuid = GUID_DEVCLASS_HIDCLASS;
    data.DevInst = entry.devInst;
    data.Reserved = 0;
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags)
{
    // DIGCF_DEVICEINTERFACE is required: Flags 0x2 (present only) fails, 0x12 is accepted.
    if ((Flags & ~kKnownFlags) != 0 || (Flags & DIGCF_DEVICEINTERFACE) == 0)
        return Fail<HDEVINFO>(ERROR_INVALID_FLAGS, INVALID_HANDLE_VALUE);
    const bool bAllClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    // A null ClassGuid is allowed only together with DIGCF_ALLCLASSES; any Enumerator is refused.
    if ((!ClassGuid && !bAllClasses) || Enumerator)
        return Fail<HDEVINFO>(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    DeviceModel& model = DeviceModel::Instance();
    // A fault set on the model fails the call before any list is made or any handle used.
    const DWORD failure = model.GetInterfaceListFailure();
    if (failure != ERROR_SUCCESS)
        return Fail<HDEVINFO>(failure, INVALID_HANDLE_VALUE);

    auto pList = std::make_shared<DeviceInfoList>();
    // bAllClasses is tested first, so a null ClassGuid is never read. Another class GUID yields a
    // valid handle to an empty list.
    if (bAllClasses || *ClassGuid == GUID_DEVINTERFACE_HID) {
        // Only present interfaces are asked for when DIGCF_PRESENT is set.
        for (const DEVINST devInst : model.GetHidInterfaces((Flags & DIGCF_PRESENT) != 0))
            pList->entries.push_back(ListEntry{devInst, model.GetDevicePath(devInst)});
    }
    // The list is built from the model before the table lock is taken, so no model call runs under
    // it.
    ListTable& table = list_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const ULONG_PTR handle = table.nextHandle;
    table.nextHandle += kListHandleStep;
    table.byHandle.emplace(handle, std::move(pList));
    return reinterpret_cast<HDEVINFO>(handle);
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    ListTable& table = list_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // The handle is checked first, so a bad handle reports ERROR_INVALID_HANDLE even when other
    // arguments are also wrong.
    const DeviceInfoList* pList = find_list_locked(table, DeviceInfoSet);
    if (!pList)
        return FALSE;
    if (!InterfaceClassGuid || !DeviceInterfaceData)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (DeviceInterfaceData->cbSize != kRecordSize || (DeviceInfoData && DeviceInfoData->cbSize != kRecordSize))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    // Another interface class enumerates as empty rather than as a parameter error.
    if (*InterfaceClassGuid != GUID_DEVINTERFACE_HID)
        return Fail(ERROR_NO_MORE_ITEMS, FALSE);
    // With a device record: only the interfaces of that device node.
    DWORD seen = 0;
    // MemberIndex counts only matching entries, while Reserved gets the position in the whole
    // list. With entries on nodes A, B, A and a record for A, MemberIndex 1 returns entries[2]
    // with Reserved 3.
    for (std::size_t i = 0; i < pList->entries.size(); ++i) {
        const ListEntry& entry = pList->entries[i];
        if (DeviceInfoData && entry.devInst != DeviceInfoData->DevInst)
            continue;
        if (seen++ == MemberIndex) {
            fill_interface_data(*DeviceInterfaceData, entry, i);
            return TRUE;
        }
    }
    // Reached once MemberIndex is at or past the number of matching entries; callers loop until
    // this error.
    return Fail(ERROR_NO_MORE_ITEMS, FALSE);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    ListTable& table = list_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    const DeviceInfoList* pList = find_list_locked(table, DeviceInfoSet);
    if (!pList)
        return FALSE;
    const ListEntry* pEntry = find_entry(*pList, DeviceInterfaceData);
    if (!pEntry)
        return FALSE;
    // With a buffer, its cbSize must be 5 and its size at least 5; without one, the size must be 0
    // (a pure size query).
    const bool bDetailWrong =
        DeviceInterfaceDetailData
            ? DeviceInterfaceDetailData->cbSize != SP_DEVICE_INTERFACE_DETAIL_DATA_A_SIZE ||
                  DeviceInterfaceDetailDataSize < SP_DEVICE_INTERFACE_DETAIL_DATA_A_SIZE
            : DeviceInterfaceDetailDataSize != 0;
    if (bDetailWrong || (DeviceInfoData && DeviceInfoData->cbSize != kRecordSize))
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);

    // The fixed part (4) plus the path and its terminator: a 40-character path needs 45 bytes.
    const auto required = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                             pEntry->path.size() + 1);
    // Written before the size check, so a failing query still reports the size needed.
    if (RequiredSize)
        *RequiredSize = required;
    // The device record comes with the size query too.
    if (DeviceInfoData)
        fill_device_data(*DeviceInfoData, *pEntry);
    // A size query (null buffer, size 0) always ends here, since required is at least 5.
    if (DeviceInterfaceDetailDataSize < required)
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    // Copies the terminator too; the buffer check above ensures the buffer holds all required
    // bytes.
    std::memcpy(DeviceInterfaceDetailData->DevicePath, pEntry->path.c_str(), pEntry->path.size() + 1);
    return TRUE;
}

BOOL WINAPI SetupDiOpenDeviceInterfaceA(HDEVINFO DeviceInfoSet, PCSTR DevicePath, DWORD OpenFlags,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    ListTable& table = list_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    DeviceInfoList* pList = find_list_locked(table, DeviceInfoSet);
    if (!pList)
        return FALSE;
    if (!DevicePath)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if ((OpenFlags & ~DIODI_NO_ADD) != 0)
        return Fail(ERROR_INVALID_FLAGS, FALSE);
    if (DeviceInterfaceData && DeviceInterfaceData->cbSize != kRecordSize)
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    // Interfaces that are not present are still known by their path.
    const DEVINST devInst = DeviceModel::Instance().FindHidInterface(DevicePath);
    if (devInst == 0)
        return Fail(ERROR_NO_SUCH_DEVICE_INTERFACE, FALSE);
    auto& entries = pList->entries;
    // An interface already in the list keeps its entry and index, so it is never listed twice.
    auto it = std::find_if(entries.begin(), entries.end(),
                           [devInst](const ListEntry& entry) { return entry.devInst == devInst; });
    if (it == entries.end()) {
        // Appended at the end, so the indexes in records handed out earlier stay valid.
        entries.push_back(ListEntry{devInst, DeviceModel::Instance().GetDevicePath(devInst)});
        it = entries.end() - 1;
    }
    if (DeviceInterfaceData)
        fill_interface_data(*DeviceInterfaceData, *it, static_cast<std::size_t>(it - entries.begin()));
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    ListTable& table = list_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Removes the table's reference to the list; destroying the same handle twice fails the second
    // time with ERROR_INVALID_HANDLE.
    if (table.byHandle.erase(reinterpret_cast<ULONG_PTR>(DeviceInfoSet)) == 0)
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}

} // namespace

namespace km90::platform {

ExportTable GetSetupApiDllExports()
{
    // Name-to-entry table in the order of the PFN declarations; ExportOf stores each function
    // under its declared pointer type.
    static const ExportEntry kExports[] = {
        {"SetupDiOpenDeviceInterfaceA", ExportOf<PFN_SetupDiOpenDeviceInterfaceA>(&SetupDiOpenDeviceInterfaceA)},
        {"SetupDiGetDeviceInterfaceDetailA",
         ExportOf<PFN_SetupDiGetDeviceInterfaceDetailA>(&SetupDiGetDeviceInterfaceDetailA)},
        {"SetupDiGetClassDevsA", ExportOf<PFN_SetupDiGetClassDevsA>(&SetupDiGetClassDevsA)},
        {"SetupDiEnumDeviceInterfaces", ExportOf<PFN_SetupDiEnumDeviceInterfaces>(&SetupDiEnumDeviceInterfaces)},
        {"SetupDiDestroyDeviceInfoList", ExportOf<PFN_SetupDiDestroyDeviceInfoList>(&SetupDiDestroyDeviceInfoList)},
    };
    // The count comes from the array itself, so adding an entry needs no other change.
    return ExportTable{kExports, sizeof(kExports) / sizeof(kExports[0])};
}

} // namespace km90::platform
