// Declarations of the built-in "cfgmgr32.dll": the device tree walk, as far
// as the transport uses it. Reached only through LoadLibraryA/GetProcAddress.
#pragma once

#include "platform/SystemTypes.h"

// A node of the device tree. 0 names no node.
using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using DEVINSTID_A = char*;
using CONFIGRET = DWORD;

constexpr CONFIGRET CR_SUCCESS = 0x00000000;
constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003;
constexpr CONFIGRET CR_INVALID_FLAG = 0x00000004;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x00000005;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0000000D;

// Entry point types, in the order the binding looks them up.
// CM_Locate_DevNodeA with no device id locates the root of the tree.
using PFN_CM_Locate_DevNodeA = CONFIGRET(WINAPI*)(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags);
using PFN_CM_Get_Child = CONFIGRET(WINAPI*)(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
using PFN_CM_Get_Sibling = CONFIGRET(WINAPI*)(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
using PFN_CM_Get_Parent = CONFIGRET(WINAPI*)(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
