#pragma once

#include "platform/CfgMgrApi.h"
#include "platform/HidApi.h"
#include "platform/SetupApi.h"

#include <QtGlobal>

// Run-time binding of "hid.dll", "cfgmgr32.dll" and "setupapi.dll", shared
// by the whole process through a use count. Taking the first use loads the
// three libraries from the system directory and binds all 22 entry points,
// or binds nothing at all; releasing the last use unbinds.
//
// Nothing here is locked: take, release and every call-through belong to
// one thread (the one that creates and destroys the device manager and the
// HID interfaces, the GUI thread).

// Takes one use. Returns true when the binding is in place. On failure the
// use is given back at once (the count is 0 again, nothing stays loaded),
// so the next take retries the whole binding.
bool LoadHidLibraries();
// Releases one use; the last one frees the libraries and clears every
// entry point. Does nothing when no use is held.
void UnloadHidLibraries();
// True while at least one of the three libraries is held.
bool AreHidLibrariesLoaded();

// The uses taken and not yet released.
quint32 GetHidLibrariesUseCount();
// How many of the 22 entry points are bound: 22 while the binding is in
// place, 0 otherwise.
int GetBoundHidEntryPointCount();

// One call-through per entry point: the entry point's own arguments and
// result. While an entry point is not bound, its call-through calls nothing
// and returns the entry point's failure value (FALSE, an invalid list
// handle, a configuration-manager failure, HIDP_STATUS_INVALID_PREPARSED_DATA;
// HidD_GetHidGuid zero-fills the GUID).
namespace HidLib {

BOOLEAN HidD_GetAttributes(HANDLE hDevice, PHIDD_ATTRIBUTES pAttributes);
void HidD_GetHidGuid(GUID *pHidGuid);
BOOLEAN HidD_GetPreparsedData(HANDLE hDevice, PHIDP_PREPARSED_DATA *ppPreparsedData);
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA pPreparsedData, PHIDP_CAPS pCaps);
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA pPreparsedData);
BOOLEAN HidD_GetNumInputBuffers(HANDLE hDevice, PULONG pNumberBuffers);
BOOLEAN HidD_SetNumInputBuffers(HANDLE hDevice, ULONG NumberBuffers);
BOOLEAN HidD_GetManufacturerString(HANDLE hDevice, PVOID pBuffer, ULONG BufferLength);
BOOLEAN HidD_GetSerialNumberString(HANDLE hDevice, PVOID pBuffer, ULONG BufferLength);
BOOLEAN HidD_GetIndexedString(HANDLE hDevice, ULONG StringIndex, PVOID pBuffer, ULONG BufferLength);
BOOLEAN HidD_GetProductString(HANDLE hDevice, PVOID pBuffer, ULONG BufferLength);
BOOLEAN HidD_GetFeature(HANDLE hDevice, PVOID pReportBuffer, ULONG ReportBufferLength);
BOOLEAN HidD_SetFeature(HANDLE hDevice, PVOID pReportBuffer, ULONG ReportBufferLength);

CONFIGRET CM_Locate_DevNodeA(PDEVINST pDevInst, DEVINSTID_A pDeviceId, ULONG Flags);
CONFIGRET CM_Get_Child(PDEVINST pDevInst, DEVINST DevInst, ULONG Flags);
CONFIGRET CM_Get_Sibling(PDEVINST pDevInst, DEVINST DevInst, ULONG Flags);
CONFIGRET CM_Get_Parent(PDEVINST pDevInst, DEVINST DevInst, ULONG Flags);

BOOL SetupDiOpenDeviceInterfaceA(HDEVINFO hDevInfo, PCSTR pDevicePath, DWORD OpenFlags,
                                 PSP_DEVICE_INTERFACE_DATA pInterfaceData);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO hDevInfo, PSP_DEVICE_INTERFACE_DATA pInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetailData, DWORD DetailDataSize,
                                      PDWORD pRequiredSize, PSP_DEVINFO_DATA pDevInfoData);
HDEVINFO SetupDiGetClassDevsA(const GUID *pClassGuid, PCSTR pEnumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO hDevInfo, PSP_DEVINFO_DATA pDevInfoData, const GUID *pInterfaceClassGuid,
                                 DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA pInterfaceData);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO hDevInfo);

// The string readers: the device's UTF-16 string, narrowed in place to a
// zero-terminated 8-bit string in pBuffer (BufferLength bytes). Each code
// unit contributes its low byte; the string ends at the first code unit
// whose low byte is 0, or after BufferLength / 2 code units.
// Return false when the device call fails: pBuffer then holds an empty
// string unless the failed call wrote into it. A zero-length buffer
// returns false and is not touched.
BOOLEAN HidD_GetManufacturerStringA(HANDLE hDevice, char *pBuffer, ULONG BufferLength);
BOOLEAN HidD_GetSerialNumberStringA(HANDLE hDevice, char *pBuffer, ULONG BufferLength);
BOOLEAN HidD_GetIndexedStringA(HANDLE hDevice, ULONG StringIndex, char *pBuffer, ULONG BufferLength);
BOOLEAN HidD_GetProductStringA(HANDLE hDevice, char *pBuffer, ULONG BufferLength);

// The parent of DevInst's parent, or 0 (which names no node) when DevInst
// has no parent or its parent has none.
DEVINST CM_Get_GrandParent(DEVINST DevInst);

} // namespace HidLib
