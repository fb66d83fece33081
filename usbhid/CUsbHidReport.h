#pragma once

#include <QtGlobal>

// One HID report as a value type: a zero-filled heap buffer whose byte 0 is
// the report id, followed by the payload, and its total length.
//
// Payload lengths and payload positions are 8-bit, so a report is 1 to 256
// bytes long: every length outside that range is clamped into it. Every
// accessor stays within the buffer.
//
// A report is not locked: one thread at a time may use it.
class CUsbHidReport
{
public:
    static constexpr quint16 MinLengthBytes = 1;
    static constexpr quint16 MaxLengthBytes = 256;

    // A 1-byte report holding report id 0.
    CUsbHidReport();
    // A zero-filled report of PayloadLength + 1 bytes.
    explicit CUsbHidReport(quint8 PayloadLength);
    // Deep copies: the new report has the other's length and bytes.
    CUsbHidReport(const CUsbHidReport &Other);
    // The same as the copy constructor; a null pOther gives a 1-byte report.
    explicit CUsbHidReport(const CUsbHidReport *pOther);
    virtual ~CUsbHidReport();

    // Length is clamped to 1..256. Setting the current length keeps the
    // bytes; any other length gives a new all-zero buffer. If that buffer
    // cannot be allocated, the report keeps its old buffer and length.
    void SetLength(quint16 Length);
    // SetLength(PayloadLength + 1): 255 gives 256 bytes.
    void SetPayloadLength(quint8 PayloadLength);

    // Copies Other's bytes in. A report at least as long as Other keeps its
    // own buffer, length and the bytes behind the copied ones; a shorter one
    // gets a new buffer of Other's length. Never writes beyond this buffer.
    void Assign(const CUsbHidReport &Other);
    CUsbHidReport &operator=(const CUsbHidReport &Other);

    // The whole buffer, GetLength() bytes, report id first; owned by the
    // report and valid until the next length change or destruction. Null
    // only if the first allocation failed (GetLength() is 0 then).
    quint8 *GetData() { return m_pData; }
    const quint8 *GetData() const { return m_pData; }
    quint16 GetLength() const { return m_Length; }
    // Payload byte 0 (report byte 1); GetPayloadLength() bytes may be used.
    // Points right behind the buffer when the payload is empty.
    quint8 *GetPayload();
    const quint8 *GetPayload() const;
    // Payload byte Position; GetPayloadLength() - Position bytes may be used.
    // Null when Position is beyond the payload (Position equal to the payload
    // length points right behind the buffer).
    quint8 *GetPayloadAt(quint8 Position);
    const quint8 *GetPayloadAt(quint8 Position) const;
    // GetLength() - 1 as an 8-bit value (0 for an unallocated report).
    quint8 GetPayloadLength() const;

    void SetReportId(quint8 Id);
    quint8 GetReportId() const;

private:
    quint8 *m_pData = nullptr;
    quint16 m_Length = 0;
};
