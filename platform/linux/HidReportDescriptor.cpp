/*
 * Walks the descriptor item by item. It tracks the global state with a Push stack, the collection
 * depth, and the first Usage since the last main item. For each report kind and report id it sums
 * the bits that main items add. read_item decodes one item, and the handle_ functions update the
 * state. At the end, ParseHidReportDescriptor checks that the collections are closed and turns
 * each kind's largest per-id bit sum into a byte length that includes the id byte. The results are
 * built in a local struct and copied to the caller only on success.
 */
#include "HidReportDescriptor.h"

#include <array>

namespace {

constexpr std::uint8_t LONG_ITEM_PREFIX = 0xFE;
constexpr std::size_t LONG_ITEM_HEADER_BYTES = 3; // prefix, data size, tag

enum ItemType : std::uint8_t { TYPE_MAIN = 0, TYPE_GLOBAL = 1, TYPE_LOCAL = 2 };

constexpr std::uint8_t TAG_INPUT = 0x8;
constexpr std::uint8_t TAG_OUTPUT = 0x9;
constexpr std::uint8_t TAG_COLLECTION = 0xA;
constexpr std::uint8_t TAG_FEATURE = 0xB;
constexpr std::uint8_t TAG_END_COLLECTION = 0xC;

constexpr std::uint8_t TAG_USAGE_PAGE = 0x0;
constexpr std::uint8_t TAG_REPORT_SIZE = 0x7;
constexpr std::uint8_t TAG_REPORT_ID = 0x8;
constexpr std::uint8_t TAG_REPORT_COUNT = 0x9;
constexpr std::uint8_t TAG_PUSH = 0xA;
constexpr std::uint8_t TAG_POP = 0xB;

constexpr std::uint8_t TAG_USAGE = 0x0;

constexpr std::uint32_t MAX_REPORT_ID = 255;
// bits is indexed by reportId directly; reportId stays 0 until a Report ID item sets it, so
// reports without ids land in slot 0.
constexpr std::size_t REPORT_ID_SLOTS = MAX_REPORT_ID + 1; // slot 0: no report id
constexpr std::uint64_t MAX_REPORT_BYTES = 0xFFFF;          // with the id byte
// (65535 - 1) * 8 = 524272 bits, leaving one of the 65535 bytes for the id.
constexpr std::uint64_t MAX_REPORT_DATA_BITS = (MAX_REPORT_BYTES - 1) * 8;

enum Kind { KIND_INPUT, KIND_OUTPUT, KIND_FEATURE, KIND_COUNT };

struct GlobalState
{
    std::uint32_t usagePage = 0;
    std::uint32_t reportSize = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;
};

struct Item
{
    std::uint8_t type = 0;
    std::uint8_t tag = 0;
    std::uint8_t dataBytes = 0;
    std::uint32_t value = 0;
    bool bLong = false;
};

struct ParseState
{
    GlobalState global;
    // pushDepth counts the used slots of pushed; Push and Pop keep it between 0 and
    // HID_MAX_PUSH_DEPTH.
    std::array<GlobalState, HID_MAX_PUSH_DEPTH> pushed{};
    std::size_t pushDepth = 0;
    std::size_t collectionDepth = 0;
    bool bTopLevelSeen = false;
    bool bUsageSet = false;
    std::uint32_t usage = 0; // first Usage since the last main item, page in the high half
    // bits[kind][reportId] holds the running bit total. One item adds at most 256 * 12288 =
    // 3145728 bits, and the parse stops as soon as a total passes the limit, so 64 bits never
    // overflow.
    std::array<std::array<std::uint64_t, REPORT_ID_SLOTS>, KIND_COUNT> bits{};
};

// Reads the item at pos into item and moves pos past it; false when its
// data would run past the end.
bool read_item(const std::uint8_t* pData, std::size_t length, std::size_t& pos, Item& item)
{
    const std::uint8_t prefix = pData[pos];
    if (prefix == LONG_ITEM_PREFIX) {
        // The loop calls read_item only while pos < length, so length - pos cannot wrap here or
        // below.
        if (length - pos < LONG_ITEM_HEADER_BYTES)
            return false;
        // The byte after the prefix gives the long item's data size; the tag byte and the data are
        // skipped unread.
        const std::size_t dataBytes = pData[pos + 1];
        if (length - pos - LONG_ITEM_HEADER_BYTES < dataBytes)
            return false;
        item = Item{};
        item.bLong = true;
        pos += LONG_ITEM_HEADER_BYTES + dataBytes;
        return true;
    }
    static constexpr std::uint8_t SIZE_CODE_BYTES[4] = {0, 1, 2, 4};
    // For example, prefix 0x95 gives size code 1 (one data byte), type (0x95 >> 2) & 3 = 1
    // (global), and tag 9 (Report Count).
    item.dataBytes = SIZE_CODE_BYTES[prefix & 0x3];
    item.type = static_cast<std::uint8_t>((prefix >> 2) & 0x3);
    item.tag = static_cast<std::uint8_t>(prefix >> 4);
    item.bLong = false;
    if (length - pos - 1 < item.dataBytes)
        return false;
    item.value = 0;
    for (std::uint8_t i = 0; i < item.dataBytes; ++i)
        item.value |= static_cast<std::uint32_t>(pData[pos + 1 + i]) << (8 * i);
    pos += 1 + item.dataBytes;
    return true;
}

HidDescriptorResult add_report_bits(ParseState& state, Kind kind)
{
    std::uint64_t& bits = state.bits[kind][state.global.reportId];
    // Example: Report Size 8 and Report Count 3 on an Input item under report id 2 add 24 bits to
    // bits[KIND_INPUT][2].
    bits += static_cast<std::uint64_t>(state.global.reportSize) * state.global.reportCount;
    return bits > MAX_REPORT_DATA_BITS ? HidDescriptorResult::ReportTooLong : HidDescriptorResult::Ok;
}

HidDescriptorResult handle_main(ParseState& state, const Item& item, hid_descriptor_caps_t& caps)
{
    HidDescriptorResult result = HidDescriptorResult::Ok;
    switch (item.tag) {
    case TAG_INPUT:
        result = add_report_bits(state, KIND_INPUT);
        break;
    case TAG_OUTPUT:
        result = add_report_bits(state, KIND_OUTPUT);
        break;
    case TAG_FEATURE:
        result = add_report_bits(state, KIND_FEATURE);
        break;
    case TAG_COLLECTION:
        // A Collection at depth 64 fails before the depth is raised, so at most 64 collections are
        // ever open.
        if (state.collectionDepth == HID_MAX_COLLECTION_DEPTH) {
            result = HidDescriptorResult::CollectionTooDeep;
            break;
        }
        // Only the first collection opened at depth 0 sets the caps' usage; later top-level
        // collections leave it alone.
        if (state.collectionDepth == 0 && !state.bTopLevelSeen) {
            // Without a Usage item the collection's usage is 0 on the current page.
            const std::uint32_t usage = state.bUsageSet ? state.usage : (state.global.usagePage & 0xFFFF) << 16;
            caps.usagePage = static_cast<std::uint16_t>(usage >> 16);
            caps.usage = static_cast<std::uint16_t>(usage & 0xFFFF);
            state.bTopLevelSeen = true;
        }
        ++state.collectionDepth;
        break;
    case TAG_END_COLLECTION:
        if (state.collectionDepth == 0)
            result = HidDescriptorResult::EndWithoutCollection;
        else
            --state.collectionDepth;
        break;
    default:
        break; // reserved main tags carry no report data
    }
    // This reset follows every main item, including Collection, End Collection and reserved tags.
    state.bUsageSet = false; // local items last until the next main item
    return result;
}

HidDescriptorResult handle_global(ParseState& state, const Item& item)
{
    switch (item.tag) {
    case TAG_USAGE_PAGE:
        state.global.usagePage = item.value;
        break;
    case TAG_REPORT_SIZE:
        // Zero is accepted for Report Size and Report Count; such an item then adds no bits.
        if (item.value > HID_MAX_REPORT_SIZE_BITS)
            return HidDescriptorResult::ReportSizeTooLarge;
        state.global.reportSize = item.value;
        break;
    case TAG_REPORT_COUNT:
        if (item.value > HID_MAX_REPORT_COUNT)
            return HidDescriptorResult::ReportCountTooLarge;
        state.global.reportCount = item.value;
        break;
    case TAG_REPORT_ID:
        if (item.value == 0 || item.value > MAX_REPORT_ID)
            return HidDescriptorResult::BadReportId;
        state.global.reportId = item.value;
        break;
    case TAG_PUSH:
        if (state.pushDepth == HID_MAX_PUSH_DEPTH)
            return HidDescriptorResult::PushTooDeep;
        // The whole global state is saved, report id included, so a Pop also restores the id in
        // force at the Push.
        state.pushed[state.pushDepth++] = state.global;
        break;
    case TAG_POP:
        if (state.pushDepth == 0)
            return HidDescriptorResult::PopWithoutPush;
        state.global = state.pushed[--state.pushDepth];
        break;
    default:
        break; // logical and physical ranges, units: not needed for lengths
    }
    return HidDescriptorResult::Ok;
}

void handle_local(ParseState& state, const Item& item)
{
    // Only the first Usage counts. Other local tags, such as usage ranges and string indexes,
    // change nothing.
    if (item.tag != TAG_USAGE || state.bUsageSet)
        return;
    // A four-byte Usage carries its own page in the high half.
    state.usage = item.dataBytes == 4 ? item.value : ((state.global.usagePage & 0xFFFF) << 16) | (item.value & 0xFFFF);
    state.bUsageSet = true;
}

std::uint16_t longest_report_bytes(const std::array<std::uint64_t, REPORT_ID_SLOTS>& bits)
{
    std::uint64_t longest = 0;
    for (const std::uint64_t b : bits)
        if (b > 0 && (b + 7) / 8 + 1 > longest)
            longest = (b + 7) / 8 + 1;
    // The cast cannot truncate: the largest accepted total, 524272 bits, gives 65534 + 1 = 65535
    // bytes.
    return static_cast<std::uint16_t>(longest);
}

} // namespace

