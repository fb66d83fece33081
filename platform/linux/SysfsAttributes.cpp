/*
 * Implements the sysfs text parsers on string views, so no parse step copies until a value is
 * accepted. strip_newline and scan_uevent apply the size and NUL limits before anything else.
 * parse_digits does all number parsing for the hex, decimal and device-number attributes and the
 * HID_ID fields. Each public function checks its output pointers, parses into locals and writes
 * its outputs only after every check has passed, which is how outputs stay untouched on failure.
 */
#include "SysfsAttributes.h"

#include <utility>

namespace {

// Eight hex digits cover 32 bits. Ten decimal digits reach at most 9999999999, so the 64-bit
// accumulator in parse_digits cannot overflow before the maxValue check.
constexpr std::size_t MAX_HEX_DIGITS = 8;
constexpr std::size_t MAX_DECIMAL_DIGITS = 10;
// 4095 and 1048575 are the largest major and minor that ParseDevNumbers accepts.
constexpr std::uint32_t MAX_DEV_MAJOR = (1u << 12) - 1;
constexpr std::uint32_t MAX_DEV_MINOR = (1u << 20) - 1;
constexpr std::size_t HID_ID_FIELDS = 3;

enum class Lookup { Found, Missing, Malformed };

// The contents without their one trailing newline; false when they are too
// long or hold a NUL byte.
bool strip_newline(std::string_view contents, std::string_view& value)
{
    // The size check comes before the newline is stripped, so a file of 4096 bytes plus a newline
    // is refused.
    if (contents.size() > SYSFS_MAX_ATTRIBUTE_BYTES || contents.find('\0') != std::string_view::npos)
        return false;
    // Only one newline is removed. "7a3c\n\n" keeps its second newline, which then fails as a
    // non-digit or as an embedded line break.
    if (!contents.empty() && contents.back() == '\n')
        contents.remove_suffix(1);
    value = contents;
    return true;
}

int digit_value(char c, unsigned base)
{
    int digit = -1;
    if (c >= '0' && c <= '9')
        digit = c - '0';
    else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
    // A letter is a digit only in a base that reaches it, so 'a' gives -1 in base 10 but 10 in
    // base 16.
    return digit >= 0 && static_cast<unsigned>(digit) < base ? digit : -1;
}

// All of text as a number: 1 to maxDigits digits of base, at most maxValue.
bool parse_digits(std::string_view text, unsigned base, std::size_t maxDigits, std::uint32_t maxValue,
                  std::uint32_t& value)
{
    // An empty text is refused, so a file holding only "\n" has no number.
    if (text.empty() || text.size() > maxDigits)
        return false;
    std::uint64_t result = 0; // maxDigits keeps this below 2^64
    for (const char c : text) {
        const int digit = digit_value(c, base);
        if (digit < 0)
            return false;
        result = result * base + static_cast<unsigned>(digit);
    }
    // The range is checked once, after all digits. For example, "10000" in hex is 65536 and is
    // refused when maxValue is 0xFFFF.
    if (result > maxValue)
        return false;
    value = static_cast<std::uint32_t>(result);
    return true;
}

bool parse_number_attribute(std::string_view contents, unsigned base, std::size_t maxDigits,
                            std::uint32_t maxValue, std::uint32_t* pValue)
{
    std::string_view text;
    if (pValue == nullptr || !strip_newline(contents, text))
        return false;
    // Only leading spaces are skipped: " 1\n" gives "1", but "1 \n" fails because the trailing
    // space is not a digit.
    const std::size_t start = text.find_first_not_of(' ');
    // A value of nothing but spaces, or of nothing at all, is refused here.
    if (start == std::string_view::npos)
        return false;
    return parse_digits(text.substr(start), base, maxDigits, maxValue, *pValue);
}

// Looks key up and checks every line on the way, so garbage anywhere in the
// file makes it Malformed.
Lookup scan_uevent(std::string_view contents, std::string_view key, std::string_view& value)
{
    // These are the same size and NUL limits as strip_newline, checked before any line is looked
    // at.
    if (contents.size() > SYSFS_MAX_ATTRIBUTE_BYTES || contents.find('\0') != std::string_view::npos)
        return Lookup::Malformed;
    Lookup found = Lookup::Missing;
    while (!contents.empty()) {
        const std::size_t end = contents.find('\n');
        const std::string_view line = contents.substr(0, end);
        // A last line without a newline still counts: the rest of the contents is dropped instead
        // of moving past a newline.
        contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
        // Blank lines, including the one after a final newline, are allowed and ignored.
        if (line.empty())
            continue;
        const std::size_t equals = line.find('=');
        // A line starting with '=' has an empty key and counts as malformed, just like a line with
        // no '='.
        if (equals == 0 || equals == std::string_view::npos)
            return Lookup::Malformed;
        // The value limit applies to every line, not only the one for key.
        if (line.size() - equals - 1 > UEVENT_MAX_VALUE_BYTES)
            return Lookup::Malformed;
        // Keys are compared whole, so "HID_ID" does not match "HID_IDX". Scanning goes on to
        // validate the remaining lines and catch duplicates.
        if (line.substr(0, equals) != key)
            continue;
        if (found == Lookup::Found)
            return Lookup::Malformed;
        found = Lookup::Found;
        // value views the caller's contents and is only meaningful when Found is returned.
        value = line.substr(equals + 1);
    }
    return found;
}

// For example, "0003:00007A3C:00000011" gives {3, 0x7A3C, 0x11}.
bool parse_hid_id(std::string_view text, std::uint16_t (&fields)[HID_ID_FIELDS])
{
    for (std::size_t i = 0; i < HID_ID_FIELDS; ++i) {
        const std::size_t colon = text.find(':');
        const bool bLast = i + 1 == HID_ID_FIELDS;
        // The first two fields need a colon after them and the last must have none. "0003:7A3C"
        // fails at field 1, and "1:2:3:4" fails at field 2.
        if (bLast != (colon == std::string_view::npos))
            return false;
        std::uint32_t value = 0;
        // On the last field colon is npos, so substr takes the rest. "00017A3C" has only eight
        // digits but fails the 0xFFFF limit.
        if (!parse_digits(text.substr(0, colon), 16, MAX_HEX_DIGITS, 0xFFFF, value))
            return false;
        fields[i] = static_cast<std::uint16_t>(value);
        if (!bLast)
            text.remove_prefix(colon + 1);
    }
    return true;
}

} // namespace

