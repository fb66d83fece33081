#pragma once

#include <QString>
#include <QtGlobal>

// The meter's identity record: the 16 bytes of the identity reply's payload,
// held as they arrive (multi-byte fields little-endian).
//
//   byte 0      layout version; the accessors answer only for 0
//   byte 1      software version as tens and units (12 is 1.2)
//   byte 2      hardware version as tens and units
//   bytes 4-5   serial number
//   byte 6      two-digit serial field
//   byte 7      production year minus 2004
//
// Used on one thread; no lock.
class CSystemInfo
{
public:
    static constexpr int DataLengthBytes = 16;

    CSystemInfo() = default;
    virtual ~CSystemInfo() = default;

    // True when the layout version (byte 0) is 0.
    bool IsValid() const;
    // Byte 1 for layout version 0, else 0.
    quint8 GetSwVersion() const;
    // Byte 2 for layout version 0, else 0.
    quint8 GetHwVersion() const;
    // "YYYY-FF-SSSSS" for layout version 0, else "0000-00-00000".
    QString GetSerialText() const;
    // Three tab-separated lines with every field, whatever the layout version.
    QString GetInfoText() const;

    // Written whole by the identity request, read directly by its users.
    // All zero until then.
    quint8 m_Data[DataLengthBytes] = {};

private:
    int GetYear() const;
    int GetSerialNumber() const;
};
