/*
 * Binds the Windows HID, configuration-manager and SetupAPI functions at run time under a
 * process-wide use count, and wraps each bound function in a call-through that returns a fixed
 * failure value while it is unbound. LoadHidLibraries fills g_hLibraries from LibraryNames, then
 * g_EntryPoints from EntryPointNames, and rolls everything back through UnloadHidLibraries if any
 * load or look-up fails. Each call-through reads its slot through Bound, and all but
 * HidD_GetHidGuid go through Call, so the slots stay valid from a successful take until the last
 * release. The narrow-string readers reuse the wide call-throughs and convert their output in
 * place, and CM_Get_GrandParent chains two parent look-ups.
 */
#include "UsbHidLibraries.h"

#include "platform/Kernel.h"

namespace {

// Indexes both g_hLibraries and LibraryNames, and LibraryCount sizes both arrays, so a new library
// needs its name at the same position.
enum Library { HidDll, CfgMgr32Dll, SetupApiDll, LibraryCount };

// These are bare file names; LoadLibraryExA resolves them in the system directory only.
const char *const LibraryNames[LibraryCount] = {"hid.dll", "cfgmgr32.dll", "setupapi.dll"};

// In the order they are bound.
enum EntryPoint {
    // Each enumerator indexes both g_EntryPoints and EntryPointNames, so the name table must
    // follow exactly this order; EntryPointCount, which is 22, sizes both arrays.
    EP_HidD_GetAttributes,
    EP_HidD_GetHidGuid,
    EP_HidD_GetPreparsedData,
    EP_HidP_GetCaps,
    EP_HidD_FreePreparsedData,
    EP_HidD_GetNumInputBuffers,
    EP_HidD_SetNumInputBuffers,
    EP_HidD_GetManufacturerString,
    EP_HidD_GetSerialNumberString,
    EP_HidD_GetIndexedString,
    EP_HidD_GetProductString,
    EP_HidD_GetFeature,
    EP_HidD_SetFeature,
    EP_CM_Locate_DevNodeA,
    EP_CM_Get_Child,
    EP_CM_Get_Sibling,
    EP_CM_Get_Parent,
    EP_SetupDiOpenDeviceInterfaceA,
    EP_SetupDiGetDeviceInterfaceDetailA,
    EP_SetupDiGetClassDevsA,
    EP_SetupDiEnumDeviceInterfaces,
    EP_SetupDiDestroyDeviceInfoList,
    EntryPointCount
};

// Ties an exported name to the library it is looked up in; UnloadHidLibraries also uses library to
// find which slots belong to each library it frees.
struct EntryPointName {
    Library library;
    const char *pName;
};

// One row per EntryPoint value, in enum order; a row out of place would bind a function into the
// wrong slot, and its call-through would call it with the wrong signature.
const EntryPointName EntryPointNames[EntryPointCount] = {
    {HidDll, "HidD_GetAttributes"},
    {HidDll, "HidD_GetHidGuid"},
    {HidDll, "HidD_GetPreparsedData"},
    {HidDll, "HidP_GetCaps"},
    {HidDll, "HidD_FreePreparsedData"},
    {HidDll, "HidD_GetNumInputBuffers"},
    {HidDll, "HidD_SetNumInputBuffers"},
    {HidDll, "HidD_GetManufacturerString"},
    {HidDll, "HidD_GetSerialNumberString"},
    {HidDll, "HidD_GetIndexedString"},
    {HidDll, "HidD_GetProductString"},
    {HidDll, "HidD_GetFeature"},
    {HidDll, "HidD_SetFeature"},
    {CfgMgr32Dll, "CM_Locate_DevNodeA"},
    {CfgMgr32Dll, "CM_Get_Child"},
    {CfgMgr32Dll, "CM_Get_Sibling"},
    {CfgMgr32Dll, "CM_Get_Parent"},
    {SetupApiDll, "SetupDiOpenDeviceInterfaceA"},
    {SetupApiDll, "SetupDiGetDeviceInterfaceDetailA"},
    {SetupApiDll, "SetupDiGetClassDevsA"},
    {SetupApiDll, "SetupDiEnumDeviceInterfaces"},
    {SetupApiDll, "SetupDiDestroyDeviceInfoList"},
};

// CR_FAILURE: what an unbound configuration-manager call answers.
constexpr CONFIGRET UnboundConfigRet = 0x00000013;

// Counts the uses taken and not yet released; the libraries are loaded on the step from 0 to 1 and
// freed on the step from 1 to 0.
quint32 g_UseCount = 0;
// A slot is null while its library is not loaded.
HMODULE g_hLibraries[LibraryCount] = {};
// A slot is null while its entry point is unbound; Call and HidD_GetHidGuid test for null before
// they call.
FARPROC g_EntryPoints[EntryPointCount] = {};

// Converts a raw slot into the typed function pointer Proc; a null slot gives a null Proc.
template <class Proc>
Proc Bound(EntryPoint Which)
{
    // Through void (*)(), which GCC takes as a generic function pointer
    // without warning about the cast between function types.
    return reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(g_EntryPoints[Which]));
}

