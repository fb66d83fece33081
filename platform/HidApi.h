// Declarations of the built-in "hid.dll": the HID class library's records
// and the types of its entry points, as far as the transport uses them.
// The library is reached only through LoadLibraryA/GetProcAddress; nothing
// here is linked directly.
#pragma once

#include "platform/SystemTypes.h"

using BOOLEAN = BYTE;
using USHORT = std::uint16_t;
using PULONG = ULONG*;
using NTSTATUS = LONG;

// Packed to the sum of its fields' widths, 10 bytes, which is the Size the
// transport passes; HidD_GetAttributes refuses any other Size.
#pragma pack(push, 2)
struct HIDD_ATTRIBUTES {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
#pragma pack(pop)
using PHIDD_ATTRIBUTES = HIDD_ATTRIBUTES*;
static_assert(sizeof(HIDD_ATTRIBUTES) == 10, "HIDD_ATTRIBUTES is 10 bytes");

// The top-level collection's capabilities; report byte lengths count the
// report id byte, also for a device that uses no report ids.
struct HIDP_CAPS {
    USHORT Usage;
    USHORT UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
};
using PHIDP_CAPS = HIDP_CAPS*;
static_assert(sizeof(HIDP_CAPS) == 64, "HIDP_CAPS is 64 bytes");

// Opaque: obtained from HidD_GetPreparsedData, released with
// HidD_FreePreparsedData.
struct HIDP_PREPARSED_DATA_;
using PHIDP_PREPARSED_DATA = HIDP_PREPARSED_DATA_*;

constexpr NTSTATUS HIDP_STATUS_SUCCESS = 0x00110000;
constexpr NTSTATUS HIDP_STATUS_INVALID_PREPARSED_DATA = static_cast<NTSTATUS>(0xC0110001);

// HidD_SetNumInputBuffers: the class driver's bounds and its default.
constexpr ULONG HID_MIN_INPUT_BUFFERS = 2;
constexpr ULONG HID_MAX_INPUT_BUFFERS = 512;
constexpr ULONG HID_DEFAULT_INPUT_BUFFERS = 32;

// The HID device interface class: 4D1E55B2-F16F-11CF-88CB-001111000030.
constexpr GUID GUID_DEVINTERFACE_HID = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Entry point types, in the order the binding looks them up.
using PFN_HidD_GetAttributes = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES Attributes);
using PFN_HidD_GetHidGuid = void(WINAPI*)(GUID* HidGuid);
using PFN_HidD_GetPreparsedData = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA* PreparsedData);
using PFN_HidP_GetCaps = NTSTATUS(WINAPI*)(PHIDP_PREPARSED_DATA PreparsedData, PHIDP_CAPS Capabilities);
using PFN_HidD_FreePreparsedData = BOOLEAN(WINAPI*)(PHIDP_PREPARSED_DATA PreparsedData);
using PFN_HidD_GetNumInputBuffers = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, PULONG NumberBuffers);
using PFN_HidD_SetNumInputBuffers = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, ULONG NumberBuffers);
// The string calls write the device's UTF-16 string into Buffer: as many
// whole code units as BufferLength bytes hold, then a terminating 0 unit if
// there is room for it. A longer string is cut short without a terminator,
// as the USB stack does (not as documented, where it fails). FALSE when the
// device has no such string.
using PFN_HidD_GetManufacturerString = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength);
using PFN_HidD_GetSerialNumberString = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength);
using PFN_HidD_GetIndexedString = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, ULONG StringIndex, PVOID Buffer,
                                                   ULONG BufferLength);
using PFN_HidD_GetProductString = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength);
using PFN_HidD_GetFeature = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength);
using PFN_HidD_SetFeature = BOOLEAN(WINAPI*)(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength);
