#pragma once

#include "CAppReplyReport.h"

#include <QString>
#include <QtGlobal>

// One setting record as the meter describes it in its reply to a
// parameter-info request: payload bytes 0-1 the value (little-endian),
// byte 2 the type code, bytes 3-9 the descriptor, from byte 10 on the name.
//
// A plain value type, used on one thread.
class CAppParameter
{
public:
    static constexpr quint8 MinRecordLengthBytes = 10;
    // Type code of a record that was not built from an acceptable reply.
    static constexpr quint8 InvalidType = 8;
    // Value (low byte) of a record that was not built from an acceptable reply.
    static constexpr quint16 InvalidValue = 2;
    static constexpr int DescriptorLengthBytes = 7;

    // Builds the record from a reply. A payload length below 10 or beyond the
    // report leaves it not valid: type 8, value 2, no name. The name is the
    // bytes from payload byte 10 on as Latin-1: all of them when the last one
    // is not zero, else up to the first zero.
    explicit CAppParameter(const CAppReplyReport &Reply);

    // True for type codes 3 and 4, whose values are 16-bit.
    bool Is16Bit() const;

    quint16 m_Value = InvalidValue;
    quint8 m_Type = InvalidType;
    quint8 m_Descriptor[DescriptorLengthBytes] = {};
    QString m_Name;
    bool m_bValid = false;
};
