/*
 * Builds one setting record from a parameter-info reply. The payload length is checked against the
 * record minimum and against the report's room before any field is read, so a rejected reply keeps
 * every default.
 */
#include "CAppParameter.h"

#include <QByteArray>

namespace {
constexpr quint8 ValuePosition = 0;
constexpr quint8 TypePosition = 2;
constexpr quint8 DescriptorPosition = 3;
constexpr quint8 NamePosition = 10;
constexpr quint8 Type16BitA = 3;
constexpr quint8 Type16BitB = 4;
}

CAppParameter::CAppParameter(const CAppReplyReport &Reply)
{
    const quint8 Length = Reply.GetAppLength();
    if (Length < MinRecordLengthBytes || Length > Reply.GetMaxAppLength())
        return;

    m_bValid = true;
    m_Value = Reply.GetU16(ValuePosition);
    m_Type = Reply.GetU8(TypePosition);
    Reply.GetBytes(DescriptorPosition, m_Descriptor, DescriptorLengthBytes);

    // The whole name lies within the report: Length is at most the maximum payload.
    const char *pName = reinterpret_cast<const char *>(Reply.GetAppPayloadAt(NamePosition));
    // With payload length 16 the name has 6 bytes. If the last is zero, qstrnlen stops at the
    // first zero, so "AB" followed by four zeros gives "AB".
    qsizetype NameLength = Length - NamePosition;
    if (Reply.GetU8(quint8(Length - 1)) == 0)
        NameLength = qstrnlen(pName, size_t(NameLength));
    m_Name = QString::fromLatin1(pName, NameLength);
}

bool CAppParameter::Is16Bit() const
{
    return m_Type == Type16BitA || m_Type == Type16BitB;
}