// Calls the bound entry point with the arguments passed by value, or returns Failure without
// calling anything. Result is deduced from Failure, so callers cast FALSE to BOOLEAN or BOOL to
// match the function's own result type.
template <class Proc, class Result, class... Args>
Result Call(EntryPoint Which, Result Failure, Args... Arguments)
{
    const Proc pProc = Bound<Proc>(Which);
    return pProc ? pProc(Arguments...) : Failure;
}

// Keeps the low byte of each UTF-16 code unit, up to the first one whose
// low byte is 0 and at most BufferLength / 2 of them, and terminates the
// result. Reads always lie at or behind the write position, so this works
// in place. BufferLength is at least 1.
void NarrowInPlace(char *pBuffer, ULONG BufferLength)
{
    auto *pBytes = reinterpret_cast<unsigned char *>(pBuffer);
    ULONG Count = 0;
    // Example: the bytes 'A',0,'B',0,0,0 with BufferLength 6 become 'A','B',0, because the third
    // code unit's low byte is 0. Count never exceeds BufferLength / 2, so the terminator written
    // at pBytes[Count] stays inside the buffer even when BufferLength is 1.
    while (Count < BufferLength / 2 && pBytes[2 * Count] != 0) {
        pBytes[Count] = pBytes[2 * Count];
        ++Count;
    }
    pBytes[Count] = 0;
}

template <class ReadWide>
BOOLEAN ReadNarrowString(char *pBuffer, ULONG BufferLength, ReadWide Read)
{
    // A missing or empty buffer is rejected before the device call, so neither the read nor the
    // terminator can write into it.
    if (!pBuffer || BufferLength == 0)
        return FALSE;
    // The buffer is emptied first, so a failed read that writes nothing leaves an empty string.
    pBuffer[0] = 0;
    // Read is the caller's lambda, which passes this same buffer and length to the wide
    // call-through; an unbound entry point makes it return FALSE here.
    if (!Read())
        return FALSE;
    // Only a successful read is narrowed, and the wide string is overwritten by its own narrow
    // form.
    NarrowInPlace(pBuffer, BufferLength);
    return TRUE;
}

} // namespace

