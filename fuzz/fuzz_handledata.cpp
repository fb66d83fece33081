// CAppDataHandler::HandleData on a run of input reports, with no pipe: each
// report must be sorted as its command byte says, every signal must carry
// only bytes of that report, and the replies must come out of the reply
// buffer in order, as many as it holds.
//
// Input: a run of (length byte L, then L + 1 report bytes; the last report
// may be cut short by the end of the input). fuzz_handledata.flags keeps
// inputs to 1100 bytes: room for more replies than the buffer holds.

#include "FuzzCheck.h"

#include "CAppDataHandler.h"
#include "CAppReplyReport.h"
#include "CUsbHidReport.h"
#include "ev_event_t.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t HeaderBytes = CAppReplyReport::HeaderLengthBytes;
constexpr std::size_t EventBytes = sizeof(ev_event_t);
constexpr std::size_t CommandPosition = 1;
constexpr std::size_t LengthPosition = 3;

// What the handler's signals carried for one report.
struct Emitted
{
    std::vector<ev_event_t> events;
    std::vector<Bytes> debugReports;
    std::vector<bool> dataAvailable;
    bool bForeignSender = false;
};

Bytes BytesOf(const CUsbHidReport &Report)
{
    return Bytes(Report.GetData(), Report.GetData() + Report.GetLength());
}

void CheckEvents(const Bytes &Report, const Emitted &Out)
{
    const std::size_t PayloadBytes = Report.size() - HeaderBytes;
    const std::size_t Count = std::min<std::size_t>(Report[LengthPosition], PayloadBytes) / EventBytes;
    FUZZ_CHECK(Out.events.size() == Count);
    for (std::size_t k = 0; k < Count; ++k) {
        const std::size_t At = HeaderBytes + k * EventBytes;
        FUZZ_CHECK(Out.events[k].type == Report[At]);
        FUZZ_CHECK(Out.events[k].data == (Report[At + 1] | Report[At + 2] << 8));
    }
    FUZZ_CHECK(Out.debugReports.empty() && Out.dataAvailable.empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *pData, std::size_t Size)
{
    CAppDataHandler Handler;
    Emitted Out;
    QObject::connect(&Handler, &CAppDataHandler::sig_AsyncEvent,
                     [&](CAppDataHandler *pSender, ev_event_t Event) {
                         Out.bForeignSender |= pSender != &Handler;
                         Out.events.push_back(Event);
                     });
    QObject::connect(&Handler, &CAppDataHandler::sig_AsyncDebug,
                     [&](CAppDataHandler *pSender, CAppReplyReport Report) {
                         Out.bForeignSender |= pSender != &Handler;
                         Out.debugReports.push_back(BytesOf(Report));
                     });
    QObject::connect(&Handler, &CAppDataHandler::sig_DataAvailable,
                     [&](CAppDataHandler *pSender, bool bStored) {
                         Out.bForeignSender |= pSender != &Handler;
                         Out.dataAvailable.push_back(bStored);
                     });

    FUZZ_CHECK(!Handler.HandleData(nullptr));
    FUZZ_CHECK(Out.dataAvailable.empty() && Out.events.empty() && Out.debugReports.empty());

    // The replies the buffer must hold, oldest first; new ones are dropped
    // when it is full.
    std::deque<Bytes> Stored;
    std::size_t Position = 0;
    while (Position < Size) {
        const std::size_t Wanted = std::size_t(pData[Position++]) + 1;
        const std::size_t Length = std::min(Wanted, Size - Position);
        if (Length == 0)
            break;
        const Bytes Report(pData + Position, pData + Position + Length);
        Position += Length;

        CUsbHidReport Input(static_cast<quint8>(Length - 1));
        std::memcpy(Input.GetData(), Report.data(), Length);
        Out.events.clear();
        Out.debugReports.clear();
        Out.dataAvailable.clear();
        const bool bResult = Handler.HandleData(&Input);
        FUZZ_CHECK(!Out.bForeignSender);
        // The handler copies the report; it never writes to it.
        FUZZ_CHECK(std::memcmp(Input.GetData(), Report.data(), Length) == 0);

        if (Length < HeaderBytes) {
            FUZZ_CHECK(!bResult);
            FUZZ_CHECK(Out.events.empty() && Out.debugReports.empty() && Out.dataAvailable.empty());
            continue;
        }
        switch (Report[CommandPosition]) {
        case CMD_ASYNC_EVENT:
            FUZZ_CHECK(bResult);
            CheckEvents(Report, Out);
            break;
        case CMD_ASYNC_DEBUG:
            FUZZ_CHECK(bResult);
            FUZZ_CHECK(Out.debugReports.size() == 1 && Out.debugReports[0] == Report);
            FUZZ_CHECK(Out.events.empty() && Out.dataAvailable.empty());
            break;
        default: {
            const bool bRoom = Stored.size() < CAppDataHandler::ReplyBufferCapacity;
            if (bRoom)
                Stored.push_back(Report);
            FUZZ_CHECK(bResult == bRoom);
            FUZZ_CHECK(Out.dataAvailable.size() == 1 && Out.dataAvailable[0] == bRoom);
            FUZZ_CHECK(Out.events.empty() && Out.debugReports.empty());
            break;
        }
        }
    }

    for (const Bytes &Expected : Stored) {
        CAppReplyReport Reply;
        FUZZ_CHECK(Handler.Receive(Reply, 0));
        FUZZ_CHECK(BytesOf(Reply) == Expected);
    }
    CAppReplyReport Reply;
    FUZZ_CHECK(!Handler.Receive(Reply, 0));
    return 0;
}