bool FindUeventValue(std::string_view contents, std::string_view key, std::string* pValue)
{
    std::string_view value;
    // An empty key is refused, since it could never match a line whose key is non-empty.
    if (pValue == nullptr || key.empty() || scan_uevent(contents, key, value) != Lookup::Found)
        return false;
    pValue->assign(value);
    return true;
}

bool ParseHidUevent(std::string_view contents, hid_uevent_t* pUevent)
{
    if (pUevent == nullptr)
        return false;
    std::string_view id;
    // The fields are parsed into locals, so pUevent stays untouched when HID_ID is bad.
    std::uint16_t fields[HID_ID_FIELDS] = {};
    if (scan_uevent(contents, "HID_ID", id) != Lookup::Found || !parse_hid_id(id, fields))
        return false;

    hid_uevent_t parsed;
    parsed.bus = fields[0];
    parsed.vendorId = fields[1];
    parsed.productId = fields[2];
    // Each optional key rescans the whole file. The file-wide checks already passed for HID_ID, so
    // Malformed here can only mean the key occurs twice.
    const struct { const char* key; std::string* pField; } optional[] = {
        {"DRIVER", &parsed.driver}, {"HID_NAME", &parsed.name},
        {"HID_PHYS", &parsed.phys}, {"HID_UNIQ", &parsed.uniq}};
    for (const auto& entry : optional) {
        std::string_view value;
        const Lookup lookup = scan_uevent(contents, entry.key, value);
        if (lookup == Lookup::Malformed)
            return false;
        if (lookup == Lookup::Found)
            entry.pField->assign(value);
    }
    *pUevent = std::move(parsed);
    return true;
}

bool ParseHexAttribute(std::string_view contents, std::uint32_t maxValue, std::uint32_t* pValue)
{
    return parse_number_attribute(contents, 16, MAX_HEX_DIGITS, maxValue, pValue);
}

bool ParseDecimalAttribute(std::string_view contents, std::uint32_t maxValue, std::uint32_t* pValue)
{
    return parse_number_attribute(contents, 10, MAX_DECIMAL_DIGITS, maxValue, pValue);
}

bool ParseDevNumbers(std::string_view contents, std::uint32_t* pMajor, std::uint32_t* pMinor)
{
    std::string_view text;
    if (pMajor == nullptr || pMinor == nullptr || !strip_newline(contents, text))
        return false;
    // Only the first colon splits the text: "243:0:1" leaves "0:1" as the minor, which fails as a
    // non-digit.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    // Unlike the number attributes, no leading spaces are skipped here.
    if (!parse_digits(text.substr(0, colon), 10, MAX_DECIMAL_DIGITS, MAX_DEV_MAJOR, major)
        || !parse_digits(text.substr(colon + 1), 10, MAX_DECIMAL_DIGITS, MAX_DEV_MINOR, minor))
        return false;
    *pMajor = major;
    *pMinor = minor;
    return true;
}

bool ParseStringAttribute(std::string_view contents, std::string* pValue)
{
    std::string_view text;
    // An embedded newline is refused: "a\nb\n" still holds "a\nb" after stripping. An empty string
    // is accepted.
    if (pValue == nullptr || !strip_newline(contents, text) || text.find('\n') != std::string_view::npos)
        return false;
    pValue->assign(text);
    return true;
}
