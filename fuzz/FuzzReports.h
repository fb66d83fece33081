// Meter reports made from fuzz input, for the protocol targets.
#pragma once

#include "CAppReplyReport.h"
#include "CUsbHidReport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A report holding the first bytes of pData: all Size of them, but at
// least 1 (a zero report id) and at most a report's 256.
inline CAppReplyReport MakeFuzzReport(const std::uint8_t *pData, std::size_t Size)
{
    const std::size_t Length = std::clamp<std::size_t>(Size, CUsbHidReport::MinLengthBytes,
                                                       CUsbHidReport::MaxLengthBytes);
    CAppReplyReport Report;
    Report.SetLength(static_cast<quint16>(Length));
    if (Size > 0)
        std::memcpy(Report.GetData(), pData, std::min(Size, Length));
    return Report;
}

// The 16-bit little-endian value at report byte At.
inline std::uint16_t ReportU16(const CUsbHidReport &Report, std::size_t At)
{
    return std::uint16_t(Report.GetData()[At] | Report.GetData()[At + 1] << 8);
}
