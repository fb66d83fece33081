// Puts UndefinedBehaviorSanitizer's reports into the file that log_path in
// UBSAN_OPTIONS names, as AddressSanitizer does with its own.
//
// With gcc, -fsanitize=address,undefined loads two runtimes, each with its
// own report file. The UBSan runtime passes its log_path to
// __sanitizer_set_report_path, but the dynamic linker binds that call to
// the ASan runtime's copy (loaded first), so UBSan's own reports would
// still go to stderr only. This calls the UBSan runtime's copy itself, at
// start-up, in every executable of the address build.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Referenced by the link option that pulls this file into every executable.
extern "C" const int km90_sanitizer_hooks = 1;

namespace {

// The sanitizers' option separators.
bool IsSeparator(char Character)
{
    return Character == '\0' || std::strchr(" \t\n\r,:", Character) != nullptr;
}

// The value of option Name in a sanitizer option string ("a=1:b='x y'");
// empty when it is not there.
std::string OptionValue(const char *pOptions, const std::string &Name)
{
    std::string Value;
    const char *p = pOptions;
    while (*p) {
        while (*p && IsSeparator(*p))
            ++p;
        const char *pName = p;
        while (*p && *p != '=' && !IsSeparator(*p))
            ++p;
        const bool bWanted = std::string(pName, p) == Name;
        if (*p != '=')
            continue;
        ++p;
        std::string Current;
        if (*p == '\'' || *p == '"') {
            const char Quote = *p++;
            while (*p && *p != Quote)
                Current += *p++;
            if (*p)
                ++p;
        } else {
            while (!IsSeparator(*p))
                Current += *p++;
        }
        if (bWanted)
            Value = Current;
    }
    return Value;
}

__attribute__((constructor)) void SetUbsanReportPath()
{
    const char *pOptions = std::getenv("UBSAN_OPTIONS");
    if (!pOptions)
        return;
    const std::string Path = OptionValue(pOptions, "log_path");
    // Not loaded on its own (clang links UBSan into ASan's runtime, and a
    // plain build has none): nothing to set.
    void *pRuntime = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (Path.empty() || !pRuntime)
        return;
    using SetReportPath = void (*)(const char *);
    auto pSet = reinterpret_cast<SetReportPath>(dlsym(pRuntime, "__sanitizer_set_report_path"));
    if (pSet)
        pSet(Path.c_str());
    dlclose(pRuntime);
}

} // namespace
