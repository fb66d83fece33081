/*
 * Maps the header fields and the little-endian payload values onto the HID report's buffer. Every
 * accessor goes through the four byte helpers below, and each helper checks the report's length. A
 * value that runs past the end is therefore cut byte by byte, not refused whole.
 */
#include "CAppReplyReport.h"

#include <utility>

namespace {
constexpr int CommandByte = 1;
constexpr int IndexByte = 2;
constexpr int AppLengthByte = 3;
}

CAppReplyReport &CAppReplyReport::operator=(const CUsbHidReport &Other)
{
    Assign(Other);
    return *this;
}

quint8 CAppReplyReport::GetHeaderByte(int Index) const
{
    // One check against the whole header covers every header index, since all of them are below 4.
    return GetLength() >= HeaderLengthBytes ? GetData()[Index] : 0;
}

void CAppReplyReport::SetHeaderByte(int Index, quint8 Value)
{
    if (GetLength() >= HeaderLengthBytes)
        GetData()[Index] = Value;
}

quint8 CAppReplyReport::GetPayloadByte(int Position) const
{
    const int Index = HeaderLengthBytes + Position;
    // In a 64-byte report, payload position 59 is buffer index 63 and is read; position 60 is
    // index 64 and reads as 0.
    return Index < GetLength() ? GetData()[Index] : 0;
}

void CAppReplyReport::SetPayloadByte(int Position, quint8 Value)
{
    const int Index = HeaderLengthBytes + Position;
    if (Index < GetLength())
        GetData()[Index] = Value;
}

quint8 CAppReplyReport::GetCommand() const
{
    return GetHeaderByte(CommandByte);
}

void CAppReplyReport::SetCommand(quint8 Command)
{
    SetHeaderByte(CommandByte, Command);
}

quint8 CAppReplyReport::GetStatus() const
{
    return GetHeaderByte(IndexByte);
}

void CAppReplyReport::SetIndex(quint8 Index)
{
    SetHeaderByte(IndexByte, Index);
}

quint8 CAppReplyReport::GetAppLength() const
{
    return GetHeaderByte(AppLengthByte);
}

void CAppReplyReport::SetAppLength(quint8 Length)
{
    SetHeaderByte(AppLengthByte, Length);
}

quint8 CAppReplyReport::GetMaxAppLength() const
{
    return GetLength() >= HeaderLengthBytes ? quint8(GetLength() - HeaderLengthBytes) : 0;
}

quint8 *CAppReplyReport::GetAppPayload()
{
    return GetAppPayloadAt(0);
}

const quint8 *CAppReplyReport::GetAppPayload() const
{
    return GetAppPayloadAt(0);
}

quint8 *CAppReplyReport::GetAppPayloadAt(quint8 Position)
{
    // The non-const overload forwards to the const one, so the bounds check lives in one place.
    // Casting the constness away is sound because this object is not const.
    return const_cast<quint8 *>(std::as_const(*this).GetAppPayloadAt(Position));
}

const quint8 *CAppReplyReport::GetAppPayloadAt(quint8 Position) const
{
    const int Index = HeaderLengthBytes + Position;
    // Using <= lets a position at the very end yield a pointer just past the buffer. A zero-length
    // field there still gets an address.
    return Index <= GetLength() ? GetData() + Index : nullptr;
}

quint8 CAppReplyReport::GetU8(quint8 Position) const
{
    return GetPayloadByte(Position);
}

quint16 CAppReplyReport::GetU16(quint8 Position) const
{
    // Position + 1 is an int, so position 255 asks for payload byte 256, not byte 0. Bytes 0x34
    // then 0x12 give 0x1234.
    return quint16(GetPayloadByte(Position) | GetPayloadByte(Position + 1) << 8);
}

quint32 CAppReplyReport::GetU32(quint8 Position) const
{
    quint32 Value = 0;
    // The loop starts at the highest byte and shifts each one in, so byte Position ends up lowest.
    for (int i = 3; i >= 0; --i)
        Value = Value << 8 | GetPayloadByte(Position + i);
    return Value;
}

void CAppReplyReport::GetBytes(quint8 Position, void *pDest, quint8 Count) const
{
    quint8 *pBytes = static_cast<quint8 *>(pDest);
    for (int i = 0; i < Count; ++i)
        pBytes[i] = GetPayloadByte(Position + i);
}

quint8 CAppReplyReport::SetU8(quint8 Position, quint8 Value)
{
    SetPayloadByte(Position, Value);
    // The returned position lets callers chain writes: SetU8(0, ...) returns 1, and SetU16 at 1
    // then returns 3.
    return quint8(Position + 1);
}

quint8 CAppReplyReport::SetU16(quint8 Position, quint16 Value)
{
    SetPayloadByte(Position, quint8(Value));
    SetPayloadByte(Position + 1, quint8(Value >> 8));
    return quint8(Position + 2);
}

quint8 CAppReplyReport::SetU32(quint8 Position, quint32 Value)
{
    for (int i = 0; i < 4; ++i)
        SetPayloadByte(Position + i, quint8(Value >> (8 * i)));
    return quint8(Position + 4);
}

quint8 CAppReplyReport::SetBytes(quint8 Position, const void *pSource, quint8 Count)
{
    const quint8 *pBytes = static_cast<const quint8 *>(pSource);
    for (int i = 0; i < Count; ++i)
        SetPayloadByte(Position + i, pBytes[i]);
    return quint8(Position + Count);
}
