// LoadLibraryA and friends over the built-in system libraries.
#include "platform/Kernel.h"
#include "platform/LoaderTestHooks.h"

#include "platform/internal/KernelCore.h"
#include "platform/internal/ModuleExports.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

using km90::platform::ExportTable;
using km90::platform::Fail;

namespace {

// The record's address is the module's HMODULE.
struct Module {
    const char* pName;
    ExportTable (*pGetExports)();
    // LoadLibraryA adds one and FreeLibrary takes one away. At 0 the module counts as not loaded,
    // and GetProcAddress and FreeLibrary refuse its handle.
    DWORD useCount = 0;
    // bLoadFails makes LoadLibraryA fail with ERROR_MOD_NOT_FOUND as for an unknown name;
    // missingExports makes GetProcAddress fail with ERROR_PROC_NOT_FOUND for the names listed.
    bool bLoadFails = false;              // test hook
    std::set<std::string> missingExports; // test hook
};

struct Loader {
    std::mutex mutex;
    // A fixed array inside an object that is never freed, so each record's address, and thus each
    // HMODULE, stays the same for the whole process.
    Module modules[3] = {
        {"hid.dll", &km90::platform::GetHidDllExports, 0, false, {}},
        {"cfgmgr32.dll", &km90::platform::GetCfgMgr32DllExports, 0, false, {}},
        {"setupapi.dll", &km90::platform::GetSetupApiDllExports, 0, false, {}},
    };
};

Loader& loader()
{
    static auto* const pLoader = new Loader;
    return *pLoader;
}

bool equal_ignoring_ascii_case(const char* pA, const char* pB)
{
    for (; *pA && *pB; ++pA, ++pB) {
        const auto a = static_cast<unsigned char>(*pA);
        const auto b = static_cast<unsigned char>(*pB);
        // Only ASCII A to Z is folded, so "HID.DLL" matches "hid.dll"; bytes of 0x80 and above are
        // compared as they are.
        const auto lowerA = a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a;
        const auto lowerB = b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b;
        if (lowerA != lowerB)
            return false;
    }
    // The loop stops at the first terminator of either string, so both must end together:
    // comparing "hid.dll" with "hid.dlls" ends with '\0' against 's' and gives false.
    return *pA == *pB;
}

// Loader mutex held. Names are compared whole, so a name with a directory
// component (\ / :) never matches.
Module* find_by_name(Loader& l, const char* pName)
{
    if (!pName)
        return nullptr;
    for (Module& module : l.modules) {
        if (equal_ignoring_ascii_case(module.pName, pName))
            return &module;
    }
    return nullptr;
}

// Loader mutex held. The module's handle is its record's address, so it
// is the same for every load, as on Windows.
Module* find_loaded(Loader& l, HMODULE hModule)
{
    for (Module& module : l.modules) {
        // Once the address matches, the search ends: a module whose count has dropped to 0 gives
        // null, not a later match.
        if (reinterpret_cast<HMODULE>(&module) == hModule)
            return module.useCount > 0 ? &module : nullptr;
    }
    return nullptr;
}

bool is_ordinal(LPCSTR lpProcName)
{
    // Values up to 0xFFFF, null included, are taken as ordinals and refused before strcmp would
    // read them; (LPCSTR)5 gives ERROR_PROC_NOT_FOUND.
    return reinterpret_cast<ULONG_PTR>(lpProcName) <= 0xFFFF;
}

} // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    if (!lpLibFileName)
        return Fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    Module* pModule = find_by_name(l, lpLibFileName);
    // A forced failure returns the same error as an unknown name and leaves useCount unchanged.
    if (!pModule || pModule->bLoadFails)
        return Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    ++pModule->useCount;
    return reinterpret_cast<HMODULE>(pModule);
}

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
    // hFile and dwFlags are checked before the name, so a bad flag fails with
    // ERROR_INVALID_PARAMETER even for an unknown library.
    if (hFile || (dwFlags != 0 && dwFlags != LOAD_LIBRARY_SEARCH_SYSTEM32))
        return Fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
    return LoadLibraryA(lpLibFileName);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    const Module* pModule = find_loaded(l, hModule);
    if (!pModule)
        return Fail<FARPROC>(ERROR_MOD_NOT_FOUND, nullptr);
    // The missing-export hook is checked before the table, so it hides a name the table does
    // export.
    if (is_ordinal(lpProcName) || pModule->missingExports.count(lpProcName) > 0)
        return Fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    // The table is fetched on each call and searched in order, comparing names case-sensitively.
    const ExportTable table = pModule->pGetExports();
    for (std::size_t i = 0; i < table.count; ++i) {
        if (std::strcmp(table.pEntries[i].pName, lpProcName) == 0)
            return table.pEntries[i].pProc;
    }
    return Fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    Module* pModule = find_loaded(l, hLibModule);
    if (!pModule)
        return Fail(ERROR_MOD_NOT_FOUND, FALSE);
    // find_loaded refuses a count of 0, so the count never goes below 0: a FreeLibrary beyond the
    // loads fails with ERROR_MOD_NOT_FOUND.
    --pModule->useCount;
    return TRUE;
}

namespace km90::platform::testing {

void SetLibraryLoadFails(const char* pLibrary, bool bFails)
{
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    // An unknown library name is ignored without error.
    if (Module* pModule = find_by_name(l, pLibrary))
        pModule->bLoadFails = bFails;
}

void SetExportMissing(const char* pLibrary, const char* pProcName, bool bMissing)
{
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    Module* pModule = find_by_name(l, pLibrary);
    if (!pModule || !pProcName)
        return;
    // Inserting a name already present or erasing one that is absent changes nothing.
    if (bMissing)
        pModule->missingExports.insert(pProcName);
    else
        pModule->missingExports.erase(pProcName);
}

// Use counts are not touched; only the two hooks are cleared.
void ResetLoaderTestHooks()
{
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    for (Module& module : l.modules) {
        module.bLoadFails = false;
        module.missingExports.clear();
    }
}

DWORD GetLibraryUseCount(const char* pLibrary)
{
    Loader& l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    const Module* pModule = find_by_name(l, pLibrary);
    // An unknown name gives 0, the same as a library that is not loaded.
    return pModule ? pModule->useCount : 0;
}

} // namespace km90::platform::testing
