/*
 * Keeps the settings list in step with set requests and the meter's replies. PrepareSetRequest
 * narrows the value to the record's width once and uses that one value for both the record and the
 * request, so the two always agree.
 */
#include "CAppParameterList.h"

#include <algorithm>

namespace {
constexpr quint8 ValuePosition = 0;
constexpr quint8 ValueLength16Bit = 2;
constexpr quint8 ValueLength8Bit = 1;
constexpr quint16 FailedValueLowByte = 2;
}

bool CAppParameterList::IsValid() const
{
    return std::all_of(cbegin(), cend(), [](const CAppParameter &Parameter) {
        return Parameter.m_bValid;
    });
}

bool CAppParameterList::PrepareSetRequest(CAppSendReport &Request, int Index, int Value)
{
    if (Index < 0 || Index >= size())
        return false;

    CAppParameter &Parameter = (*this)[Index];
    const bool b16Bit = Parameter.Is16Bit();
    // A Value of 300 in an 8-bit record stores 44 (300 & 0xFF) and sends a payload length of 1.
    // Byte 1 of the request is still written with the high byte, which is 0.
    Parameter.m_Value = b16Bit ? quint16(Value) : quint8(Value);

    Request.SetIndex(quint8(Index));
    Request.SetAppLength(b16Bit ? ValueLength16Bit : ValueLength8Bit);
    Request.SetU16(ValuePosition, Parameter.m_Value);
    return true;
}

bool CAppParameterList::StoreValue(const CAppReplyReport &Reply, int Index, quint16 &Value)
{
    // The failure marker is set before any check, so every false return leaves it in Value.
    Value = quint16((Value & 0xFF00) | FailedValueLowByte);
    if (Index < 0 || Index >= size())
        return false;
    const quint8 Length = Reply.GetAppLength();
    if (Length < ValueLength16Bit || Length > Reply.GetMaxAppLength())
        return false;

    Value = Reply.GetU16(ValuePosition);
    (*this)[Index].m_Value = Value;
    return true;
}
