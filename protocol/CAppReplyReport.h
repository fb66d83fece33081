#pragma once

#include "CUsbHidReport.h"

#include <QMetaType>

// Command byte of an event report: a run of 3-byte events.
inline constexpr quint8 CMD_ASYNC_EVENT = 0xE0;
// Command byte of a diagnostic report, handed on whole.
inline constexpr quint8 CMD_ASYNC_DEBUG = 0xEF;
// Reply status of success.
inline constexpr quint8 STATUS_OK = 1;

// A HID report read as a meter report: byte 1 the command, byte 2 the index
// (request) or status (reply), byte 3 the application payload length, the
// application payload from byte 4. Multi-byte values are little-endian at
// any payload position.
//
// Every access stays within the report: a payload byte beyond the report
// reads as 0 and is not written, and a report shorter than the 4-byte header
// reads 0 from every header field and takes no header writes. No accessor
// changes the report's length or looks at the payload length byte.
class CAppReplyReport : public CUsbHidReport
{
public:
    static constexpr quint16 HeaderLengthBytes = 4;

    CAppReplyReport &operator=(const CUsbHidReport &Other);

    quint8 GetCommand() const;
    void SetCommand(quint8 Command);
    quint8 GetStatus() const;
    void SetIndex(quint8 Index);
    quint8 GetAppLength() const;
    void SetAppLength(quint8 Length);
    // Report length minus the header, 0 for a report without a whole header.
    quint8 GetMaxAppLength() const;

    // Application payload byte Position; GetMaxAppLength() - Position bytes
    // may be used. Null beyond the report (Position equal to the maximum
    // payload points right behind the buffer).
    quint8 *GetAppPayload();
    const quint8 *GetAppPayload() const;
    quint8 *GetAppPayloadAt(quint8 Position);
    const quint8 *GetAppPayloadAt(quint8 Position) const;

    quint8 GetU8(quint8 Position) const;
    quint16 GetU16(quint8 Position) const;
    quint32 GetU32(quint8 Position) const;
    // Writes Count bytes to pDest; bytes beyond the report come out as 0.
    void GetBytes(quint8 Position, void *pDest, quint8 Count) const;

    // The setters return the position right behind the value, as an 8-bit
    // number, whether or not all of it fitted in the report.
    quint8 SetU8(quint8 Position, quint8 Value);
    quint8 SetU16(quint8 Position, quint16 Value);
    quint8 SetU32(quint8 Position, quint32 Value);
    quint8 SetBytes(quint8 Position, const void *pSource, quint8 Count);

private:
    quint8 GetHeaderByte(int Index) const;
    void SetHeaderByte(int Index, quint8 Value);
    quint8 GetPayloadByte(int Position) const;
    void SetPayloadByte(int Position, quint8 Value);
};

Q_DECLARE_METATYPE(CAppReplyReport)
