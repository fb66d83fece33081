#ifndef SYSFSATTRIBUTES_H
#define SYSFSATTRIBUTES_H

// Parsers for the text files that sysfs shows for a HID device and the USB
// device above it, given their contents as read. The kernel ends each value
// with one newline; the parsers take the value with or without it and
// refuse anything else around it, so a file that is cut short, padded or
// overwritten with garbage reads as a failure, never as a wrong value.
// Contents longer than SYSFS_MAX_ATTRIBUTE_BYTES (a page, the most sysfs
// shows) or holding a NUL byte are refused.
//
// On failure every function returns false and leaves its outputs untouched.
// Pure functions; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr std::size_t SYSFS_MAX_ATTRIBUTE_BYTES = 4096;
constexpr std::size_t UEVENT_MAX_VALUE_BYTES = 255;

// A HID device's uevent, as hid-core writes it:
//   DRIVER=hid-generic
//   HID_ID=0003:00007A3C:00000011   (bus, vendor, product; hexadecimal)
//   HID_NAME=KAVRO KM-90
//   HID_PHYS=usb-0000:00:14.0-2/input0
//   HID_UNIQ=KM90-03-4711
//   MODALIAS=hid:b0003g0001v00007A3Cp00000011
struct hid_uevent_t
{
    std::uint16_t bus = 0;     // 3 for USB
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string driver;        // empty when the line is missing
    std::string name;          // empty when the line is missing
    std::string phys;          // empty when the line is missing
    std::string uniq;          // the serial number; empty when missing
};

// The value of key in a uevent file (lines of KEY=VALUE). False when the
// key is missing or occurs twice, when a non-empty line has no '=', or
// when a value is longer than UEVENT_MAX_VALUE_BYTES.
bool FindUeventValue(std::string_view contents, std::string_view key, std::string* pValue);

// A HID device's uevent. Only HID_ID is required: three hexadecimal fields
// of one to eight digits separated by ':', each of which must fit 16 bits.
bool ParseHidUevent(std::string_view contents, hid_uevent_t* pUevent);

// A number in hexadecimal ("7a3c\n", idVendor, bcdDevice, bInterfaceClass)
// or decimal (" 1\n", bNumInterfaces, busnum, devnum): optional leading
// spaces, at most 8 hexadecimal or 10 decimal digits, no prefix or sign,
// and a value no greater than maxValue.
bool ParseHexAttribute(std::string_view contents, std::uint32_t maxValue, std::uint32_t* pValue);
bool ParseDecimalAttribute(std::string_view contents, std::uint32_t maxValue, std::uint32_t* pValue);

// A device number file ("243:0\n"): decimal major and minor within the
// kernel's 12 and 20 bits.
bool ParseDevNumbers(std::string_view contents, std::uint32_t* pMajor, std::uint32_t* pMinor);

// A string attribute ("KAVRO\n", manufacturer, product, serial) without its
// newline; may be empty.
bool ParseStringAttribute(std::string_view contents, std::string* pValue);

#endif // SYSFSATTRIBUTES_H
