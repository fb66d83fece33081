/*
 * Builds every meter request the same way: PrepareRequest checks presence, sizes the report and
 * sets the command; payload setters fill the bytes; Exchange or Transact sends the request and
 * waits. Replies arrive separately, through HandleData on the pipe's read thread, and pass to the
 * waiting request through m_ReplyBuffer. Transact empties that buffer before each write, so only a
 * reply received after the clear can answer the request. Requests that judge the reply themselves
 * (system info, list read) call Transact directly; the rest use Exchange's command-and-status
 * check.
 */
#include "CAppDataHandler.h"

#include "AppMetaTypes.h"
#include "AppProtocol.h"
#include "CUsbHidPipe.h"
#include "UsbHidResult.h"

namespace {
// Payload bytes that a request writes.
constexpr int NoPayloadBytes = 0;
constexpr int U8PayloadBytes = 1;
constexpr int U16PayloadBytes = 2;
// Three bytes: the 16-bit value, then the 8-bit value.
constexpr int Command180PayloadBytes = 3;
// Five bytes: the 4-byte guard, then the 1-byte argument.
constexpr int LamptestPayloadBytes = 5;
// A set request writes both value bytes, also for an 8-bit setting.
constexpr int SetPayloadBytes = 2;
constexpr quint8 SystemInfoLengthBytes = CSystemInfo::DataLengthBytes;
// Goes into report byte 2 for the service commands.
constexpr quint8 NoSubCommand = 0;
// A get reply's value is always taken from payload bytes 0-1.
constexpr quint8 GetValueLengthBytes = 2;
}

CAppDataHandler::CAppDataHandler() = default;

CAppDataHandler::~CAppDataHandler() = default;

void CAppDataHandler::Init(QObject *pReceiver, const char *pDataSlot, const char *pEventSlot,
                           const char *pDebugSlot, bool bDropWhenFull)
{
    m_ReplyBuffer.SetDropWhenFull(bDropWhenFull);
    // Dropping every earlier connection keeps a repeated Init from delivering each signal twice or
    // to a former receiver.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
    QObject::connect(this, SIGNAL(sig_DataAvailable(CAppDataHandler*,bool)), pReceiver, pDataSlot,
                     Qt::AutoConnection);
    QObject::connect(this, SIGNAL(sig_AsyncEvent(CAppDataHandler*,ev_event_t)), pReceiver,
                     pEventSlot, Qt::AutoConnection);
    QObject::connect(this, SIGNAL(sig_AsyncDebug(CAppDataHandler*,CAppReplyReport)), pReceiver,
                     pDebugSlot, Qt::AutoConnection);
    RegisterAppMetaTypes();
}

bool CAppDataHandler::Send(CUsbHidReport &Report, quint32 TimeoutMs)
{
    CUsbHidPipe *pPipe = GetPipe();
    return pPipe && pPipe->WriteReport(&Report, TimeoutMs) == USBHID_OK;
}

bool CAppDataHandler::Receive(CAppReplyReport &Reply, quint32 TimeoutMs)
{
    return m_ReplyBuffer.Get(Reply, TimeoutMs);
}

bool CAppDataHandler::WaitForReply(CAppReplyReport &Reply, quint32 TimeoutMs)
{
    return Receive(Reply, TimeoutMs);
}

bool CAppDataHandler::Transact(CAppSendReport &Request, CAppReplyReport &Reply, quint32 TimeoutMs)
{
    // Without the clear, a late reply to an earlier, timed-out request could be taken as this
    // request's answer.
    m_ReplyBuffer.Clear();
    // The write always gets WriteTimeoutMs; TimeoutMs bounds only the reply wait.
    if (!Send(Request, WriteTimeoutMs))
        return false;
    return Receive(Reply, TimeoutMs);
}

void CAppDataHandler::SetInitialized()
{
    m_bInitialized = true;
}

bool CAppDataHandler::HandleData(CUsbHidReport *pReport)
{
    // Without a whole header there is no command to sort by; stored as a
    // reply it would be taken in place of the real one.
    if (!pReport || pReport->GetLength() < CAppReplyReport::HeaderLengthBytes)
        return false;

    CAppReplyReport Report;
    Report = *pReport;

    switch (Report.GetCommand()) {
    case CMD_ASYNC_EVENT: {
        const quint8 Count = GetEventCount(Report);
        for (quint8 k = 0; k < Count; ++k)
            emit sig_AsyncEvent(this, GetEvent(Report, k));
        return true;
    }
    case CMD_ASYNC_DEBUG:
        emit sig_AsyncDebug(this, Report);
        return true;
    default: {
        // sig_DataAvailable is emitted even when the buffer refused the reply, with false, so the
        // receiver learns of the drop.
        const bool bStored = m_ReplyBuffer.Put(Report);
        emit sig_DataAvailable(this, bStored);
        return bStored;
    }
    }
}

