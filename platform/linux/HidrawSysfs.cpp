/*
 * Reads the hidraw interfaces of USB HID devices from a sysfs tree. ScanHidrawInterfaces lists
 * class/hidraw, and ReadHidrawInterface resolves each entry's link and walks up from the hidraw
 * directory to the HID device, the USB interface and the USB device. It parses the USB names into
 * bus, port chain and interface number, takes ids and report lengths from the HID device, and
 * takes version, strings and the composite flag from the USB device. An entry that fails any
 * required step is left out, and the rest are sorted by topology. Every file is read through
 * ReadBoundedFile, which caps its size.
 */
#include "platform/linux/HidrawSysfs.h"

#include "platform/linux/HidReportDescriptor.h"
#include "platform/linux/SysfsAttributes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km90::platform {

namespace {

// Only HID devices whose uevent reports this bus are read; all others are skipped.
constexpr std::uint16_t kUsbBus = 0x0003;
// A bNumInterfaces above this fails the parse, and the interface directories are counted instead.
constexpr std::uint32_t kMaxInterfaces = 255;
// The device descriptor that opens <usbdev>/descriptors.
constexpr std::size_t kDeviceDescriptorBytes = 18;
// In a device descriptor, bytes 14 to 16 hold the string indices of manufacturer, product and
// serial number.
constexpr BYTE kDeviceDescriptorType = 1;
constexpr std::size_t kIManufacturerOffset = 14;
constexpr std::size_t kIProductOffset = 15;
constexpr std::size_t kISerialNumberOffset = 16;
// Stands in for each bad or truncated UTF-8 sequence in Utf16FromUtf8.
constexpr char16_t kReplacementCharacter = 0xFFFD;
constexpr const char* kHidClassSuffix = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The path up to its last slash. A path with no slash, or with its only slash at the start, gives
// an empty string: "/a/b" gives "/a", but "/a" gives "". The walk up in ReadHidrawInterface then
// ends in empty names that the parsers reject.
std::string dir_name(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// "/x/hidraw3" gives "hidraw3"; a path with no slash is returned whole, and one ending in a slash
// gives "".
std::string base_name(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A decimal number of 1 to 3 digits, 1 to 255 (0 too with bZero), all of text.
bool parse_byte(std::string_view text, BYTE& value, bool bZero = false)
{
    // Leading zeros are refused, so "01" fails and "0" passes only with bZero. Three digits keep
    // result below 1000, so it cannot overflow; "256" is parsed and then refused below.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
        return false;
    unsigned result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<unsigned>(c - '0');
    }
    if (result > 255 || (result == 0 && !bZero))
        return false;
    value = static_cast<BYTE>(result);
    return true;
}

std::string_view view(const std::string& text)
{
    return std::string_view(text);
}

bool read_attribute(const std::string& path, std::string& contents)
{
    return ReadBoundedFile(path, SYSFS_MAX_ATTRIBUTE_BYTES, contents);
}

// nullopt when the file cannot be read or does not parse as a string attribute; bad UTF-8 becomes
// U+FFFD.
std::optional<std::u16string> read_string_attribute(const std::string& path)
{
    std::string contents;
    std::string value;
    if (!read_attribute(path, contents) || !ParseStringAttribute(view(contents), &value))
        return std::nullopt;
    return Utf16FromUtf8(value);
}

// Whether there is a node to open: a character device or a socket.
bool is_device_node(const std::string& path)
{
    struct stat info {};
    // stat follows symbolic links, so a link to a character device counts as a node.
    return ::stat(path.c_str(), &info) == 0 && (S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode));
}

// The interface directories "<device>:C.I" below a USB device.
std::uint32_t count_interfaces(const std::string& usbDeviceDir, const std::string& deviceName)
{
    DIR* pDir = ::opendir(usbDeviceDir.c_str());
    // An unreadable directory gives 0, and the device is then taken as not composite.
    if (!pDir)
        return 0;
    std::uint32_t count = 0;
    BYTE number = 0;
    while (const dirent* pEntry = ::readdir(pDir)) {
        // For "1-2" holding "1-2:1.0", "1-2:1.1" and "1-2.3", the count is 2.
        if (ParseUsbInterfaceName(pEntry->d_name, deviceName, number))
            ++count;
    }
    ::closedir(pDir);
    return count;
}

bool read_composite(const std::string& usbDeviceDir, const std::string& deviceName)
{
    std::string contents;
    std::uint32_t interfaces = 0;
    // The directory count is used when bNumInterfaces is missing, malformed or above
    // kMaxInterfaces.
    if (!read_attribute(usbDeviceDir + "/bNumInterfaces", contents)
        || !ParseDecimalAttribute(view(contents), kMaxInterfaces, &interfaces))
        interfaces = count_interfaces(usbDeviceDir, deviceName);
    // Only more than one interface makes a device composite; 0 or 1 does not.
    return interfaces > 1;
}

void read_string_indices(const std::string& usbDeviceDir, HidrawInterfaceInfo& info)
{
    std::string descriptor;
    // The descriptors file holds more than the device descriptor, so only its first 18 bytes are
    // read, as a prefix. When bLength or bDescriptorType do not match, the indices are left as
    // they were.
    if (!ReadBoundedFile(usbDeviceDir + "/descriptors", kDeviceDescriptorBytes, descriptor, true)
        || descriptor.size() < kDeviceDescriptorBytes || static_cast<BYTE>(descriptor[0]) != kDeviceDescriptorBytes
        || static_cast<BYTE>(descriptor[1]) != kDeviceDescriptorType)
        return;
    info.iManufacturer = static_cast<BYTE>(descriptor[kIManufacturerOffset]);
    info.iProduct = static_cast<BYTE>(descriptor[kIProductOffset]);
    info.iSerialNumber = static_cast<BYTE>(descriptor[kISerialNumberOffset]);
}

bool read_hid_device(const std::string& hidDir, HidrawInterfaceInfo& info)
{
    std::string contents;
    hid_uevent_t uevent;
    if (!read_attribute(hidDir + "/uevent", contents) || !ParseHidUevent(view(contents), &uevent)
        || uevent.bus != kUsbBus)
        return false;
    std::string descriptor;
    hid_descriptor_caps_t caps;
    // The report descriptor must fit whole in HID_MAX_DESCRIPTOR_BYTES and parse cleanly, or the
    // interface is dropped.
    if (!ReadBoundedFile(hidDir + "/report_descriptor", HID_MAX_DESCRIPTOR_BYTES, descriptor)
        || ParseHidReportDescriptor(reinterpret_cast<const std::uint8_t*>(descriptor.data()), descriptor.size(),
                                    &caps) != HidDescriptorResult::Ok)
        return false;
    HidInterfaceProperties& properties = info.properties;
    properties.vendorId = uevent.vendorId;
    properties.productId = uevent.productId;
    properties.usagePage = caps.usagePage;
    properties.usage = caps.usage;
    properties.inputReportByteLength = caps.inputReportByteLength;
    properties.outputReportByteLength = caps.outputReportByteLength;
    properties.featureReportByteLength = caps.featureReportByteLength;
    info.bNumberedReports = caps.bNumberedReports;
    return true;
}

void read_usb_device(const std::string& usbDeviceDir, HidrawInterfaceInfo& info)
{
    std::string contents;
    std::uint32_t version = 0;
    // The version is set only when bcdDevice is hex within 0xFFFF; otherwise it keeps its default.
    if (read_attribute(usbDeviceDir + "/bcdDevice", contents) && ParseHexAttribute(view(contents), 0xFFFF, &version))
        info.properties.versionNumber = static_cast<WORD>(version);
    // This decides whether MakeHidrawDevicePath adds the interface number.
    info.bComposite = read_composite(usbDeviceDir, info.usbDeviceName);
    // A missing or unreadable string attribute stays nullopt.
    info.manufacturer = read_string_attribute(usbDeviceDir + "/manufacturer");
    info.product = read_string_attribute(usbDeviceDir + "/product");
    info.serialNumber = read_string_attribute(usbDeviceDir + "/serial");
    read_string_indices(usbDeviceDir, info);
}

// Appends the code point as UTF-16.
void append_code_point(std::u16string& text, char32_t codePoint)
{
    if (codePoint < 0x10000) {
        text += static_cast<char16_t>(codePoint);
        return;
    }
    codePoint -= 0x10000;
    // Example: U+1F600 less 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
    // 0xDE00.
    text += static_cast<char16_t>(0xD800 + (codePoint >> 10));
    text += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
}

bool topology_less(const HidrawInterfaceInfo& a, const HidrawInterfaceInfo& b)
{
    if (a.bus != b.bus)
        return a.bus < b.bus;
    // Port chains compare element by element, so {1} comes before {1,2}, which comes before {2}.
    // The hidraw name breaks the last tie, so the order does not depend on readdir.
    if (a.ports != b.ports)
        return a.ports < b.ports;
    if (a.interfaceNumber != b.interfaceNumber)
        return a.interfaceNumber < b.interfaceNumber;
    return a.hidrawName < b.hidrawName;
}

} // namespace

