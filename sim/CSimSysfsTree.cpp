/*
 * Builds a fake sysfs tree for one USB HID device under a root directory, plus an empty dev
 * directory beside it, using only mkdir, exclusive file creation and relative symlinks. Create
 * lays out the controller, root hub and bus/class directories and must succeed before Plug; Plug
 * and Unplug then alternate, guarded by m_bCreated and m_bPlugged. Plug writes the device,
 * interface and HID subtrees under a staging name, renames that into place, and then adds the bus
 * and class links. Unplug undoes these steps in reverse order. Every helper reports failure by
 * returning false through Fail, so a chain of && calls stops at the first failure and m_Error
 * holds its reason.
 */
#include "CSimSysfsTree.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Paths below the sys root, like USB_DEVICE_DIR in the header.
constexpr const char* PCI_DIR = "devices/pci0000:00/0000:00:14.0";
constexpr const char* ROOT_HUB_DIR = "devices/pci0000:00/0000:00:14.0/usb1";
// A sibling of USB_DEVICE_DIR at the same depth, so relative links built inside it still resolve
// after it is renamed to 1-2; the leading dot hides it from plain directory listings.
constexpr const char* STAGING_DIR = "devices/pci0000:00/0000:00:14.0/usb1/.1-2.staging";
constexpr const char* USB_DEVICE_LINK = "bus/usb/devices/1-2";
constexpr const char* USB_INTERFACE_LINK = "bus/usb/devices/1-2:1.0";
constexpr const char* HID_PHYS = "usb-0000:00:14.0-2/input0";
constexpr const char* MODALIAS_USB = "usb:v7A3Cp0011d0100dc00dsc00dp00ic03isc00ip00in00";
constexpr const char* MODALIAS_HID = "hid:b0003g0001v00007A3Cp00000011";
// Upper bound on the file descriptors nftw keeps open while it walks.
constexpr int OPEN_FDS_FOR_WALK = 16;

// Formats into a 256-byte buffer, so any output longer than 255 characters is truncated.
template <typename... Args>
std::string format(const char* pFormat, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, pFormat, args...);
    return text;
}

// nftw callback. A non-zero return makes nftw stop the walk at the first entry it cannot remove.
int remove_entry(const char* pPath, const struct stat*, int, struct FTW*)
{
    return ::remove(pPath) == 0 ? 0 : -1;
}

// Deletes path and everything below it; links are removed, not followed.
void remove_tree(const std::string& path)
{
    // FTW_DEPTH visits children before their directory, so each directory is already empty when it
    // is removed. The result is ignored, so a path that does not exist is a quiet no-op.
    nftw(path.c_str(), remove_entry, OPEN_FDS_FOR_WALK, FTW_DEPTH | FTW_PHYS);
}

} // namespace

// Built once as a function-local static and returned by reference, so the reference stays valid
// for the life of the program.
const std::vector<std::uint8_t>& CSimSysfsTree::ReportDescriptor()
{
    static const std::vector<std::uint8_t> descriptor = {
        0x06, 0x00, 0xFF, // Usage Page (vendor 0xFF00)
        0x09, 0x01,       // Usage (1)
        0xA1, 0x01,       // Collection (Application)
        0x09, 0x02,       //   Usage (2)
        0x15, 0x00,       //   Logical Minimum (0)
        0x26, 0xFF, 0x00, //   Logical Maximum (255)
        0x75, 0x08,       //   Report Size (8)
        0x95, 0x40,       //   Report Count (64)
        0x81, 0x02,       //   Input (Data, Variable, Absolute)
        0x09, 0x03,       //   Usage (3)
        0x15, 0x00,       //   Logical Minimum (0)
        0x26, 0xFF, 0x00, //   Logical Maximum (255)
        0x75, 0x08,       //   Report Size (8)
        0x95, 0x40,       //   Report Count (64)
        0x91, 0x02,       //   Output (Data, Variable, Absolute)
        0xC0};            // End Collection
    return descriptor;
}