bool CAppDataHandler::PrepareRequest(CAppSendReport &Request, quint8 Command, int PayloadBytes)
{
    CUsbHidPipe *pPipe = GetPipe();
    if (!pPipe || pPipe->CheckConnected() != USBHID_OK)
        return false;
    pPipe->GetOutputReportLength(&Request);
    // With the 4-byte header, a 64-byte output report carries up to 60 payload bytes; the lamp
    // test needs 4 + 5 = 9.
    if (Request.GetLength() < CAppReplyReport::HeaderLengthBytes + PayloadBytes)
        return false;
    Request.SetCommand(Command);
    return true;
}

bool CAppDataHandler::IsAccepted(const CAppSendReport &Request, const CAppReplyReport &Reply)
{
    // Matching the command keeps a stray reply to a different request from being accepted.
    return Reply.GetCommand() == Request.GetCommand() && Reply.GetStatus() == STATUS_OK;
}

bool CAppDataHandler::Exchange(CAppSendReport &Request, CAppReplyReport &Reply)
{
    return Transact(Request, Reply, ReplyTimeoutMs) && IsAccepted(Request, Reply);
}

bool CAppDataHandler::ReadSystemInfo()
{
    CAppSendReport Request;
    CAppReplyReport Reply;
    if (!PrepareRequest(Request, CMD_SYSINFO, NoPayloadBytes))
        return false;
    Request.SetAppLength(NoPayloadBytes);
    // Transact is used instead of Exchange because TakeSystemInfo applies the accept rule itself,
    // adding the length checks. m_SystemInfo is written only when these checks pass.
    return Transact(Request, Reply, ReplyTimeoutMs) && TakeSystemInfo(Request, Reply, m_SystemInfo);
}

bool CAppDataHandler::TakeSystemInfo(const CAppSendReport &Request, const CAppReplyReport &Reply,
                                     CSystemInfo &SystemInfo)
{
    // The GetMaxAppLength check makes sure all 16 bytes lie inside the report, not just that the
    // length field says 16.
    if (!IsAccepted(Request, Reply) || Reply.GetAppLength() != SystemInfoLengthBytes
        || Reply.GetMaxAppLength() < SystemInfoLengthBytes)
        return false;
    Reply.GetBytes(0, SystemInfo.m_Data, SystemInfoLengthBytes);
    return true;
}

bool CAppDataHandler::ReadParameterList(CAppParameterList &ParameterList)
{
    ParameterList.clear();
    CAppSendReport Request;
    if (!PrepareRequest(Request, CMD_PARAM_INFO, NoPayloadBytes))
        return false;
    Request.SetAppLength(NoPayloadBytes);

    for (int Index = 0; Index < MaxSettingCount; ++Index) {
        Request.SetIndex(quint8(Index));
        CAppReplyReport Reply;
        bool bAnswered = false;
        // Only a failed write or a missing reply is retried, up to 4 exchanges in total; a reply
        // that arrives but is rejected ends the read at once.
        for (int Attempt = 0; !bAnswered && Attempt <= ListReadRetries; ++Attempt)
            bAnswered = Transact(Request, Reply, ReplyTimeoutMs);
        if (!bAnswered || !IsAccepted(Request, Reply))
            return false;
        // An empty record ends the list, and success then depends on every record read so far
        // being valid.
        if (Reply.GetAppLength() == 0)
            return ParameterList.IsValid();
        ParameterList.append(CAppParameter(Reply));
    }
    // A meter that never ends its list: what was read is kept, but the
    // list is not known to be whole.
    return false;
}

bool CAppDataHandler::GetParameter(CAppParameterList &ParameterList, int Index, quint16 &Value)
{
    CAppSendReport Request;
    CAppReplyReport Reply;
    if (!PrepareRequest(Request, CMD_PARAM_GET, NoPayloadBytes))
        return false;
    Request.SetIndex(quint8(Index));
    Request.SetAppLength(NoPayloadBytes);
    if (!Exchange(Request, Reply))
        return false;
    // If StoreValue refuses the reply's own payload length, the reply is retried as if it carried
    // two bytes, so payload bytes 0-1 are always the value.
    if (ParameterList.StoreValue(Reply, Index, Value))
        return true;
    Reply.SetAppLength(GetValueLengthBytes);
    return ParameterList.StoreValue(Reply, Index, Value);
}

