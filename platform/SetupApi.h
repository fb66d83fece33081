// Declarations of the built-in "setupapi.dll": device information lists of
// present device interfaces, as far as the transport uses them. Reached only
// through LoadLibraryA/GetProcAddress.
//
// The records have the sizes of 32-bit Windows, also in a 64-bit build: the
// pointer-sized reserved words are held in 32 bits, so the cbSize values the
// transport passes (28, and 5 for the detail record) are the records' real
// sizes, and the library checks cbSize as Windows does.
#pragma once

#include "platform/SystemTypes.h"

#include <cstddef>

// A device information list; INVALID_HANDLE_VALUE when none could be made.
using HDEVINFO = PVOID;
using PCSTR = const char*;
using PDWORD = DWORD*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize; // 28
    GUID InterfaceClassGuid;
    DWORD Flags; // SPINT_*
    DWORD Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "SP_DEVICE_INTERFACE_DATA is 28 bytes");

struct SP_DEVINFO_DATA {
    DWORD cbSize; // 28
    GUID ClassGuid;
    DWORD DevInst; // the interface's device node (DEVINST)
    DWORD Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "SP_DEVINFO_DATA is 28 bytes");

// Variable length: the zero-terminated device path follows cbSize. cbSize
// is the fixed part's size on 32-bit Windows, 5.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
constexpr DWORD SP_DEVICE_INTERFACE_DETAIL_DATA_A_SIZE = 5;
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + 1 == SP_DEVICE_INTERFACE_DETAIL_DATA_A_SIZE,
              "the device path follows the 4-byte size field");

// SetupDiGetClassDevsA flags.
constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

// SetupDiOpenDeviceInterfaceA flags.
constexpr DWORD DIODI_NO_ADD = 0x00000001;

// SP_DEVICE_INTERFACE_DATA::Flags.
constexpr DWORD SPINT_ACTIVE = 0x00000001;
constexpr DWORD SPINT_DEFAULT = 0x00000002;
constexpr DWORD SPINT_REMOVED = 0x00000004;

// The device setup class of HID device nodes (SP_DEVINFO_DATA::ClassGuid):
// 745A17A0-74D3-11D0-B6FE-00A0C90F57DA.
constexpr GUID GUID_DEVCLASS_HIDCLASS = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

// Entry point types, in the order the binding looks them up.
using PFN_SetupDiOpenDeviceInterfaceA = BOOL(WINAPI*)(HDEVINFO DeviceInfoSet, PCSTR DevicePath, DWORD OpenFlags,
                                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
using PFN_SetupDiGetDeviceInterfaceDetailA = BOOL(WINAPI*)(HDEVINFO DeviceInfoSet,
                                                           PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                           PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                           DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                           PSP_DEVINFO_DATA DeviceInfoData);
using PFN_SetupDiGetClassDevsA = HDEVINFO(WINAPI*)(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                                   DWORD Flags);
using PFN_SetupDiEnumDeviceInterfaces = BOOL(WINAPI*)(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                      const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                                      PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
using PFN_SetupDiDestroyDeviceInfoList = BOOL(WINAPI*)(HDEVINFO DeviceInfoSet);
