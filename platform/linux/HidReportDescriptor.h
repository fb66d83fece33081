#ifndef HIDREPORTDESCRIPTOR_H
#define HIDREPORTDESCRIPTOR_H

// Report lengths from a HID report descriptor, counted as Windows' HID class
// driver counts them for HidP_GetCaps: for each report kind (input, output,
// feature) the longest report over all report ids, in bytes, plus one byte
// for the report id, which is counted also when the device uses no report
// ids; 0 for a kind of which the descriptor has no report. A report's bits
// are the Report Size x Report Count of every main item of its kind and id,
// padding included, rounded up to whole bytes.
//
// The descriptor is read as the HID 1.11 item format defines it: short items
// with 0, 1, 2 or 4 data bytes, long items (skipped), and the global state
// saved and restored by Push and Pop. The whole descriptor is counted as one;
// Windows would give each top-level collection its own interface and its
// own lengths, hidraw gives the device one node. A descriptor without any
// collection fails, as Windows would make no HID interface of it.
//
// Limits are the Linux HID core's where it has one, so that a descriptor the
// kernel accepted is accepted here: Report Size at most 256 bits, Report
// Count at most 12288, report ids 1 to 255, four levels of Push, a
// descriptor of at most 4096 bytes. A report longer than 65535 bytes with
// its id does not fit Windows' 16-bit lengths and fails too. No byte beyond
// the given length is read.
//
// Pure functions; any thread may call them.

#include <cstddef>
#include <cstdint>

enum class HidDescriptorResult {
    Ok,
    InvalidArgument,     // null data with a non-zero length, or null output
    Empty,               // no bytes at all
    TooLong,             // longer than HID_MAX_DESCRIPTOR_BYTES
    TruncatedItem,       // an item's data runs past the end
    ReportSizeTooLarge,  // Report Size above HID_MAX_REPORT_SIZE_BITS
    ReportCountTooLarge, // Report Count above HID_MAX_REPORT_COUNT
    BadReportId,         // Report ID 0 or above 255
    ReportTooLong,       // a report would exceed 65535 bytes with its id
    PushTooDeep,         // more than HID_MAX_PUSH_DEPTH nested Push items
    PopWithoutPush,
    CollectionTooDeep,   // more than HID_MAX_COLLECTION_DEPTH open collections
    EndWithoutCollection,
    UnclosedCollection,  // the descriptor ends inside a collection
    NoCollection,        // no top-level collection: Windows makes no interface of it
};

constexpr std::size_t HID_MAX_DESCRIPTOR_BYTES = 4096;
constexpr std::uint32_t HID_MAX_REPORT_SIZE_BITS = 256;
constexpr std::uint32_t HID_MAX_REPORT_COUNT = 12288;
constexpr std::size_t HID_MAX_PUSH_DEPTH = 4;
constexpr std::size_t HID_MAX_COLLECTION_DEPTH = 64;

// What the transport takes from a descriptor, named after the HIDP_CAPS
// fields they fill.
struct hid_descriptor_caps_t
{
    std::uint16_t inputReportByteLength = 0;
    std::uint16_t outputReportByteLength = 0;
    std::uint16_t featureReportByteLength = 0;
    std::uint16_t usagePage = 0;   // of the first top-level collection
    std::uint16_t usage = 0;       // of the first top-level collection
    bool bNumberedReports = false; // a Report ID item occurs
};

// Parses length bytes at pData into *pCaps. Returns Ok, or the first fault
// found; on a fault *pCaps is reset to all zero. pData is only read during
// the call.
HidDescriptorResult ParseHidReportDescriptor(const std::uint8_t* pData, std::size_t length,
                                             hid_descriptor_caps_t* pCaps);

// A short English name of a result ("truncated item"), for messages; never
// null, static storage.
const char* HidDescriptorResultText(HidDescriptorResult result);

#endif // HIDREPORTDESCRIPTOR_H