bool CAppDataHandler::SetParameter(CAppParameterList &ParameterList, int Index, int Value)
{
    CAppSendReport Request;
    CAppReplyReport Reply;
    if (!PrepareRequest(Request, CMD_PARAM_SET, SetPayloadBytes))
        return false;
    // If the list refuses the index, nothing has been sent.
    if (!ParameterList.PrepareSetRequest(Request, Index, Value))
        return false;
    return Exchange(Request, Reply);
}

bool CAppDataHandler::Lamptest(quint8 Argument)
{
    CAppSendReport Request;
    CAppReplyReport Reply;
    if (!PrepareRequest(Request, CMD_LAMPTEST, LamptestPayloadBytes))
        return false;
    // The guard fills payload bytes 0-3. Argument follows at the returned position 4, and the end
    // position, 5, becomes the payload length.
    const quint8 Position = Request.SetU32(0, LAMPTEST_GUARD);
    Request.SetAppLength(Request.SetU8(Position, Argument));
    return Exchange(Request, Reply);
}

bool CAppDataHandler::SendCommandU8(quint8 Command, quint8 Value, quint8 Byte2)
{
    CAppSendReport Request;
    CAppReplyReport Reply;
    if (!PrepareRequest(Request, Command, U8PayloadBytes))
        return false;
    Request.SetIndex(Byte2);
    // Payload length 1.
    Request.SetAppLength(Request.SetU8(0, Value));
    return Exchange(Request, Reply);
}

bool CAppDataHandler::SendCommandU16(quint8 Command, quint16 Value, quint8 Byte2)
{
    CAppSendReport Request;
    CAppReplyReport Reply;
    if (!PrepareRequest(Request, Command, U16PayloadBytes))
        return false;
    Request.SetIndex(Byte2);
    // Payload length 2.
    Request.SetAppLength(Request.SetU16(0, Value));
    return Exchange(Request, Reply);
}

bool CAppDataHandler::SendCommand48(quint8 Value)
{
    return SendCommandU8(CMD_48, Value, NoSubCommand);
}

bool CAppDataHandler::SendCommand176(quint8 Value)
{
    return SendCommandU8(CMD_176, Value, NoSubCommand);
}

bool CAppDataHandler::SendCommand177(quint8 Value)
{
    return SendCommandU8(CMD_177, Value, NoSubCommand);
}

bool CAppDataHandler::SendCommand178(quint8 Value)
{
    return SendCommandU8(CMD_178, Value, NoSubCommand);
}

bool CAppDataHandler::SendCommand179(quint8 Value)
{
    return SendCommandU8(CMD_179, Value, NoSubCommand);
}

bool CAppDataHandler::SendCommand180(quint16 Value16, quint8 Value8)
{
    CAppSendReport Request;
    CAppReplyReport Reply;
    if (!PrepareRequest(Request, CMD_180, Command180PayloadBytes))
        return false;
    const quint8 Position = Request.SetU16(0, Value16);
    // The 16-bit value fills bytes 0-1 and the 8-bit value byte 2, giving payload length 3.
    Request.SetAppLength(Request.SetU8(Position, Value8));
    return Exchange(Request, Reply);
}

bool CAppDataHandler::SendCommand181(quint16 Value)
{
    return SendCommandU16(CMD_181, Value, NoSubCommand);
}

bool CAppDataHandler::SendCommand183(quint16 Value)
{
    return SendCommandU16(CMD_183, Value, NoSubCommand);
}

bool CAppDataHandler::SendCommand184(quint8 Value)
{
    return SendCommandU8(CMD_184, Value, NoSubCommand);
}

bool CAppDataHandler::SendCommand185(quint16 Value)
{
    return SendCommandU16(CMD_185, Value, NoSubCommand);
}

bool CAppDataHandler::Echo(const quint8 *pData, quint8 Count, CAppReplyReport &Reply)
{
    CAppSendReport Request;
    if (!PrepareRequest(Request, CMD_ECHO, Count))
        return false;
    Request.SetAppLength(Request.SetBytes(0, pData, Count));
    // Only the echoed length is checked, so a reply of the right length but different bytes still
    // counts as success.
    return Exchange(Request, Reply) && Reply.GetAppLength() == Count;
}

bool CAppDataHandler::SendRaw(const quint8 *pData, int Count, quint32 TimeoutMs)
{
    CUsbHidPipe *pPipe = GetPipe();
    // A negative Count is refused before it could wrap in the quint8 conversion below.
    if (!pPipe || Count < 0)
        return false;
    CAppSendReport Request;
    pPipe->GetOutputReportLength(&Request);
    if (Request.GetLength() < CAppReplyReport::HeaderLengthBytes + Count)
        return false;
    // No PrepareRequest or SetAppLength here: there is no presence test, and the command and
    // payload length stay as the sized report left them.
    Request.SetBytes(0, pData, quint8(Count));
    return Send(Request, TimeoutMs);
}
