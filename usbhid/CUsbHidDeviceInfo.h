#pragma once

#include "platform/SystemTypes.h"

#include <QString>

// The description of a HID device: four strings and three identifiers, as
// its interface reports them. Strings are the device's UTF-16 strings
// narrowed to 8 bits (the low byte of each character, ending at the first
// character whose low byte is 0) and read as Latin-1.
//
// Used on one thread (discovery's).
class CUsbHidDeviceInfo
{
public:
    CUsbHidDeviceInfo() = default;
    virtual ~CUsbHidDeviceInfo() = default;

    // Replaces all seven fields with what the interface behind hDevice (a
    // control handle of an opened CUsbHid) reports. A string that cannot be
    // read becomes empty; the identifiers become 0 when the attributes
    // cannot be read.
    void ReadFromHandle(HANDLE hDevice);

    QString GetManufacturer() const { return m_Manufacturer; }
    // The device's string with index 2.
    QString GetProduct() const { return m_Product; }
    // The string with index 5 when the product string equals string 2,
    // otherwise the product string.
    QString GetSecond() const { return m_Second; }
    QString GetSerialNumber() const { return m_SerialNumber; }
    quint16 GetVendorId() const { return m_VendorId; }
    quint16 GetProductId() const { return m_ProductId; }
    quint16 GetVersion() const { return m_Version; }

private:
    QString m_Manufacturer;
    QString m_Product;
    QString m_Second;
    QString m_SerialNumber;
    quint16 m_VendorId = 0;
    quint16 m_ProductId = 0;
    quint16 m_Version = 0;
};