bool LoadHidLibraries()
{
    // A count above 1 means an earlier take succeeded and is still held, because a failed take
    // drops the count back to 0; later takes therefore only count.
    if (++g_UseCount > 1)
        return true;

    // Every load and every look-up is tried, also after a failure.
    bool bAllLoaded = true;
    for (int i = 0; i < LibraryCount; ++i) {
        // A failed load leaves null in its slot, and UnloadHidLibraries skips null handles.
        g_hLibraries[i] = LoadLibraryExA(LibraryNames[i], nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        bAllLoaded = bAllLoaded && g_hLibraries[i];
    }
    // Look-ups run only when all three libraries have loaded, since every row needs its library's
    // handle.
    if (bAllLoaded) {
        bool bAllBound = true;
        for (int i = 0; i < EntryPointCount; ++i) {
            const EntryPointName &Name = EntryPointNames[i];
            // Name.library picks the handle to search, so a name that the chosen library does not
            // export fails here and the whole binding is rolled back.
            g_EntryPoints[i] = GetProcAddress(g_hLibraries[Name.library], Name.pName);
            bAllBound = bAllBound && g_EntryPoints[i];
        }
        if (bAllBound)
            return true;
    }
    // The rollback runs with the count at 1, so UnloadHidLibraries drops it to 0, frees whatever
    // loaded and clears every slot bound so far.
    UnloadHidLibraries();
    return false;
}

void UnloadHidLibraries()
{
    // Without this check, an extra release would wrap the unsigned count around to its maximum.
    if (g_UseCount == 0)
        return;
    if (--g_UseCount > 0)
        return;
    // Frees each loaded library and clears the entry-point slots that belong to it, so after the
    // loop every handle and every slot is null.
    for (int Lib = 0; Lib < LibraryCount; ++Lib) {
        if (g_hLibraries[Lib]) {
            FreeLibrary(g_hLibraries[Lib]);
            g_hLibraries[Lib] = nullptr;
        }
        // This runs for every library, loaded or not, so slots are cleared even when their
        // library's handle is already null.
        for (int i = 0; i < EntryPointCount; ++i) {
            if (EntryPointNames[i].library == Lib)
                g_EntryPoints[i] = nullptr;
        }
    }
}

bool AreHidLibrariesLoaded()
{
    // Tests the handles rather than g_UseCount, so it answers false after a failed take has rolled
    // back.
    for (HMODULE hLibrary : g_hLibraries) {
        if (hLibrary)
            return true;
    }
    return false;
}

quint32 GetHidLibrariesUseCount()
{
    return g_UseCount;
}

int GetBoundHidEntryPointCount()
{
    int Count = 0;
    // Counts the non-null slots; the rollback and the last release clear all of them, so outside a
    // take in progress the answer is 22 or 0.
    for (FARPROC pProc : g_EntryPoints) {
        if (pProc)
            ++Count;
    }
    return Count;
}

namespace HidLib {

BOOLEAN HidD_GetAttributes(HANDLE hDevice, PHIDD_ATTRIBUTES pAttributes)
{
    return Call<PFN_HidD_GetAttributes>(EP_HidD_GetAttributes, BOOLEAN(FALSE), hDevice, pAttributes);
}

void HidD_GetHidGuid(GUID *pHidGuid)
{
    // Does not use Call because the function returns nothing: with no failure value to return, the
    // unbound case zero-fills the caller's GUID instead.
    const auto pProc = Bound<PFN_HidD_GetHidGuid>(EP_HidD_GetHidGuid);
    if (pProc)
        pProc(pHidGuid);
    else if (pHidGuid)
        *pHidGuid = GUID{};
}

BOOLEAN HidD_GetPreparsedData(HANDLE hDevice, PHIDP_PREPARSED_DATA *ppPreparsedData)
{
    return Call<PFN_HidD_GetPreparsedData>(EP_HidD_GetPreparsedData, BOOLEAN(FALSE), hDevice, ppPreparsedData);
}

NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA pPreparsedData, PHIDP_CAPS pCaps)
{
    // While unbound, this returns an NTSTATUS error rather than FALSE, matching the function's own
    // result type.
    return Call<PFN_HidP_GetCaps>(EP_HidP_GetCaps, HIDP_STATUS_INVALID_PREPARSED_DATA, pPreparsedData, pCaps);
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA pPreparsedData)
{
    return Call<PFN_HidD_FreePreparsedData>(EP_HidD_FreePreparsedData, BOOLEAN(FALSE), pPreparsedData);
}

BOOLEAN HidD_GetNumInputBuffers(HANDLE hDevice, PULONG pNumberBuffers)
{
    return Call<PFN_HidD_GetNumInputBuffers>(EP_HidD_GetNumInputBuffers, BOOLEAN(FALSE), hDevice, pNumberBuffers);
}

BOOLEAN HidD_SetNumInputBuffers(HANDLE hDevice, ULONG NumberBuffers)
{
    return Call<PFN_HidD_SetNumInputBuffers>(EP_HidD_SetNumInputBuffers, BOOLEAN(FALSE), hDevice, NumberBuffers);
}

BOOLEAN HidD_GetManufacturerString(HANDLE hDevice, PVOID pBuffer, ULONG BufferLength)
{
    return Call<PFN_HidD_GetManufacturerString>(EP_HidD_GetManufacturerString, BOOLEAN(FALSE), hDevice, pBuffer,
                                                BufferLength);
}

BOOLEAN HidD_GetSerialNumberString(HANDLE hDevice, PVOID pBuffer, ULONG BufferLength)
{
    return Call<PFN_HidD_GetSerialNumberString>(EP_HidD_GetSerialNumberString, BOOLEAN(FALSE), hDevice, pBuffer,
                                                BufferLength);
}

BOOLEAN HidD_GetIndexedString(HANDLE hDevice, ULONG StringIndex, PVOID pBuffer, ULONG BufferLength)
{
    return Call<PFN_HidD_GetIndexedString>(EP_HidD_GetIndexedString, BOOLEAN(FALSE), hDevice, StringIndex, pBuffer,
                                           BufferLength);
}

BOOLEAN HidD_GetProductString(HANDLE hDevice, PVOID pBuffer, ULONG BufferLength)
{
    return Call<PFN_HidD_GetProductString>(EP_HidD_GetProductString, BOOLEAN(FALSE), hDevice, pBuffer, BufferLength);
}

BOOLEAN HidD_GetFeature(HANDLE hDevice, PVOID pReportBuffer, ULONG ReportBufferLength)
{
    return Call<PFN_HidD_GetFeature>(EP_HidD_GetFeature, BOOLEAN(FALSE), hDevice, pReportBuffer, ReportBufferLength);
}

BOOLEAN HidD_SetFeature(HANDLE hDevice, PVOID pReportBuffer, ULONG ReportBufferLength)
{
    return Call<PFN_HidD_SetFeature>(EP_HidD_SetFeature, BOOLEAN(FALSE), hDevice, pReportBuffer, ReportBufferLength);
}

CONFIGRET CM_Locate_DevNodeA(PDEVINST pDevInst, DEVINSTID_A pDeviceId, ULONG Flags)
{
    // The four configuration-manager call-throughs return UnboundConfigRet while unbound, which is
    // not CR_SUCCESS, so a caller testing for CR_SUCCESS treats the call as failed.
    return Call<PFN_CM_Locate_DevNodeA>(EP_CM_Locate_DevNodeA, UnboundConfigRet, pDevInst, pDeviceId, Flags);
}

CONFIGRET CM_Get_Child(PDEVINST pDevInst, DEVINST DevInst, ULONG Flags)
{
    return Call<PFN_CM_Get_Child>(EP_CM_Get_Child, UnboundConfigRet, pDevInst, DevInst, Flags);
}

CONFIGRET CM_Get_Sibling(PDEVINST pDevInst, DEVINST DevInst, ULONG Flags)
{
    return Call<PFN_CM_Get_Sibling>(EP_CM_Get_Sibling, UnboundConfigRet, pDevInst, DevInst, Flags);
}

CONFIGRET CM_Get_Parent(PDEVINST pDevInst, DEVINST DevInst, ULONG Flags)
{
    return Call<PFN_CM_Get_Parent>(EP_CM_Get_Parent, UnboundConfigRet, pDevInst, DevInst, Flags);
}

BOOL SetupDiOpenDeviceInterfaceA(HDEVINFO hDevInfo, PCSTR pDevicePath, DWORD OpenFlags,
                                 PSP_DEVICE_INTERFACE_DATA pInterfaceData)
{
    return Call<PFN_SetupDiOpenDeviceInterfaceA>(EP_SetupDiOpenDeviceInterfaceA, BOOL(FALSE), hDevInfo, pDevicePath,
                                                 OpenFlags, pInterfaceData);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO hDevInfo, PSP_DEVICE_INTERFACE_DATA pInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetailData, DWORD DetailDataSize,
                                      PDWORD pRequiredSize, PSP_DEVINFO_DATA pDevInfoData)
{
    return Call<PFN_SetupDiGetDeviceInterfaceDetailA>(EP_SetupDiGetDeviceInterfaceDetailA, BOOL(FALSE), hDevInfo,
                                                      pInterfaceData, pDetailData, DetailDataSize, pRequiredSize,
                                                      pDevInfoData);
}

HDEVINFO SetupDiGetClassDevsA(const GUID *pClassGuid, PCSTR pEnumerator, HWND hwndParent, DWORD Flags)
{
    // While unbound, this returns INVALID_HANDLE_VALUE, the same handle the function itself
    // returns on failure.
    return Call<PFN_SetupDiGetClassDevsA>(EP_SetupDiGetClassDevsA, HDEVINFO(INVALID_HANDLE_VALUE), pClassGuid,
                                          pEnumerator, hwndParent, Flags);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO hDevInfo, PSP_DEVINFO_DATA pDevInfoData, const GUID *pInterfaceClassGuid,
                                 DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA pInterfaceData)
{
    return Call<PFN_SetupDiEnumDeviceInterfaces>(EP_SetupDiEnumDeviceInterfaces, BOOL(FALSE), hDevInfo, pDevInfoData,
                                                 pInterfaceClassGuid, MemberIndex, pInterfaceData);
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO hDevInfo)
{
    return Call<PFN_SetupDiDestroyDeviceInfoList>(EP_SetupDiDestroyDeviceInfoList, BOOL(FALSE), hDevInfo);
}

BOOLEAN HidD_GetManufacturerStringA(HANDLE hDevice, char *pBuffer, ULONG BufferLength)
{
    // The lambda captures by reference, so the wide call writes into the very pBuffer that
    // NarrowInPlace then converts; BufferLength counts bytes in both calls.
    return ReadNarrowString(pBuffer, BufferLength,
                            [&] { return HidD_GetManufacturerString(hDevice, pBuffer, BufferLength); });
}

BOOLEAN HidD_GetSerialNumberStringA(HANDLE hDevice, char *pBuffer, ULONG BufferLength)
{
    return ReadNarrowString(pBuffer, BufferLength,
                            [&] { return HidD_GetSerialNumberString(hDevice, pBuffer, BufferLength); });
}

BOOLEAN HidD_GetIndexedStringA(HANDLE hDevice, ULONG StringIndex, char *pBuffer, ULONG BufferLength)
{
    return ReadNarrowString(pBuffer, BufferLength,
                            [&] { return HidD_GetIndexedString(hDevice, StringIndex, pBuffer, BufferLength); });
}

BOOLEAN HidD_GetProductStringA(HANDLE hDevice, char *pBuffer, ULONG BufferLength)
{
    return ReadNarrowString(pBuffer, BufferLength,
                            [&] { return HidD_GetProductString(hDevice, pBuffer, BufferLength); });
}

DEVINST CM_Get_GrandParent(DEVINST DevInst)
{
    DEVINST Parent = 0;
    // Any failure of the first step, including an unbound entry point, returns 0 without trying
    // the second step.
    if (CM_Get_Parent(&Parent, DevInst, 0) != CR_SUCCESS)
        return 0;
    DEVINST GrandParent = 0;
    // Example: for a node D whose parent is P and whose grandparent is G, this returns G; if P has
    // no parent, this call fails and 0 is returned.
    if (CM_Get_Parent(&GrandParent, Parent, 0) != CR_SUCCESS)
        return 0;
    return GrandParent;
}

} // namespace HidLib
