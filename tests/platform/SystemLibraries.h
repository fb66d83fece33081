// Test support: the 22 entry points of the built-in system libraries,
// bound through LoadLibraryA/GetProcAddress as the transport binds them,
// and the device listing the transport does with them.
#pragma once

#include "platform/CfgMgrApi.h"
#include "platform/HidApi.h"
#include "platform/Kernel.h"
#include "platform/SetupApi.h"

#include <string>
#include <vector>

// Holds one module handle per system library and one public function pointer per entry point. The
// constructor loads the libraries and fills every pointer through Bind, counting the lookups that
// succeed, so IsComplete must be checked before any pointer is called. A pointer whose library or
// export was not found stays null.
class SystemLibraries {
public:
    SystemLibraries()
    {
        // LOAD_LIBRARY_SEARCH_SYSTEM32 limits the search to the system directory, so a DLL of the
        // same name beside the test executable is not picked up.
        m_hHid = LoadLibraryExA("hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        m_hCfgMgr = LoadLibraryExA("cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        m_hSetupApi = LoadLibraryExA("setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        // Bind runs even when a load failed: with a null module it sets the pointer to null and
        // does not count it, so a missing library shows up as IsComplete returning false rather
        // than failing here.
        Bind(m_hHid, "HidD_GetAttributes", HidD_GetAttributes);
        Bind(m_hHid, "HidD_GetHidGuid", HidD_GetHidGuid);
        Bind(m_hHid, "HidD_GetPreparsedData", HidD_GetPreparsedData);
        Bind(m_hHid, "HidP_GetCaps", HidP_GetCaps);
        Bind(m_hHid, "HidD_FreePreparsedData", HidD_FreePreparsedData);
        Bind(m_hHid, "HidD_GetNumInputBuffers", HidD_GetNumInputBuffers);
        Bind(m_hHid, "HidD_SetNumInputBuffers", HidD_SetNumInputBuffers);
        Bind(m_hHid, "HidD_GetManufacturerString", HidD_GetManufacturerString);
        Bind(m_hHid, "HidD_GetSerialNumberString", HidD_GetSerialNumberString);
        Bind(m_hHid, "HidD_GetIndexedString", HidD_GetIndexedString);
        Bind(m_hHid, "HidD_GetProductString", HidD_GetProductString);
        Bind(m_hHid, "HidD_GetFeature", HidD_GetFeature);
        Bind(m_hHid, "HidD_SetFeature", HidD_SetFeature);
        Bind(m_hCfgMgr, "CM_Locate_DevNodeA", CM_Locate_DevNodeA);
        Bind(m_hCfgMgr, "CM_Get_Child", CM_Get_Child);
        Bind(m_hCfgMgr, "CM_Get_Sibling", CM_Get_Sibling);
        Bind(m_hCfgMgr, "CM_Get_Parent", CM_Get_Parent);
        Bind(m_hSetupApi, "SetupDiOpenDeviceInterfaceA", SetupDiOpenDeviceInterfaceA);
        Bind(m_hSetupApi, "SetupDiGetDeviceInterfaceDetailA", SetupDiGetDeviceInterfaceDetailA);
        Bind(m_hSetupApi, "SetupDiGetClassDevsA", SetupDiGetClassDevsA);
        Bind(m_hSetupApi, "SetupDiEnumDeviceInterfaces", SetupDiEnumDeviceInterfaces);
        Bind(m_hSetupApi, "SetupDiDestroyDeviceInfoList", SetupDiDestroyDeviceInfoList);
    }

    ~SystemLibraries()
    {
        // Only the handles that actually loaded are freed; pointers taken from this object must
        // not be called after it is destroyed.
        for (const HMODULE hModule : {m_hHid, m_hCfgMgr, m_hSetupApi}) {
            if (hModule)
                FreeLibrary(hModule);
        }
    }

    // Copying is deleted so that two objects never free the same module handles.
    SystemLibraries(const SystemLibraries&) = delete;
    SystemLibraries& operator=(const SystemLibraries&) = delete;

    // All three libraries loaded and all 22 entry points found.
    bool IsComplete() const { return m_bound == 22; }

    // One present HID interface as discovery sees it.
    struct Listed {
        // The DevicePath string copied out of the detail record, so it outlives the buffer it was
        // read from.
        std::string path;
        // The device record filled by the detail call; its DevInst is the node that GetGrandparent
        // and WalkTree start from.
        SP_DEVINFO_DATA device;
    };

    // Lists the present HID interfaces with the transport's calls: the
    // detail size query, then the detail record with size field 5.
    std::vector<Listed> ListPresentInterfaces() const
    {
        std::vector<Listed> listed;
        GUID hidGuid{};
        HidD_GetHidGuid(&hidGuid);
        // DIGCF_PRESENT leaves out interfaces that are known but unplugged, which is why
        // presenceAfterUnplug counts one entry rather than two.
        const HDEVINFO hList = SetupDiGetClassDevsA(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        // When the list cannot be made, the result is empty rather than an error, which
        // listCannotBeMade relies on.
        if (hList == INVALID_HANDLE_VALUE)
            return listed;
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(interfaceData);
        // Enumeration stops at the first index for which the call fails, whether that is the end
        // of the list or an error partway through.
        for (DWORD index = 0; SetupDiEnumDeviceInterfaces(hList, nullptr, &hidGuid, index, &interfaceData); ++index) {
            Listed entry{};
            entry.device.cbSize = sizeof(entry.device);
            DWORD required = 0;
            // The size query is expected to return FALSE; its result is ignored and only required
            // and the device record are used.
            SetupDiGetDeviceInterfaceDetailA(hList, &interfaceData, nullptr, 0, &required, &entry.device);
            // The storage is allocated in DWORDs so the record is aligned, and it is rounded up.
            // For example, a required size of 45 gives 45/4+1 = 12 DWORDs, or 48 bytes.
            std::vector<DWORD> storage(required / sizeof(DWORD) + 1);
            auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
            // cbSize is the fixed size of the record header, not the buffer length; the length is
            // passed separately as required.
            pDetail->cbSize = SP_DEVICE_INTERFACE_DETAIL_DATA_A_SIZE;
            // An interface whose detail call fails is skipped, so the list can be shorter than the
            // number of indices that were enumerated.
            if (SetupDiGetDeviceInterfaceDetailA(hList, &interfaceData, pDetail, required, nullptr, &entry.device)) {
                entry.path = pDetail->DevicePath;
                listed.push_back(entry);
            }
        }
        SetupDiDestroyDeviceInfoList(hList);
        return listed;
    }

    // The parent of the parent, as the transport's device key.
    DEVINST GetGrandparent(DEVINST node) const
    {
        DEVINST parent = 0;
        DEVINST grandparent = 0;
        CM_Get_Parent(&parent, node, 0);
        // The second lookup starts from the first one's result: interface node, then its parent,
        // then that parent's parent.
        CM_Get_Parent(&grandparent, parent, 0);
        return grandparent;
    }

    // The present tree in pre-order from the root, as discovery walks it.
    std::vector<DEVINST> WalkTree() const
    {
        std::vector<DEVINST> visited;
        DEVINST node = 0;
        if (CM_Locate_DevNodeA(&node, nullptr, 0) != CR_SUCCESS)
            return visited;
        // Pre-order traversal without a stack. Each node is visited, then the walk descends to its
        // first child if it has one. Otherwise it moves to the next sibling, climbing parents
        // until one has a sibling. For a root R with children A (which has child A1) and B, the
        // order is R, A, A1, B.
        for (;;) {
            visited.push_back(node);
            DEVINST next = 0;
            if (CM_Get_Child(&next, node, 0) == CR_SUCCESS) {
                node = next;
                continue;
            }
            while (CM_Get_Sibling(&next, node, 0) != CR_SUCCESS) {
                // The walk ends only when climbing reaches a node with no parent, which is the
                // root.
                if (CM_Get_Parent(&next, node, 0) != CR_SUCCESS)
                    return visited;
                node = next;
            }
            node = next;
        }
    }

    // These are null until the constructor binds them, and calling one that stayed null is not
    // guarded.
    PFN_HidD_GetAttributes HidD_GetAttributes = nullptr;
    PFN_HidD_GetHidGuid HidD_GetHidGuid = nullptr;
    PFN_HidD_GetPreparsedData HidD_GetPreparsedData = nullptr;
    PFN_HidP_GetCaps HidP_GetCaps = nullptr;
    PFN_HidD_FreePreparsedData HidD_FreePreparsedData = nullptr;
    PFN_HidD_GetNumInputBuffers HidD_GetNumInputBuffers = nullptr;
    PFN_HidD_SetNumInputBuffers HidD_SetNumInputBuffers = nullptr;
    PFN_HidD_GetManufacturerString HidD_GetManufacturerString = nullptr;
    PFN_HidD_GetSerialNumberString HidD_GetSerialNumberString = nullptr;
    PFN_HidD_GetIndexedString HidD_GetIndexedString = nullptr;
    PFN_HidD_GetProductString HidD_GetProductString = nullptr;
    PFN_HidD_GetFeature HidD_GetFeature = nullptr;
    PFN_HidD_SetFeature HidD_SetFeature = nullptr;
    PFN_CM_Locate_DevNodeA CM_Locate_DevNodeA = nullptr;
    PFN_CM_Get_Child CM_Get_Child = nullptr;
    PFN_CM_Get_Sibling CM_Get_Sibling = nullptr;
    PFN_CM_Get_Parent CM_Get_Parent = nullptr;
    PFN_SetupDiOpenDeviceInterfaceA SetupDiOpenDeviceInterfaceA = nullptr;
    PFN_SetupDiGetDeviceInterfaceDetailA SetupDiGetDeviceInterfaceDetailA = nullptr;
    PFN_SetupDiGetClassDevsA SetupDiGetClassDevsA = nullptr;
    PFN_SetupDiEnumDeviceInterfaces SetupDiEnumDeviceInterfaces = nullptr;
    PFN_SetupDiDestroyDeviceInfoList SetupDiDestroyDeviceInfoList = nullptr;

private:
    template <class Proc>
    void Bind(HMODULE hModule, const char* pName, Proc& pProc)
    {
        // GetProcAddress is called only with a loaded module; a null module yields a null pointer
        // without any call being made.
        const FARPROC pFound = hModule ? GetProcAddress(hModule, pName) : nullptr;
        // The cast goes through a plain function-pointer type, so FARPROC is never cast directly
        // to the typed signature.
        pProc = reinterpret_cast<Proc>(reinterpret_cast<void (*)()>(pFound));
        if (pProc)
            ++m_bound;
    }

    HMODULE m_hHid = nullptr;
    HMODULE m_hCfgMgr = nullptr;
    HMODULE m_hSetupApi = nullptr;
    // This counts the non-null pointers. The constructor makes 22 Bind calls, so 22 means every
    // lookup succeeded.
    int m_bound = 0;
};
