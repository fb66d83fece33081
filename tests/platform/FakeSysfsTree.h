// Test support: a sysfs and dev tree in a temporary directory, laid out as
// the kernel shows USB HID devices with hidraw nodes, for the hidraw
// provider to find. Device nodes are listening SOCK_SEQPACKET sockets, as
// km90-sim makes them; the test accepts the provider's connections and
// plays the device on them.
#pragma once

#include <QTest>

#include <cerrno>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace fake {

using Bytes = QByteArray;

constexpr const char* kPciDir = "devices/pci0000:00/0000:00:14.0";
constexpr int kAcceptTimeoutMs = 5000;

// The meter's descriptor: vendor page 0xFF00, 64 bytes in and out, no ids.
inline Bytes MeterDescriptor()
{
    static const unsigned char bytes[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x15, 0x00,
                                          0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x03,
                                          0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02,
                                          0xC0};
    return Bytes(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Numbered reports: id 1 in (8 bytes), id 2 out (4 bytes), id 3 feature
// (2 bytes): lengths 9, 5 and 3 with the id.
inline Bytes NumberedDescriptor()
{
    static const unsigned char bytes[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
                                          0x75, 0x08, 0x85, 0x01, 0x09, 0x02, 0x95, 0x08, 0x81, 0x02, 0x85, 0x02,
                                          0x09, 0x03, 0x95, 0x04, 0x91, 0x02, 0x85, 0x03, 0x09, 0x04, 0x95, 0x02,
                                          0xB1, 0x02, 0xC0};
    return Bytes(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A keyboard's boot report: usage page 1, usage 6, 8 bytes in: length 9.
inline Bytes KeyboardDescriptor()
{
    static const unsigned char bytes[] = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x08,
                                          0x95, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x81, 0x00, 0xC0};
    return Bytes(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The first 18 bytes of <usbdev>/descriptors, with these string indices.
inline Bytes DeviceDescriptor(quint8 iManufacturer, quint8 iProduct, quint8 iSerialNumber)
{
    const unsigned char bytes[] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x3C, 0x7A, 0x11, 0x00, 0x00, 0x01,
                                   iManufacturer, iProduct, iSerialNumber, 1};
    return Bytes(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The attribute files of a USB device; an unset one is not written.
struct UsbDevice {
    QString name = "1-2"; // bus 1, port 2 of the root hub
    std::optional<Bytes> idVendor = Bytes("7a3c\n");
    std::optional<Bytes> idProduct = Bytes("0011\n");
    std::optional<Bytes> bcdDevice = Bytes("0100\n");
    std::optional<Bytes> bNumInterfaces = Bytes(" 1\n");
    std::optional<Bytes> manufacturer = Bytes("KAVRO\n");
    std::optional<Bytes> product = Bytes("KM-90\n");
    std::optional<Bytes> serial = Bytes("KM90-03-4711\n");
    std::optional<Bytes> descriptors = DeviceDescriptor(1, 2, 3);
};

inline Bytes HidUevent(quint16 bus, quint16 vendorId, quint16 productId)
{
    return QString::asprintf("DRIVER=hid-generic\nHID_ID=%04X:%08X:%08X\nHID_NAME=Test\nHID_PHYS=usb-0000:00:14.0-2/"
                             "input0\nMODALIAS=hid:b%04Xg0001v%08Xp%08X\n",
                             bus, vendorId, productId, bus, vendorId, productId)
        .toLatin1();
}

class Tree {
public:
    Tree() { LayOut(); }

    ~Tree() { CloseNodes(); }

    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    bool IsValid() const { return m_dir.isValid(); }
    QString Root() const { return m_dir.path(); }
    QString Sys() const { return m_dir.path() + "/sys"; }
    QString Dev() const { return m_dir.path() + "/dev"; }
    QString Node(int hidraw) const { return Dev() + "/hidraw" + QString::number(hidraw); }

    // The empty sys and dev trees, made again after RemoveAll.
    void LayOut()
    {
        for (const QString& dir : {QString("class/hidraw"), QString(kPciDir), QString("bus/usb/devices")})
            QDir().mkpath(Sys() + "/" + dir);
        QDir().mkpath(Dev());
    }

    // Takes everything away, as km90-sim does when it ends: the nodes, then
    // the dev and sys trees, with bRoot also the directory above them.
    void RemoveAll(bool bRoot)
    {
        CloseNodes();
        QDir(Dev()).removeRecursively();
        QDir(Sys()).removeRecursively();
        if (bRoot)
            QDir().rmdir(Root());
    }

    // The USB device's directory below its root hub and hubs (which are
    // made as needed), with its attribute files.
    QString AddUsbDevice(const UsbDevice& device)
    {
        const QString bus = device.name.section('-', 0, 0);
        QString dir = Sys() + "/" + kPciDir + "/usb" + bus;
        const QStringList ports = device.name.section('-', 1).split('.');
        for (int i = 0; i < ports.size(); ++i)
            dir += "/" + bus + "-" + QStringList(ports.mid(0, i + 1)).join('.');
        QDir().mkpath(dir);
        const std::pair<const char*, const std::optional<Bytes>*> files[] = {
            {"idVendor", &device.idVendor},         {"idProduct", &device.idProduct},
            {"bcdDevice", &device.bcdDevice},       {"bNumInterfaces", &device.bNumInterfaces},
            {"manufacturer", &device.manufacturer}, {"product", &device.product},
            {"serial", &device.serial},             {"descriptors", &device.descriptors}};
        for (const auto& file : files) {
            if (file.second->has_value())
                Write(dir + "/" + file.first, **file.second);
        }
        return dir;
    }

    // A USB interface of the device, "<device>:1.<number>".
    QString AddInterface(const QString& usbDeviceDir, int number)
    {
        const QString dir = usbDeviceDir + "/" + QFileInfo(usbDeviceDir).fileName() + ":1." + QString::number(number);
        QDir().mkpath(dir);
        Write(dir + "/bInterfaceNumber", QString::asprintf("%02x\n", number).toLatin1());
        Write(dir + "/bInterfaceClass", "03\n");
        return dir;
    }

    // A HID device below parentDir with its hidraw<hidraw> entry and class
    // link; with bNode also its node. Returns the HID device's directory.
    QString AddHid(const QString& parentDir, int hidNumber, int hidraw, const Bytes& uevent, const Bytes& descriptor,
                   bool bNode = true)
    {
        const QString name = QString::asprintf("0003:7A3C:0011.%04X", hidNumber);
        const QString dir = parentDir + "/" + name;
        const QString raw = dir + "/hidraw/hidraw" + QString::number(hidraw);
        QDir().mkpath(raw);
        Write(dir + "/uevent", uevent);
        Write(dir + "/report_descriptor", descriptor);
        Write(raw + "/dev", QString::asprintf("243:%d\n", hidraw).toLatin1());
        Write(raw + "/uevent", QString::asprintf("MAJOR=243\nMINOR=%d\nDEVNAME=hidraw%d\n", hidraw, hidraw).toLatin1());
        QFile::link(raw, Sys() + "/class/hidraw/hidraw" + QString::number(hidraw));
        if (bNode)
            AddNode(hidraw);
        return dir;
    }

    // The common case: a single-interface meter.
    QString AddMeter(const UsbDevice& device, int hidNumber, int hidraw, const Bytes& descriptor = MeterDescriptor())
    {
        const QString interface = AddInterface(AddUsbDevice(device), 0);
        return AddHid(interface, hidNumber, hidraw, HidUevent(3, 0x7A3C, 0x0011), descriptor);
    }
    QString AddMeter(const QString& name, int hidNumber, int hidraw, const Bytes& descriptor = MeterDescriptor())
    {
        UsbDevice device;
        device.name = name;
        return AddMeter(device, hidNumber, hidraw, descriptor);
    }

    // Takes a hidraw entry away as the kernel does: node, class link, then
    // the directory of the USB device (or whatever dir names).
    void Remove(int hidraw, const QString& dir)
    {
        RemoveNode(hidraw);
        QFile::remove(Sys() + "/class/hidraw/hidraw" + QString::number(hidraw));
        QDir(dir).removeRecursively();
    }

    // The node, listening; with a mode, it is made under another name and
    // moved into place with that mode, so that it never shows with another.
    bool AddNode(int hidraw, std::optional<mode_t> mode = std::nullopt)
    {
        const QByteArray node = QFile::encodeName(Node(hidraw));
        const QByteArray path = mode ? QFile::encodeName(Dev() + "/.new-node") : node;
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd < 0 || std::size_t(path.size()) >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0
            || (mode && (::chmod(path.constData(), *mode) != 0 || ::rename(path.constData(), node.constData()) != 0))) {
            ::close(fd);
            return false;
        }
        m_listeners[hidraw] = fd;
        return true;
    }

    void RemoveNode(int hidraw)
    {
        const auto it = m_listeners.find(hidraw);
        if (it != m_listeners.end()) {
            ::close(it->second);
            m_listeners.erase(it);
        }
        QFile::remove(Node(hidraw));
    }

    // The next connection to the node, or -1 when none comes in time. The
    // tree closes it at the end.
    int Accept(int hidraw, int timeoutMs = kAcceptTimeoutMs)
    {
        const auto it = m_listeners.find(hidraw);
        if (it == m_listeners.end())
            return -1;
        pollfd ready{it->second, POLLIN, 0};
        if (::poll(&ready, 1, timeoutMs) != 1)
            return -1;
        const int fd = ::accept4(it->second, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            m_accepted.push_back(fd);
        return fd;
    }

    static void Write(const QString& path, const Bytes& contents)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(contents);
    }

private:
    void CloseNodes()
    {
        for (const auto& entry : m_listeners) {
            ::close(entry.second);
            QFile::remove(Node(entry.first));
        }
        m_listeners.clear();
        for (const int fd : m_accepted)
            ::close(fd);
        m_accepted.clear();
    }

    QTemporaryDir m_dir;
    std::map<int, int> m_listeners; // hidraw number -> listening socket
    std::vector<int> m_accepted;
};

// What a connection receives next, empty at end of file or time-out.
inline Bytes Receive(int fd, int timeoutMs)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1)
        return Bytes();
    Bytes data(16384, '\0');
    const ssize_t got = ::recv(fd, data.data(), std::size_t(data.size()), MSG_DONTWAIT);
    data.resize(got > 0 ? int(got) : 0);
    return data;
}

inline bool Send(int fd, const Bytes& report)
{
    return ::send(fd, report.constData(), std::size_t(report.size()), MSG_NOSIGNAL) == report.size();
}

} // namespace fake