std::string CSimSysfsTree::UsbDescriptors()
{
    // Its size goes into the HID descriptor's two-byte length field, so the report descriptor and
    // UsbDescriptors cannot drift apart.
    const std::size_t reportDescriptorBytes = ReportDescriptor().size();
    // Multi-byte fields are little-endian, low byte first. The configuration total of 41 is
    // 9+9+9+7+7, the sum of the configuration, interface, HID and two endpoint descriptors that
    // follow.
    const std::uint8_t bytes[] = {
        18, 0x01, 0x00, 0x02,                                  // device descriptor, USB 2.00
        0x00, 0x00, 0x00, 64,                                  // class in the interfaces, EP0 of 64 bytes
        VENDOR_ID & 0xFF, VENDOR_ID >> 8, PRODUCT_ID & 0xFF, PRODUCT_ID >> 8,
        BCD_DEVICE & 0xFF, BCD_DEVICE >> 8,
        I_MANUFACTURER, I_PRODUCT, I_SERIAL_NUMBER, 1,         // string indices, one configuration
        9, 0x02, 41, 0, 1, 1, 0, 0x80, 50,                     // configuration 1 of 41 bytes, 100 mA
        9, 0x04, 0, 0, 2, 0x03, 0x00, 0x00, 0,                 // interface 0: HID, two endpoints
        9, 0x21, 0x11, 0x01, 0x00, 1, 0x22,                    // HID 1.11, one report descriptor
        std::uint8_t(reportDescriptorBytes & 0xFF), std::uint8_t(reportDescriptorBytes >> 8),
        7, 0x05, 0x81, 0x03, 64, 0, 1,                         // interrupt IN 1, 64 bytes, every 1 ms
        7, 0x05, 0x01, 0x03, 64, 0, 1};                        // interrupt OUT 1
    // The length is passed explicitly because the bytes contain zeros, which a C-string
    // constructor would stop at.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Only stores the root; nothing is created on disk until Create.
CSimSysfsTree::CSimSysfsTree(std::string root) : m_Root(std::move(root)) {}

CSimSysfsTree::~CSimSysfsTree()
{
    // Does nothing unless Create got as far as making the sys root.
    Remove();
}

std::string CSimSysfsTree::HidDeviceName(unsigned hidNumber)
{
    // Four uppercase hex digits per field, so hidNumber 10 gives the suffix ".000A".
    return format("0003:%04X:%04X.%04X", VENDOR_ID, PRODUCT_ID, hidNumber);
}

// Uses the current errno, so it must run right after the failing call. It always returns false,
// which lets callers write "call() || Fail(...)".
bool CSimSysfsTree::Fail(const std::string& what)
{
    m_Error = what + ": " + std::strerror(errno);
    return false;
}

bool CSimSysfsTree::MakeDir(const std::string& relative)
{
    const std::string path = GetSysRoot() + "/" + relative;
    // The call is not recursive, and an existing directory fails with EEXIST, so callers create
    // parents first and each directory only once.
    return ::mkdir(path.c_str(), 0755) == 0 || Fail("cannot create " + path);
}

bool CSimSysfsTree::WriteFile(const std::string& relative, const std::string& contents)
{
    const std::string path = GetSysRoot() + "/" + relative;
    // O_EXCL makes an existing file an error, so no attribute can be written twice or over a
    // leftover file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return Fail("cannot create " + path);
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    // Only a single write is made; a short write counts as a failure.
    const bool bOk = written == static_cast<ssize_t>(contents.size());
    // A short write leaves errno untouched, so EIO is set to give Fail a meaningful reason.
    if (!bOk && written >= 0)
        errno = EIO;
    ::close(fd);
    return bOk || Fail("cannot write " + path);
}

// A link at relative pointing to targetRelative, both below the sys root,
// made relative as the kernel makes them.
bool CSimSysfsTree::Link(const std::string& relative, const std::string& targetRelative)
{
    // Adds one "../" per slash in the link's own path. For example,
    // "devices/pci0000:00/0000:00:14.0/subsystem" has three slashes, giving "../../../bus/pci",
    // which climbs from the link's directory back to the sys root.
    std::string target;
    for (const char c : relative)
        if (c == '/')
            target += "../";
    return Symlink(relative, target + targetRelative);
}

bool CSimSysfsTree::Symlink(const std::string& relative, const std::string& target)
{
    const std::string path = GetSysRoot() + "/" + relative;
    return ::symlink(target.c_str(), path.c_str()) == 0 || Fail("cannot link " + path);
}

bool CSimSysfsTree::Create()
{
    // Fails if the sys root already exists, which is the constructor's precondition.
    if (::mkdir(GetSysRoot().c_str(), 0755) != 0)
        return Fail("cannot create " + GetSysRoot());
    // Set before anything else is made, so that Remove and the destructor clean up even if a later
    // step fails.
    m_bCreated = true;
    if (::mkdir(GetDevRoot().c_str(), 0755) != 0)
        return Fail("cannot create " + GetDevRoot());

    // Listed parents before children, because MakeDir does not create intermediate directories.
    static const char* const DIRS[] = {
        "bus", "bus/pci", "bus/pci/devices", "bus/pci/drivers", "bus/pci/drivers/xhci_hcd",
        "bus/usb", "bus/usb/devices", "bus/usb/drivers", "bus/usb/drivers/usb", "bus/usb/drivers/usbhid",
        "bus/hid", "bus/hid/devices", "bus/hid/drivers", "bus/hid/drivers/hid-generic",
        "class", "class/hidraw", "devices", "devices/pci0000:00", PCI_DIR, ROOT_HUB_DIR};
    for (const char* dir : DIRS)
        if (!MakeDir(dir))
            return false;

    const std::string pci = PCI_DIR;
    // With BUS_NUMBER 1, the root hub's minor (BUS_NUMBER - 1) * 128 is 0, and its uevent names
    // bus/usb/001/001.
    const std::string hub = ROOT_HUB_DIR;
    // The && chain stops at the first failing file or link, leaving what was already written for
    // Remove to delete.
    return WriteFile(pci + "/vendor", "0x8086\n") && WriteFile(pci + "/device", "0xa36d\n")
        && WriteFile(pci + "/class", "0x0c0330\n")
        && WriteFile(pci + "/uevent", "DRIVER=xhci_hcd\nPCI_CLASS=C0330\nPCI_ID=8086:A36D\n"
                                      "PCI_SUBSYS_ID=8086:7270\nPCI_SLOT_NAME=0000:00:14.0\n"
                                      "MODALIAS=pci:v00008086d0000A36Dsv00008086sd00007270bc0Csc03i30\n")
        && Link(pci + "/subsystem", "bus/pci") && Link(pci + "/driver", "bus/pci/drivers/xhci_hcd")
        && Link("bus/pci/devices/0000:00:14.0", pci)
        && WriteFile(hub + "/idVendor", "1d6b\n") && WriteFile(hub + "/idProduct", "0002\n")
        && WriteFile(hub + "/bcdDevice", "0601\n") && WriteFile(hub + "/bDeviceClass", "09\n")
        && WriteFile(hub + "/bNumInterfaces", " 1\n") && WriteFile(hub + "/manufacturer", "Linux 6.1.0 xhci-hcd\n")
        && WriteFile(hub + "/product", "xHCI Host Controller\n") && WriteFile(hub + "/serial", "0000:00:14.0\n")
        && WriteFile(hub + "/busnum", format("%u\n", BUS_NUMBER)) && WriteFile(hub + "/devnum", "1\n")
        && WriteFile(hub + "/devpath", "0\n") && WriteFile(hub + "/maxchild", "12\n")
        && WriteFile(hub + "/speed", "480\n") && WriteFile(hub + "/version", " 2.00\n")
        && WriteFile(hub + "/dev", format("%u:%u\n", USB_DEVICE_MAJOR, (BUS_NUMBER - 1) * 128))
        && WriteFile(hub + "/uevent", format("MAJOR=%u\nMINOR=%u\nDEVNAME=bus/usb/%03u/001\nDEVTYPE=usb_device\n"
                                             "DRIVER=usb\nPRODUCT=1d6b/2/601\nTYPE=9/0/1\nBUSNUM=%03u\nDEVNUM=001\n",
                                             USB_DEVICE_MAJOR, (BUS_NUMBER - 1) * 128, BUS_NUMBER, BUS_NUMBER))
        && Link(hub + "/subsystem", "bus/usb") && Link(hub + "/driver", "bus/usb/drivers/usb")
        && Link("bus/usb/devices/usb1", hub);
}

bool CSimSysfsTree::WriteUsbDevice(const std::string& dir, unsigned deviceNumber)
{
    // For bus 1 and device number 2 this gives minor 1, and the uevent's DEVNAME is
    // bus/usb/001/002.
    const unsigned minor = (BUS_NUMBER - 1) * 128 + deviceNumber - 1;
    // PRODUCT uses unpadded hex (7a3c/11/100), while the idVendor-style files below use four
    // padded digits.
    const std::string uevent = format("MAJOR=%u\nMINOR=%u\nDEVNAME=bus/usb/%03u/%03u\nDEVTYPE=usb_device\n"
                                      "DRIVER=usb\nPRODUCT=%x/%x/%x\nTYPE=0/0/0\nBUSNUM=%03u\nDEVNUM=%03u\n",
                                      USB_DEVICE_MAJOR, minor, BUS_NUMBER, deviceNumber, unsigned(VENDOR_ID),
                                      unsigned(PRODUCT_ID), unsigned(BCD_DEVICE), BUS_NUMBER, deviceNumber);
    // Unlike WriteUsbInterface and WriteHidDevice, this does not create dir; Plug makes it first.
    // The "descriptors" file is binary, with no trailing newline.
    return WriteFile(dir + "/idVendor", format("%04x\n", VENDOR_ID))
        && WriteFile(dir + "/idProduct", format("%04x\n", PRODUCT_ID))
        && WriteFile(dir + "/bcdDevice", format("%04x\n", BCD_DEVICE))
        && WriteFile(dir + "/manufacturer", std::string(MANUFACTURER) + "\n")
        && WriteFile(dir + "/product", std::string(PRODUCT) + "\n")
        && WriteFile(dir + "/serial", std::string(SERIAL) + "\n")
        && WriteFile(dir + "/bDeviceClass", "00\n") && WriteFile(dir + "/bDeviceSubClass", "00\n")
        && WriteFile(dir + "/bDeviceProtocol", "00\n") && WriteFile(dir + "/bMaxPacketSize0", "64\n")
        && WriteFile(dir + "/bNumConfigurations", "1\n") && WriteFile(dir + "/bConfigurationValue", "1\n")
        && WriteFile(dir + "/bNumInterfaces", " 1\n") && WriteFile(dir + "/bmAttributes", "80\n")
        && WriteFile(dir + "/bMaxPower", "100mA\n")
        && WriteFile(dir + "/busnum", format("%u\n", BUS_NUMBER))
        && WriteFile(dir + "/devnum", format("%u\n", deviceNumber)) && WriteFile(dir + "/devpath", "2\n")
        && WriteFile(dir + "/speed", "12\n") && WriteFile(dir + "/version", " 2.00\n")
        && WriteFile(dir + "/maxchild", "0\n") && WriteFile(dir + "/removable", "removable\n")
        && WriteFile(dir + "/authorized", "1\n") && WriteFile(dir + "/descriptors", UsbDescriptors())
        && WriteFile(dir + "/dev", format("%u:%u\n", USB_DEVICE_MAJOR, minor))
        && WriteFile(dir + "/uevent", uevent)
        && Link(dir + "/subsystem", "bus/usb") && Link(dir + "/driver", "bus/usb/drivers/usb");
}

bool CSimSysfsTree::WriteUsbInterface(const std::string& dir)
{
    const std::string uevent = "DEVTYPE=usb_interface\nDRIVER=usbhid\n"
                             + format("PRODUCT=%x/%x/%x\n", VENDOR_ID, PRODUCT_ID, BCD_DEVICE)
                             + "TYPE=0/0/0\nINTERFACE=3/0/0\nMODALIAS=" + MODALIAS_USB + "\n";
    // Creates its own directory, so the caller passes a path whose parent already exists.
    return MakeDir(dir) && WriteFile(dir + "/bInterfaceNumber", "00\n")
        && WriteFile(dir + "/bAlternateSetting", " 0\n") && WriteFile(dir + "/bNumEndpoints", "02\n")
        && WriteFile(dir + "/bInterfaceClass", "03\n") && WriteFile(dir + "/bInterfaceSubClass", "00\n")
        && WriteFile(dir + "/bInterfaceProtocol", "00\n") && WriteFile(dir + "/authorized", "1\n")
        && WriteFile(dir + "/supports_autosuspend", "1\n")
        && WriteFile(dir + "/modalias", std::string(MODALIAS_USB) + "\n") && WriteFile(dir + "/uevent", uevent)
        && Link(dir + "/subsystem", "bus/usb") && Link(dir + "/driver", "bus/usb/drivers/usbhid");
}

bool CSimSysfsTree::WriteHidDevice(const std::string& dir, unsigned hidNumber, unsigned hidrawNumber)
{
    const std::vector<std::uint8_t>& descriptor = ReportDescriptor();
    // HID_ID pads each field to eight hex digits, unlike the four-digit device name.
    const std::string uevent = std::string("DRIVER=hid-generic\n")
                             + format("HID_ID=0003:%08X:%08X\n", VENDOR_ID, PRODUCT_ID) + "HID_NAME="
                             + MANUFACTURER + " " + PRODUCT + "\nHID_PHYS=" + HID_PHYS + "\nHID_UNIQ=" + SERIAL
                             + "\nMODALIAS=" + MODALIAS_HID + "\n";
    // The hidraw node directory sits two levels below the HID device directory, inside an
    // intermediate "hidraw" directory.
    const std::string raw = dir + "/hidraw/" + format("hidraw%u", hidrawNumber);
    // The minor number equals hidrawNumber.
    const std::string node = format("MAJOR=%u\nMINOR=%u\nDEVNAME=hidraw%u\n", HIDRAW_MAJOR, hidrawNumber, hidrawNumber);
    // Creates dir/hidraw before raw, and the "device" link last. That link climbs three levels
    // from raw to the interface directory and names the HID device from there.
    return MakeDir(dir) && WriteFile(dir + "/uevent", uevent)
        && WriteFile(dir + "/report_descriptor", std::string(descriptor.begin(), descriptor.end()))
        && WriteFile(dir + "/country", "00\n") && WriteFile(dir + "/modalias", std::string(MODALIAS_HID) + "\n")
        && Link(dir + "/subsystem", "bus/hid") && Link(dir + "/driver", "bus/hid/drivers/hid-generic")
        && MakeDir(dir + "/hidraw") && MakeDir(raw)
        && WriteFile(raw + "/dev", format("%u:%u\n", HIDRAW_MAJOR, hidrawNumber)) && WriteFile(raw + "/uevent", node)
        && Link(raw + "/subsystem", "class/hidraw") && Symlink(raw + "/device", "../../../" + HidDeviceName(hidNumber));
}

bool CSimSysfsTree::Plug(unsigned hidNumber, unsigned hidrawNumber, unsigned deviceNumber)
{
    // Plugging before Create or a second time sets errno to EINVAL so that Fail has a reason to
    // report.
    if (!m_bCreated || m_bPlugged) {
        errno = EINVAL;
        return Fail("cannot plug in");
    }
    // Built under the staging name: its links climb as many levels as the
    // final place's do, so they hold after the rename.
    const std::string staging = STAGING_DIR;
    const std::string interface = staging + "/" + USB_INTERFACE_NAME;
    const std::string hid = interface + "/" + HidDeviceName(hidNumber);
    const std::string finalDir = USB_DEVICE_DIR;
    const std::string finalHid = finalDir + "/" + USB_INTERFACE_NAME + "/" + HidDeviceName(hidNumber);
    const std::string hidraw = format("hidraw%u", hidrawNumber);
    // Removes any staging directory left over from an earlier failed attempt, since MakeDir would
    // otherwise fail with EEXIST.
    remove_tree(GetSysRoot() + "/" + staging);
    // On any failure the partly written staging tree is deleted, and the object stays unplugged.
    if (!MakeDir(staging) || !WriteUsbDevice(staging, deviceNumber) || !WriteUsbInterface(interface)
        || !WriteHidDevice(hid, hidNumber, hidrawNumber)) {
        remove_tree(GetSysRoot() + "/" + staging);
        return false;
    }
    // The rename swaps the complete subtree in as one step. It fails if a non-empty 1-2 directory
    // is already there.
    if (::rename((GetSysRoot() + "/" + staging).c_str(), (GetSysRoot() + "/" + finalDir).c_str()) != 0) {
        Fail("cannot move the USB device into place");
        remove_tree(GetSysRoot() + "/" + staging);
        return false;
    }
    // The state is recorded before the links are made, so if a link fails, Unplug still runs and
    // RemoveLinks knows which names to delete.
    m_bPlugged = true;
    m_HidNumber = hidNumber;
    m_HidrawNumber = hidrawNumber;
    // The links target the final path, not the staging one, because they are made only after the
    // rename.
    return Link(USB_DEVICE_LINK, finalDir)
        && Link(USB_INTERFACE_LINK, finalDir + "/" + USB_INTERFACE_NAME)
        && Link("bus/hid/devices/" + HidDeviceName(hidNumber), finalHid)
        && Link("class/hidraw/" + hidraw, finalHid + "/hidraw/" + hidraw);
}

bool CSimSysfsTree::RemoveLinks()
{
    // Built from the numbers stored by Plug, in the reverse order of their creation.
    const std::string links[] = {"class/hidraw/" + format("hidraw%u", m_HidrawNumber),
                                 "bus/hid/devices/" + HidDeviceName(m_HidNumber), USB_INTERFACE_LINK,
                                 USB_DEVICE_LINK};
    bool bOk = true;
    for (const std::string& link : links) {
        const std::string path = GetSysRoot() + "/" + link;
        // ENOENT is ignored so that links Plug never got to make do not count as failures. The
        // loop carries on after a failure, so m_Error holds the last one.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            bOk = Fail("cannot remove " + path);
    }
    return bOk;
}

bool CSimSysfsTree::Unplug()
{
    // Not plugged is not an error.
    if (!m_bPlugged)
        return true;
    // Cleared first, so a repeated call returns true even if this one fails partway.
    m_bPlugged = false;
    bool bOk = RemoveLinks();
    const std::string gone = GetSysRoot() + "/" + STAGING_DIR;
    // Renames the device to the hidden staging name so it vanishes from 1-2 in one step before
    // being deleted piece by piece.
    if (::rename((GetSysRoot() + "/" + USB_DEVICE_DIR).c_str(), gone.c_str()) != 0)
        bOk = Fail("cannot move the USB device away");
    remove_tree(gone);
    return bOk;
}

void CSimSysfsTree::Remove()
{
    // Makes Remove safe to call more than once, as the destructor does after an explicit call.
    if (!m_bCreated)
        return;
    m_bCreated = false;
    m_bPlugged = false;
    // Deleting the whole sys root also removes every link and any device still plugged in, without
    // Unplug.
    remove_tree(GetSysRoot());
    remove_tree(GetDevRoot());
}
