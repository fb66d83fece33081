#ifndef CSIMSYSFSTREE_H
#define CSIMSYSFSTREE_H

// The sysfs entries of one simulated KM-90 on USB, laid out under a root
// directory as the kernel shows a full-speed HID device on port 2 of the
// root hub of bus 1 (an xHCI controller at PCI 0000:00:14.0):
//
//   <root>/sys/devices/pci0000:00/0000:00:14.0/            PCI controller
//     usb1/                                                 root hub
//       1-2/                                                the meter (USB device)
//         1-2:1.0/                                          its interface 0, class 03
//           0003:7A3C:0011.<hid>/                           HID device: uevent, report_descriptor
//             hidraw/hidraw<n>/                             dev, uevent
//   <root>/sys/class/hidraw/hidraw<n>   -> ../../devices/.../hidraw/hidraw<n>
//   <root>/sys/bus/usb/devices/{usb1,1-2,1-2:1.0}, <root>/sys/bus/hid/devices/0003:7A3C:0011.<hid>
//                                        -> the device directories
//
// Every device directory has a relative "subsystem" link (and "driver"
// where the kernel binds one); the hidraw directory has a "device" link to
// its HID device. Attribute files hold exactly what the kernel prints,
// newline included. <root>/dev is created empty; the device node is the
// caller's (CSimHidrawNode).
//
// Plug() builds the USB device's subtree under a hidden name and renames
// it into place, so a reader never sees it half written; Unplug() renames
// it away before deleting it. Links are made after the subtree appears and
// removed before it goes.
//
// Not thread-safe; used from one thread. Failures return false with the
// reason in GetError().

#include <cstdint>
#include <string>
#include <vector>

class CSimSysfsTree
{
public:
    static constexpr std::uint16_t VENDOR_ID = 0x7A3C;
    static constexpr std::uint16_t PRODUCT_ID = 0x0011;
    static constexpr std::uint16_t BCD_DEVICE = 0x0100;
    static constexpr unsigned HIDRAW_MAJOR = 243;
    static constexpr unsigned USB_DEVICE_MAJOR = 189;
    static constexpr unsigned BUS_NUMBER = 1;
    static constexpr const char* MANUFACTURER = "KAVRO";
    static constexpr const char* PRODUCT = "KM-90";
    static constexpr const char* SERIAL = "KM90-03-4711";
    // The string indices its device descriptor names.
    static constexpr std::uint8_t I_MANUFACTURER = 1;
    static constexpr std::uint8_t I_PRODUCT = 2;
    static constexpr std::uint8_t I_SERIAL_NUMBER = 3;

    // Paths below the sys root.
    static constexpr const char* USB_DEVICE_DIR = "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    static constexpr const char* USB_INTERFACE_NAME = "1-2:1.0";

    // The meter's report descriptor: vendor page 0xFF00, one application
    // collection, 64 bytes in and 64 bytes out, no report id.
    static const std::vector<std::uint8_t>& ReportDescriptor();

    // The USB device's "descriptors" file: its device descriptor, then its
    // configuration (one HID interface, an interrupt IN and OUT endpoint).
    static std::string UsbDescriptors();

    // root must exist; <root>/sys and <root>/dev must not.
    explicit CSimSysfsTree(std::string root);
    ~CSimSysfsTree(); // removes what Create() made

    CSimSysfsTree(const CSimSysfsTree&) = delete;
    CSimSysfsTree& operator=(const CSimSysfsTree&) = delete;

    // Makes <root>/sys with the controller, the root hub and the bus and
    // class directories, and an empty <root>/dev.
    bool Create();

    // Adds the meter as HID device number hidNumber (the .0001 of its
    // name), with node hidraw<hidrawNumber>, at USB address deviceNumber.
    bool Plug(unsigned hidNumber, unsigned hidrawNumber, unsigned deviceNumber);

    // Takes the meter's entries away; true also when it is not plugged in.
    bool Unplug();

    // Removes <root>/sys and <root>/dev with everything below them.
    void Remove();

    const std::string& GetRoot() const { return m_Root; }
    std::string GetSysRoot() const { return m_Root + "/sys"; }
    std::string GetDevRoot() const { return m_Root + "/dev"; }
    // "0003:7A3C:0011.0001"
    static std::string HidDeviceName(unsigned hidNumber);
    const std::string& GetError() const { return m_Error; }

private:
    bool MakeDir(const std::string& relative);
    bool WriteFile(const std::string& relative, const std::string& contents);
    bool Link(const std::string& relative, const std::string& targetRelative);
    bool Symlink(const std::string& relative, const std::string& target);
    bool Fail(const std::string& what);
    bool WriteUsbDevice(const std::string& dir, unsigned deviceNumber);
    bool WriteUsbInterface(const std::string& dir);
    bool WriteHidDevice(const std::string& dir, unsigned hidNumber, unsigned hidrawNumber);
    bool RemoveLinks();

    std::string m_Root;
    std::string m_Error;
    bool m_bCreated = false;
    bool m_bPlugged = false;
    unsigned m_HidNumber = 0;
    unsigned m_HidrawNumber = 0;
};

#endif // CSIMSYSFSTREE_H
