#pragma once

#include "CAppParameterList.h"
#include "CAppReplyReport.h"
#include "CAppSendReport.h"
#include "CSafeRingbuffer.h"
#include "CSystemInfo.h"
#include "CUsbHidPipeDataHandler.h"
#include "ev_event_t.h"

#include <QObject>
#include <QtGlobal>

// The meter protocol's end of a HID pipe.
//
// Input: HandleData, called on the pipe's read thread, sorts every input
// report. An event report becomes one sig_AsyncEvent per whole event, a
// diagnostic report one sig_AsyncDebug carrying the whole report, and any
// other report is a reply: stored in the reply buffer, then announced by
// sig_DataAvailable with whether it was stored. The signals are emitted on
// the read thread with no lock held; a receiver on another thread gets
// them as queued calls.
//
// Output: the request/reply exchange (Transact) and the meter requests built
// on it. They run on the thread that owns the handler (the GUI thread), one
// at a time, and block it: up to WriteTimeoutMs for the write and
// ReplyTimeoutMs for the reply, per exchange. Every request returns true
// for success and false otherwise; none of them throws or shows anything.
//
// The owner stops the pipe's reading before it destroys the handler: the
// destructor does not stop it, and HandleData must not run on a destroyed
// handler.
class CAppDataHandler : public QObject, public CUsbHidPipeDataHandler
{
    Q_OBJECT

public:
    static constexpr quint32 WriteTimeoutMs = 200;
    static constexpr quint32 ReplyTimeoutMs = 1000;
    static constexpr quint16 ReplyBufferCapacity = 100;
    // How often the list read repeats a failed exchange for one index
    // before it gives up (so at most 1 + ListReadRetries exchanges each).
    static constexpr int ListReadRetries = 3;
    // Setting indices travel as one byte.
    static constexpr int MaxSettingCount = 256;

    CAppDataHandler();
    ~CAppDataHandler() override;

    // Attaches the handler to pReceiver: sets the reply buffer's full policy
    // (true drops new replies), removes every connection from this handler
    // (also to earlier receivers), connects sig_DataAvailable,
    // sig_AsyncEvent and sig_AsyncDebug to the three slots given in the
    // SLOT() notation, with Qt::AutoConnection, and registers the meta-types
    // that the signals carry. Call before the pipe starts reading. GUI
    // thread.
    void Init(QObject *pReceiver, const char *pDataSlot, const char *pEventSlot,
              const char *pDebugSlot, bool bDropWhenFull);

    // Writes Report through the pipe, waiting at most TimeoutMs. False
    // without a pipe or when the write does not succeed. GUI thread.
    bool Send(CUsbHidReport &Report, quint32 TimeoutMs);
    // Takes the oldest stored reply into Reply, waiting at most TimeoutMs.
    // False, Reply unchanged, when none came. GUI thread.
    bool Receive(CAppReplyReport &Reply, quint32 TimeoutMs);
    bool WaitForReply(CAppReplyReport &Reply, quint32 TimeoutMs);
    // Empties the reply buffer, writes Request (WriteTimeoutMs) and, only if
    // the write succeeded, waits up to TimeoutMs for the next reply. The
    // reply is not judged. False when the write fails or no reply comes.
    // GUI thread.
    bool Transact(CAppSendReport &Request, CAppReplyReport &Reply, quint32 TimeoutMs);

    void SetInitialized();

    // The input dispatch; the pipe's read thread. pReport is copied, not
    // kept. Returns true for event and diagnostic reports, whether the
    // reply was stored for a reply, and false, emitting nothing, for a
    // null report or one shorter than the 4-byte meter header.
    bool HandleData(CUsbHidReport *pReport) override;

    // --- meter requests (GUI thread) ---
    //
    // Each one but SendRaw first asks the pipe whether the device is present
    // and sizes its request to the device's output report; it fails with
    // nothing sent when the device is gone, there is no pipe, or the payload
    // does not fit the output report. A reply is accepted only when it
    // carries the request's command and status STATUS_OK; a request is sent
    // once (the list read excepted).

