/*
 * Formats the identity bytes into version numbers and text. Only the software version, the
 * hardware version and the serial text check the layout version. GetYear, GetSerialNumber and
 * GetInfoText read the raw bytes whatever that version is.
 */
#include "CSystemInfo.h"

namespace {
constexpr int LayoutVersionByte = 0;
constexpr int SwVersionByte = 1;
constexpr int HwVersionByte = 2;
constexpr int SerialLowByte = 4;
constexpr int SerialHighByte = 5;
constexpr int SerialFieldByte = 6;
constexpr int YearByte = 7;
constexpr int YearBase = 2004;
}

bool CSystemInfo::IsValid() const
{
    return m_Data[LayoutVersionByte] == 0;
}

quint8 CSystemInfo::GetSwVersion() const
{
    return IsValid() ? m_Data[SwVersionByte] : 0;
}

quint8 CSystemInfo::GetHwVersion() const
{
    return IsValid() ? m_Data[HwVersionByte] : 0;
}

int CSystemInfo::GetYear() const
{
    return m_Data[YearByte] + YearBase;
}

int CSystemInfo::GetSerialNumber() const
{
    return m_Data[SerialLowByte] | m_Data[SerialHighByte] << 8;
}

QString CSystemInfo::GetSerialText() const
{
    if (!IsValid())
        return QStringLiteral("0000-00-00000");
    // With byte 7 = 20, byte 6 = 3 and bytes 4-5 = 0x39, 0x30, the text is "2024-03-12345".
    return QString::asprintf("%04d-%02d-%05d", GetYear(), int(m_Data[SerialFieldByte]),
                             GetSerialNumber());
}

QString CSystemInfo::GetInfoText() const
{
    const int Sw = m_Data[SwVersionByte];
    const int Hw = m_Data[HwVersionByte];
    // A software byte of 12 prints as "1.2". The serial line joins the same three fields without
    // dashes.
    return QString::asprintf("siv:\t%d\t\tsw:\t%d.%d\nhw:\t%d.%d\t\tfeat.:\t%s\nserial:\t%04d%02d%05d",
                             int(m_Data[LayoutVersionByte]), Sw / 10, Sw % 10, Hw / 10, Hw % 10,
                             "standard", GetYear(), int(m_Data[SerialFieldByte]),
                             GetSerialNumber());
}
