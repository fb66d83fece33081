// The report-descriptor parser on any bytes: no read beyond them (the
// input buffer is exactly Size bytes, under AddressSanitizer), a cleared
// result on every fault, the same answer twice.

#include "FuzzCheck.h"

#include "HidReportDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

bool IsCleared(const hid_descriptor_caps_t &Caps)
{
    return Caps.inputReportByteLength == 0 && Caps.outputReportByteLength == 0
           && Caps.featureReportByteLength == 0 && Caps.usagePage == 0 && Caps.usage == 0
           && !Caps.bNumberedReports;
}

bool IsSame(const hid_descriptor_caps_t &A, const hid_descriptor_caps_t &B)
{
    return A.inputReportByteLength == B.inputReportByteLength
           && A.outputReportByteLength == B.outputReportByteLength
           && A.featureReportByteLength == B.featureReportByteLength && A.usagePage == B.usagePage
           && A.usage == B.usage && A.bNumberedReports == B.bNumberedReports;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t Size)
{
    hid_descriptor_caps_t Caps;
    // Stale values that a fault must clear.
    Caps.inputReportByteLength = 65;
    Caps.usagePage = 0xFF00;
    Caps.bNumberedReports = true;
    const HidDescriptorResult Result = ParseHidReportDescriptor(pData, Size, &Caps);

    const char *pText = HidDescriptorResultText(Result);
    FUZZ_CHECK(pText != nullptr && std::strlen(pText) > 0);
    if (Size == 0)
        FUZZ_CHECK(Result == HidDescriptorResult::Empty);
    if (Result != HidDescriptorResult::Ok)
        FUZZ_CHECK(IsCleared(Caps));
    else
        FUZZ_CHECK(Size <= HID_MAX_DESCRIPTOR_BYTES);

    hid_descriptor_caps_t Again;
    FUZZ_CHECK(ParseHidReportDescriptor(pData, Size, &Again) == Result);
    FUZZ_CHECK(IsSame(Caps, Again));
    return 0;
}