bool ReadBoundedFile(const std::string& path, std::size_t maxBytes, std::string& contents, bool bPrefixOnly)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info {};
    // One byte more than maxBytes is read, so a longer file can be told apart from one of exactly
    // maxBytes.
    std::string data(maxBytes + 1, '\0');
    std::size_t length = 0;
    // Only regular files are read; a device node or directory fails.
    bool bOk = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    while (bOk && length < data.size()) {
        const ssize_t got = ::read(fd, &data[length], data.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is end of file and succeeds; any other error, EAGAIN included, fails the read.
        if (got <= 0) {
            bOk = got == 0;
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // A file that is too long fails unless only a prefix is wanted. For example, with maxBytes 18
    // and a 50-byte file, 19 bytes are read and the first 18 are kept.
    if (!bOk || (length > maxBytes && !bPrefixOnly))
        return false;
    data.resize(std::min(length, maxBytes));
    contents = std::move(data);
    return true;
}

bool ParseUsbDeviceName(std::string_view name, BYTE& bus, std::vector<BYTE>& ports)
{
    // "1-2.3" gives bus 1 and ports {2,3}. "usb1" has no dash and fails, so root hubs never parse
    // as USB devices.
    const std::size_t dash = name.find('-');
    BYTE busNumber = 0;
    if (dash == std::string_view::npos || !parse_byte(name.substr(0, dash), busNumber))
        return false;
    std::vector<BYTE> chain;
    std::string_view rest = name.substr(dash + 1);
    for (;;) {
        const std::size_t dot = rest.find('.');
        BYTE port = 0;
        // Each port must be 1 to 255, so "1-2..3" fails on its empty piece, and a chain longer
        // than kUsbMaxPortChain fails too.
        if (!parse_byte(rest.substr(0, dot), port) || chain.size() == kUsbMaxPortChain)
            return false;
        chain.push_back(port);
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    bus = busNumber;
    ports = std::move(chain);
    return true;
}

bool ParseUsbInterfaceName(std::string_view name, std::string_view deviceName, BYTE& interfaceNumber)
{
    // name must be deviceName followed by ':'. "1-2:1.0" against "1-2" gives interface 0, while
    // "1-2.3:1.0" against "1-2" fails on the '.'. The configuration must be at least 1, but the
    // interface may be 0.
    if (deviceName.empty() || name.size() <= deviceName.size() || name.substr(0, deviceName.size()) != deviceName
        || name[deviceName.size()] != ':')
        return false;
    const std::string_view rest = name.substr(deviceName.size() + 1);
    const std::size_t dot = rest.find('.');
    BYTE configuration = 0;
    return dot != std::string_view::npos && parse_byte(rest.substr(0, dot), configuration)
        && parse_byte(rest.substr(dot + 1), interfaceNumber, true);
}

std::string MakeHidrawDevicePath(const HidrawInterfaceInfo& info)
{
    char ids[32];
    // Example: vendor 0x1234, product 0x0001, composite, interface 1 at "1-2:1.1" gives
    // \\?\hid#vid_1234&pid_0001&mi_01#usb-1-2:1.1 followed by the suffix. The path holds the USB
    // interface name, so it follows the port and not the hidraw number.
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", info.properties.vendorId, info.properties.productId);
    std::string path = std::string("\\\\?\\hid#") + ids;
    if (info.bComposite) {
        char mi[8];
        std::snprintf(mi, sizeof mi, "&mi_%02x", info.interfaceNumber);
        path += mi;
    }
    return path + "#usb-" + info.usbInterfaceName + kHidClassSuffix;
}

std::u16string Utf16FromUtf8(std::string_view text)
{
    std::u16string result;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        }
        std::size_t taken = length == 0 ? 0 : 1;
        // Continuation bytes are gathered until the sequence is complete or until a byte that is
        // not a continuation, or the end of text, stops it.
        while (taken > 0 && taken < length && i + taken < text.size()
               && (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
            ++taken;
        }
        // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values above 0x10FFFF and
        // surrogates.
        const bool bValid = taken == length && length > 0 && codePoint >= minimum && codePoint <= 0x10FFFF
                         && (codePoint < 0xD800 || codePoint > 0xDFFF);
        if (bValid) {
            append_code_point(result, codePoint);
            i += length;
        } else {
            result += kReplacementCharacter;
            // Skips every byte consumed, so E2 82 followed by 'A' gives one U+FFFD and then 'A'.
            i += std::max<std::size_t>(taken, 1);
        }
    }
    return result;
}

bool ReadHidrawInterface(const std::string& sysRoot, const std::string& devRoot, const std::string& hidrawName,
                         HidrawInterfaceInfo& info)
{
    const std::string classEntry = sysRoot + "/class/hidraw/" + hidrawName;
    char resolved[PATH_MAX];
    // A name with a slash could reach outside class/hidraw. realpath turns the class link into the
    // device's directory.
    if (hidrawName.empty() || hidrawName.find('/') != std::string::npos || !::realpath(classEntry.c_str(), resolved))
        return false;
    // .../<HID device>/hidraw/<hidrawName>
    const std::string hidrawDir = resolved;
    const std::string hidrawParent = dir_name(hidrawDir);
    // Anything not laid out as <HID device>/hidraw/<name> is refused.
    if (base_name(hidrawParent) != "hidraw")
        return false;
    const std::string hidDir = dir_name(hidrawParent);
    const std::string interfaceDir = dir_name(hidDir);
    const std::string usbDeviceDir = dir_name(interfaceDir);

    // Cleared first, so that fields from an earlier use of info do not survive into this read.
    info = HidrawInterfaceInfo{};
    info.hidrawName = hidrawName;
    info.nodePath = devRoot + "/" + hidrawName;
    info.usbDeviceName = base_name(usbDeviceDir);
    info.usbInterfaceName = base_name(interfaceDir);
    // The node in devRoot must exist, or the interface is dropped.
    if (!ParseUsbDeviceName(info.usbDeviceName, info.bus, info.ports)
        || !ParseUsbInterfaceName(info.usbInterfaceName, info.usbDeviceName, info.interfaceNumber)
        || !is_device_node(info.nodePath) || !read_hid_device(hidDir, info))
        return false;
    // Failures below here only leave fields at their defaults; they never drop the interface.
    read_usb_device(usbDeviceDir, info);
    info.properties.devicePath = MakeHidrawDevicePath(info);
    return true;
}

std::vector<HidrawInterfaceInfo> ScanHidrawInterfaces(const std::string& sysRoot, const std::string& devRoot)
{
    std::vector<HidrawInterfaceInfo> found;
    // A missing class/hidraw gives an empty list.
    DIR* pDir = ::opendir((sysRoot + "/class/hidraw").c_str());
    if (!pDir)
        return found;
    std::vector<std::string> names;
    while (const dirent* pEntry = ::readdir(pDir)) {
        // Skips "." and ".." along with any other name starting with a dot.
        if (pEntry->d_name[0] != '.')
            names.emplace_back(pEntry->d_name);
    }
    ::closedir(pDir);
    // The directory is closed before each interface is read.
    for (const std::string& name : names) {
        HidrawInterfaceInfo info;
        if (ReadHidrawInterface(sysRoot, devRoot, name, info))
            found.push_back(std::move(info));
    }
    std::sort(found.begin(), found.end(), topology_less);
    return found;
}

} // namespace km90::platform