HidDescriptorResult ParseHidReportDescriptor(const std::uint8_t* pData, std::size_t length,
                                             hid_descriptor_caps_t* pCaps)
{
    if (pCaps == nullptr || (pData == nullptr && length != 0))
        return HidDescriptorResult::InvalidArgument;
    *pCaps = hid_descriptor_caps_t{};
    if (length == 0)
        return HidDescriptorResult::Empty;
    if (length > HID_MAX_DESCRIPTOR_BYTES)
        return HidDescriptorResult::TooLong;

    ParseState state;
    hid_descriptor_caps_t caps;
    std::size_t pos = 0;
    while (pos < length) {
        Item item;
        if (!read_item(pData, length, pos, item))
            return HidDescriptorResult::TruncatedItem;
        // A long item that fits has been skipped whole by read_item; it touches no state, not even
        // the local Usage.
        if (item.bLong)
            continue; // no long item is defined; skipped whole
        HidDescriptorResult result = HidDescriptorResult::Ok;
        if (item.type == TYPE_MAIN) {
            result = handle_main(state, item, caps);
        } else if (item.type == TYPE_GLOBAL) {
            // bNumberedReports is set before the value is checked; a bad id fails the whole parse,
            // and then the local caps are dropped.
            if (item.tag == TAG_REPORT_ID)
                caps.bNumberedReports = true;
            result = handle_global(state, item);
        } else if (item.type == TYPE_LOCAL) {
            handle_local(state, item);
        }
        if (result != HidDescriptorResult::Ok)
            return result;
    }
    // These checks follow the loop because only the complete descriptor shows whether every
    // collection was closed and whether any was opened.
    if (state.collectionDepth != 0)
        return HidDescriptorResult::UnclosedCollection;
    if (!state.bTopLevelSeen)
        return HidDescriptorResult::NoCollection;

    caps.inputReportByteLength = longest_report_bytes(state.bits[KIND_INPUT]);
    caps.outputReportByteLength = longest_report_bytes(state.bits[KIND_OUTPUT]);
    caps.featureReportByteLength = longest_report_bytes(state.bits[KIND_FEATURE]);
    *pCaps = caps;
    return HidDescriptorResult::Ok;
}

const char* HidDescriptorResultText(HidDescriptorResult result)
{
    switch (result) {
    case HidDescriptorResult::Ok: return "ok";
    case HidDescriptorResult::InvalidArgument: return "invalid argument";
    case HidDescriptorResult::Empty: return "empty descriptor";
    case HidDescriptorResult::TooLong: return "descriptor too long";
    case HidDescriptorResult::TruncatedItem: return "truncated item";
    case HidDescriptorResult::ReportSizeTooLarge: return "report size too large";
    case HidDescriptorResult::ReportCountTooLarge: return "report count too large";
    case HidDescriptorResult::BadReportId: return "bad report id";
    case HidDescriptorResult::ReportTooLong: return "report too long";
    case HidDescriptorResult::PushTooDeep: return "push nested too deep";
    case HidDescriptorResult::PopWithoutPush: return "pop without push";
    case HidDescriptorResult::CollectionTooDeep: return "collections nested too deep";
    case HidDescriptorResult::EndWithoutCollection: return "end collection without collection";
    case HidDescriptorResult::UnclosedCollection: return "unclosed collection";
    case HidDescriptorResult::NoCollection: return "no top-level collection";
    }
    // Reached only for a value outside the named enumerators.
    return "unknown result";
}
