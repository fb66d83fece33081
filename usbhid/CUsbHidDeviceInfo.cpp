#include "CUsbHidDeviceInfo.h"

#include "UsbHidLibraries.h"

namespace {

constexpr ULONG StringBufferBytes = 256;
constexpr ULONG ProductStringIndex = 2;
constexpr ULONG SecondStringIndex = 5;
// 10, the sum of the widths of the record's four fields.
constexpr ULONG AttributesRecordSize = sizeof(HIDD_ATTRIBUTES);

} // namespace

void CUsbHidDeviceInfo::ReadFromHandle(HANDLE hDevice)
{
    // Each reader puts 0 into the first byte before its call, so a string
    // that cannot be read comes out empty.
    char Buffer[StringBufferBytes];

    HidLib::HidD_GetManufacturerStringA(hDevice, Buffer, StringBufferBytes);
    m_Manufacturer = QString::fromLatin1(Buffer);

    HidLib::HidD_GetProductStringA(hDevice, Buffer, StringBufferBytes);
    const QString ProductString = QString::fromLatin1(Buffer);

    HidLib::HidD_GetIndexedStringA(hDevice, ProductStringIndex, Buffer, StringBufferBytes);
    m_Product = QString::fromLatin1(Buffer);

    if (ProductString == m_Product) {
        HidLib::HidD_GetIndexedStringA(hDevice, SecondStringIndex, Buffer, StringBufferBytes);
        m_Second = QString::fromLatin1(Buffer);
    } else {
        m_Second = ProductString;
    }

    HidLib::HidD_GetSerialNumberStringA(hDevice, Buffer, StringBufferBytes);
    m_SerialNumber = QString::fromLatin1(Buffer);

    HIDD_ATTRIBUTES Attributes = {};
    Attributes.Size = AttributesRecordSize;
    if (!HidLib::HidD_GetAttributes(hDevice, &Attributes))
        Attributes = {};
    m_VendorId = Attributes.VendorID;
    m_ProductId = Attributes.ProductID;
    m_Version = Attributes.VersionNumber;
}