    // Reads the 16 identity bytes into m_SystemInfo; the reply must carry
    // exactly 16 payload bytes. m_SystemInfo is unchanged on failure.
    bool ReadSystemInfo();
    // The identity reply's acceptance: Reply carries Request's command,
    // STATUS_OK and exactly CSystemInfo::DataLengthBytes payload bytes, all
    // within the report. Copies those bytes into SystemInfo and returns
    // true; false with SystemInfo unchanged otherwise. Any thread.
    static bool TakeSystemInfo(const CAppSendReport &Request, const CAppReplyReport &Reply,
                               CSystemInfo &SystemInfo);
    // Clears ParameterList, then appends one record per setting index from
    // 0 until the meter answers with an empty record. True when the list
    // ended so and every record in it is valid. A failed exchange is
    // repeated for the same index (ListReadRetries); a rejected reply, or
    // records for all MaxSettingCount indices, end the read with failure,
    // keeping the records read so far.
    bool ReadParameterList(CAppParameterList &ParameterList);
    // Reads the value of setting Index (sent as its low byte) into Value and
    // into the list record; the value is payload bytes 0-1 of the reply
    // whatever payload length it gives. Fails for an index that names no
    // record (after the exchange; the low byte of Value is 2 then); Value is
    // untouched by a failure before that.
    bool GetParameter(CAppParameterList &ParameterList, int Index, quint16 &Value);
    // Stores Value in record Index and sends it (one byte, or two for a
    // 16-bit record). The record keeps the new value whatever the meter
    // answers. Fails with nothing sent for an index that names no record.
    bool SetParameter(CAppParameterList &ParameterList, int Index, int Value);
    // The lamp test with LAMPTEST_GUARD and Argument.
    bool Lamptest(quint8 Argument);

    // Service commands: Command with Value at payload byte 0 and Byte2 in
    // report byte 2.
    bool SendCommandU8(quint8 Command, quint8 Value, quint8 Byte2);
    bool SendCommandU16(quint8 Command, quint16 Value, quint8 Byte2);
    bool SendCommand48(quint8 Value);
    bool SendCommand176(quint8 Value);
    bool SendCommand177(quint8 Value);
    bool SendCommand178(quint8 Value);
    bool SendCommand179(quint8 Value);
    bool SendCommand180(quint16 Value16, quint8 Value8);
    bool SendCommand181(quint16 Value);
    bool SendCommand183(quint16 Value);
    bool SendCommand184(quint8 Value);
    bool SendCommand185(quint16 Value);

    // Sends the Count bytes at pData (Count of them must be readable) and
    // leaves the reply in Reply; true when the reply's payload length is
    // Count. Fails with nothing sent when Count exceeds the output report's
    // payload. The echoed bytes are not compared.
    bool Echo(const quint8 *pData, quint8 Count, CAppReplyReport &Reply);
    // Writes the Count bytes at pData from payload byte 0 on, command,
    // byte 2 and payload length left 0, with no presence test, no reply
    // wait and the reply buffer untouched. False without a pipe, for a
    // negative Count or one beyond the output report's payload (nothing
    // sent), or when the write fails.
    bool SendRaw(const quint8 *pData, int Count, quint32 TimeoutMs);

    // The connection state as the window keeps it; never read here.
    bool m_bConnected = false;
    // The meter's identity, written by ReadSystemInfo.
    CSystemInfo m_SystemInfo;

signals:
    void sig_DataAvailable(CAppDataHandler *pAppDataHandler, bool Succes);
    void sig_AsyncEvent(CAppDataHandler *pAppDataHandler, ev_event_t Event);
    void sig_AsyncDebug(CAppDataHandler *pAppDataHandler, CAppReplyReport Report);

private:
    // Presence test and Request sized to the output report with Command set;
    // false when the device is gone or the report cannot carry
    // PayloadBytes.
    bool PrepareRequest(CAppSendReport &Request, quint8 Command, int PayloadBytes);
    // Transact with ReplyTimeoutMs, then the accept rule.
    bool Exchange(CAppSendReport &Request, CAppReplyReport &Reply);
    static bool IsAccepted(const CAppSendReport &Request, const CAppReplyReport &Reply);

    // The replies received and not yet taken; shared with the read thread.
    CSafeRingbuffer<CAppReplyReport, ReplyBufferCapacity> m_ReplyBuffer;
    bool m_bInitialized = false;
};
