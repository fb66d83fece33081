// The sysfs attribute parsers on any file contents: no read beyond them,
// outputs untouched on every failure, and a value that is accepted is one
// the parser would read back the same from its plain kernel form.
//
// Input: byte 0 picks the parser (and, for the numbers, the largest value
// allowed), the rest is the file's contents.

#include "FuzzCheck.h"

#include "SysfsAttributes.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Sentinel stored in every numeric output before a parse; a failed parse must leave it unchanged,
// and the checks compare against it afterwards.
constexpr std::uint32_t Untouched = 0xDEADBEEF;
const std::string UntouchedText = "untouched";
// Upper bounds for ParseDevNumbers results: 12 bits for the major number (4095) and 20 bits for
// the minor (1048575).
constexpr std::uint32_t MaxDevMajor = (1u << 12) - 1;
constexpr std::uint32_t MaxDevMinor = (1u << 20) - 1;

// Limits picked by Variant, from the full 32-bit range down to 0, so a single pick byte also
// varies the largest value allowed.
constexpr std::uint32_t MaxValues[] = {0xFF, 0xFFFF, 0xFFFFFFFF, 255, 127, 0};
// Keys picked by Variant for FindUeventValue; the empty key and the one-letter key test how keys
// are matched.
const std::string_view UeventKeys[] = {"HID_ID", "DRIVER", "HID_NAME", "HID_UNIQ", "", "A"};

// ParserCount is 6, so Pick % 6 picks the case and Pick / 6 % 6 picks Variant separately; for
// example, Pick 20 gives case 2 (Hex) and Variant 3 (limit 255).
enum Parser { Uevent, UeventValue, Hex, Decimal, DevNumbers, String, ParserCount };

void CheckNumber(std::string_view Contents, bool bHex, std::uint32_t MaxValue)
{
    std::uint32_t Value = Untouched;
    const bool bOk = bHex ? ParseHexAttribute(Contents, MaxValue, &Value)
                          : ParseDecimalAttribute(Contents, MaxValue, &Value);
    if (!bOk) {
        FUZZ_CHECK(Value == Untouched);
        return;
    }
    // A successful parse must also respect the limit it was given and imply contents no longer
    // than SYSFS_MAX_ATTRIBUTE_BYTES.
    FUZZ_CHECK(Value <= MaxValue);
    FUZZ_CHECK(Contents.size() <= SYSFS_MAX_ATTRIBUTE_BYTES);
    // 16 bytes hold the longest plain form, "4294967295\n" plus its terminator, which is 12 bytes.
    char Plain[16];
    std::snprintf(Plain, sizeof Plain, bHex ? "%x\n" : "%u\n", Value);
    std::uint32_t Again = Untouched;
    // Round trip: the value written as the kernel would write it, with its trailing newline, must
    // parse again under the same limit and give the same value.
    FUZZ_CHECK(bHex ? ParseHexAttribute(Plain, MaxValue, &Again) : ParseDecimalAttribute(Plain, MaxValue, &Again));
    FUZZ_CHECK(Again == Value);
}

void CheckUevent(std::string_view Contents)
{
    // bus and name get marked values so that a failed parse can be shown not to have written them;
    // the remaining fields are expected to stay zero or empty.
    hid_uevent_t Uevent;
    Uevent.bus = 7;
    Uevent.name = UntouchedText;
    if (!ParseHidUevent(Contents, &Uevent)) {
        FUZZ_CHECK(Uevent.bus == 7 && Uevent.vendorId == 0 && Uevent.productId == 0);
        FUZZ_CHECK(Uevent.name == UntouchedText && Uevent.driver.empty() && Uevent.uniq.empty());
        return;
    }
    std::string Id;
    FUZZ_CHECK(FindUeventValue(Contents, "HID_ID", &Id));
    // Each optional key must match its field when present in the contents, and the field must be
    // empty when the key is absent; field refers into Uevent, so the check sees what the parser
    // wrote.
    const struct { const char *pKey; const std::string &field; } Optional[] = {
        {"DRIVER", Uevent.driver}, {"HID_NAME", Uevent.name}, {"HID_PHYS", Uevent.phys}, {"HID_UNIQ", Uevent.uniq}};
    for (const auto &Entry : Optional) {
        std::string Value;
        if (FindUeventValue(Contents, Entry.pKey, &Value))
            FUZZ_CHECK(Value == Entry.field);
        else
            FUZZ_CHECK(Entry.field.empty());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t Size)
{
    // Without the pick byte there is nothing to choose a parser with.
    if (Size < 1)
        return 0;
    const std::uint8_t Pick = pData[0];
    const std::string_view Contents(reinterpret_cast<const char *>(pData + 1), Size - 1);
    const std::size_t Variant = std::size_t(Pick / ParserCount) % 6;

    switch (Pick % ParserCount) {
    case Uevent:
        CheckUevent(Contents);
        break;
    case UeventValue: {
        std::string Value = UntouchedText;
        if (FindUeventValue(Contents, UeventKeys[Variant], &Value)) {
            FUZZ_CHECK(Value.size() <= UEVENT_MAX_VALUE_BYTES);
            // A value that is found must be a single line with no NUL byte.
            FUZZ_CHECK(Value.find('\n') == std::string::npos && Value.find('\0') == std::string::npos);
        } else {
            FUZZ_CHECK(Value == UntouchedText);
        }
        break;
    }
    case Hex:
        CheckNumber(Contents, true, MaxValues[Variant]);
        break;
    case Decimal:
        CheckNumber(Contents, false, MaxValues[Variant]);
        break;
    case DevNumbers: {
        std::uint32_t Major = Untouched;
        std::uint32_t Minor = Untouched;
        if (ParseDevNumbers(Contents, &Major, &Minor))
            FUZZ_CHECK(Major <= MaxDevMajor && Minor <= MaxDevMinor);
        else
            FUZZ_CHECK(Major == Untouched && Minor == Untouched);
        break;
    }
    case String: {
        std::string Value = UntouchedText;
        if (ParseStringAttribute(Contents, &Value)) {
            // Expected drops exactly one trailing newline: "abc\n" gives "abc", but "abc\n\n"
            // would leave a newline, so the check on the next lines means such contents must be
            // rejected.
            std::string_view Expected = Contents;
            if (!Expected.empty() && Expected.back() == '\n')
                Expected.remove_suffix(1);
            FUZZ_CHECK(Value == Expected);
            FUZZ_CHECK(Value.find('\n') == std::string::npos && Value.find('\0') == std::string::npos);
        } else {
            FUZZ_CHECK(Value == UntouchedText);
        }
        break;
    }
    default:
        break;
    }
    return 0;
}
