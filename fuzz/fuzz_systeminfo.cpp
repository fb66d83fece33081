// The identity reply's acceptance (CAppDataHandler::TakeSystemInfo) and the
// identity record's texts: a reply is taken exactly when it answers the
// request with STATUS_OK and 16 payload bytes within the report, and then
// only those bytes go into the record.
//
// Input: byte 0 the request's command, then the reply's bytes.

#include "FuzzCheck.h"
#include "FuzzReports.h"

#include "CAppDataHandler.h"
#include "CSystemInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
constexpr std::size_t PayloadAt = CAppReplyReport::HeaderLengthBytes;
constexpr quint8 OutputPayloadBytes = 64;
constexpr quint8 Untouched = 0x5A;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t Size)
{
    if (Size < 1)
        return 0;
    CAppSendReport Request;
    Request.SetPayloadLength(OutputPayloadBytes);
    Request.SetCommand(pData[0]);
    Request.SetAppLength(0);
    const CAppReplyReport Reply = MakeFuzzReport(pData + 1, Size - 1);

    CSystemInfo Info;
    std::memset(Info.m_Data, Untouched, sizeof Info.m_Data);
    const bool bTaken = CAppDataHandler::TakeSystemInfo(Request, Reply, Info);

    const bool bAcceptable = Reply.GetCommand() == pData[0] && Reply.GetStatus() == STATUS_OK
                             && Reply.GetAppLength() == CSystemInfo::DataLengthBytes
                             && Reply.GetMaxAppLength() >= CSystemInfo::DataLengthBytes;
    FUZZ_CHECK(bTaken == bAcceptable);
    if (bTaken) {
        FUZZ_CHECK(std::memcmp(Info.m_Data, Reply.GetData() + PayloadAt, CSystemInfo::DataLengthBytes) == 0);
    } else {
        for (quint8 Byte : Info.m_Data)
            FUZZ_CHECK(Byte == Untouched);
    }

    // Whatever the bytes, the texts are made within the record.
    FUZZ_CHECK(!Info.GetSerialText().isEmpty());
    FUZZ_CHECK(!Info.GetInfoText().isEmpty());
    FUZZ_CHECK(Info.IsValid() || (Info.GetSwVersion() == 0 && Info.GetHwVersion() == 0));
    return 0;
}
