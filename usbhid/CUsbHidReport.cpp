/*
 * Every constructor sizes the buffer through SetLength, which clamps the length and reallocates
 * only when the length changes, and every copy goes through Assign, which copies the bytes. The
 * payload accessors add one to skip the report id byte and refuse positions beyond the buffer.
 */
#include "CUsbHidReport.h"

#include <cstring>
#include <new>
#include <utility>

CUsbHidReport::CUsbHidReport()
{
    SetLength(MinLengthBytes);
}

CUsbHidReport::CUsbHidReport(quint8 PayloadLength)
{
    SetPayloadLength(PayloadLength);
}

CUsbHidReport::CUsbHidReport(const CUsbHidReport &Other)
    : CUsbHidReport()
{
    Assign(Other);
}

CUsbHidReport::CUsbHidReport(const CUsbHidReport *pOther)
    : CUsbHidReport()
{
    if (pOther)
        Assign(*pOther);
}

CUsbHidReport::~CUsbHidReport()
{
    delete[] m_pData;
}

void CUsbHidReport::SetLength(quint16 Length)
{
    // Example: 0 becomes 1 and 300 becomes 256, so a buffer always holds at least the report id
    // byte.
    Length = qBound(MinLengthBytes, Length, MaxLengthBytes);
    if (m_pData && m_Length == Length)
        return;

    // The new buffer is allocated before the old one is freed, so a failed allocation leaves the
    // old buffer and length untouched; the trailing () zero-fills the new one.
    quint8 *pData = new (std::nothrow) quint8[Length]();
    if (!pData)
        return;
    delete[] m_pData;
    m_pData = pData;
    m_Length = Length;
}

void CUsbHidReport::SetPayloadLength(quint8 PayloadLength)
{
    // The sum is formed in int before it is narrowed, so 255 gives 256 rather than wrapping to 0.
    SetLength(quint16(PayloadLength + 1));
}

void CUsbHidReport::Assign(const CUsbHidReport &Other)
{
    if (&Other == this)
        return;
    // Lengths are 1..256, so comparing total lengths orders payload lengths
    // exactly as their 8-bit values do.
    if (!m_pData || m_Length < Other.m_Length)
        SetLength(Other.m_Length);
    if (m_pData && Other.m_pData && m_Length >= Other.m_Length)
        std::memcpy(m_pData, Other.m_pData, Other.m_Length);
}

CUsbHidReport &CUsbHidReport::operator=(const CUsbHidReport &Other)
{
    Assign(Other);
    return *this;
}

quint8 *CUsbHidReport::GetPayload()
{
    return GetPayloadAt(0);
}

const quint8 *CUsbHidReport::GetPayload() const
{
    return GetPayloadAt(0);
}

quint8 *CUsbHidReport::GetPayloadAt(quint8 Position)
{
    return const_cast<quint8 *>(std::as_const(*this).GetPayloadAt(Position));
}

const quint8 *CUsbHidReport::GetPayloadAt(quint8 Position) const
{
    // Example: with m_Length 5, Position 4 gives m_pData + 5, one past the end, and Position 5
    // gives null.
    if (!m_pData || 1 + Position > m_Length)
        return nullptr;
    return m_pData + 1 + Position;
}

quint8 CUsbHidReport::GetPayloadLength() const
{
    return m_Length ? quint8(m_Length - 1) : 0;
}

void CUsbHidReport::SetReportId(quint8 Id)
{
    if (m_pData)
        m_pData[0] = Id;
}

quint8 CUsbHidReport::GetReportId() const
{
    return m_pData ? m_pData[0] : 0;
}
