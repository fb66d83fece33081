// km90-sim as a subprocess: the tree it lays out (read with the sysfs and
// descriptor parsers a provider uses), the socket node's hidraw semantics
// (replies, every reader gets every report, the bound on unread reports,
// a stalled device), its faults, unplug and replug, the log of what the
// meter takes and sends, and the clean-up at its end.

#include "HidReportDescriptor.h"
#include "SysfsAttributes.h"

#include <QProcess>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

// Each test starts km90-sim through Sim with QProcess and watches its stdout for the tree line and
// other status lines. A Client, one socket per open file, talks to the hidraw node as a
// SOCK_SEQPACKET peer. Requests are 65-byte output reports built by Request. Replies and events
// come back as 64-byte reports whose first byte is the command or the event or diagnostic id, and
// IsReply tells these apart. Tree files are read with ReadAll and handed to the sysfs and
// descriptor parsers through View. Tests marked _data run one body over several sets of simulator
// options.
constexpr int START_TIMEOUT_MS = 10000;
// Wait for one expected reply; cases where no reply should come use shorter waits of their own.
constexpr int REPLY_TIMEOUT_MS = 2000;
constexpr std::size_t OUTPUT_REPORT_BYTES = 65; // report id 0 + 64
constexpr std::size_t INPUT_REPORT_BYTES = 64;  // no report id on reads
// First bytes of unsolicited reports; any other first byte marks a reply to a request.
constexpr std::uint8_t EVENT_REPORT = 0xE0;
constexpr std::uint8_t DIAGNOSTIC_REPORT = 0xEF;
// Command bytes, sent at offset 1 of a request and read back at offset 0 of its reply.
constexpr std::uint8_t CMD_SYSINFO = 0x00;
constexpr std::uint8_t CMD_PARAM_INFO = 0x04;
constexpr std::uint8_t CMD_PARAM_SET = 0x06;
constexpr std::uint8_t CMD_ECHO = 0x1F;
// Event codes found in the 3-byte entries of an event report.
constexpr std::uint8_t EV_SYS_ALIVE = 1;
constexpr std::uint8_t EV_SPL_VALUE = 52;
constexpr std::uint8_t EV_SPL_VUBAR = 53;
// Checked against the sent count the simulator prints for a connection that never reads.
constexpr int UNREAD_BOUND = 63;

// Path below the sys root where the USB device lies; the interface, HID device and hidraw node all
// sit beneath it.
const QString USB_DEVICE = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";

// Example: Request(CMD_ECHO, 0, {0x5A}) gives 00 1F 00 01 5A followed by 60 zeros. The length byte
// can be overwritten afterwards, as logOfRequests_data does.
Bytes Request(std::uint8_t command, std::uint8_t index = 0, const Bytes& payload = {})
{
    Bytes report(OUTPUT_REPORT_BYTES, 0);
    report[1] = command;
    report[2] = index;
    report[3] = std::uint8_t(payload.size());
    std::copy(payload.begin(), payload.end(), report.begin() + 4);
    return report;
}

bool IsReply(const Bytes& report)
{
    // An empty report means end of file and is not a reply; ReceiveReply checks for it separately.
    return !report.empty() && report[0] != EVENT_REPORT && report[0] != DIAGNOSTIC_REPORT;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    // An unreadable file yields empty bytes rather than an error.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::string_view View(const QByteArray& bytes)
{
    // The view borrows the array's storage. Callers pass temporaries, which last until the end of
    // the full expression that parses them.
    return {bytes.constData(), std::size_t(bytes.size())};
}

bool IsSocket(const QString& path)
{
    struct stat info;
    // lstat does not follow links, so a link to a socket does not count.
    return ::lstat(path.toLocal8Bit().constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// One open "file" of the node: a client end of the socket.
class Client
{
public:
    Client() = default;
    ~Client()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The send buffer has to be set before connect. The kernel raises a request of 1 to its
    // minimum, which is the small buffer stalled relies on.
    bool Connect(const QString& path, int sendBufferBytes = 0)
    {
        m_Fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (sendBufferBytes > 0)
            ::setsockopt(m_Fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray local = path.toLocal8Bit();
        // A path too long for sun_path with its terminating zero is refused. The address was
        // zero-filled, so the copied path is terminated.
        if (m_Fd < 0 || std::size_t(local.size()) >= sizeof address.sun_path)
            return false;
        std::memcpy(address.sun_path, local.constData(), std::size_t(local.size()));
        return ::connect(m_Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool Send(const Bytes& report, int flags = 0)
    {
        // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE. A seqpacket
        // record is sent whole or not at all, so comparing with the size detects failure.
        return ::send(m_Fd, report.data(), report.size(), MSG_NOSIGNAL | flags) == ssize_t(report.size());
    }

    // The next report, an empty one at end of file, nothing on time-out.
    std::optional<Bytes> Receive(int timeoutMs)
    {
        pollfd entry{m_Fd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) != 1)
            return std::nullopt;
        // 256 bytes is more than any report, so no record is cut. MSG_DONTWAIT keeps recv from
        // blocking once poll has said the socket is readable.
        Bytes report(256);
        const ssize_t length = ::recv(m_Fd, report.data(), report.size(), MSG_DONTWAIT);
        if (length < 0)
            return std::nullopt;
        // After a hang-up recv returns 0, which gives the empty report that means end of file.
        report.resize(std::size_t(length));
        return report;
    }

    // The next reply, skipping event and diagnostic reports.
    std::optional<Bytes> ReceiveReply(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const std::optional<Bytes> report = Receive(int(deadline.remainingTime()));
            // Empty reports are returned as well, so end of file ends the wait instead of running
            // to the deadline.
            if (report && (report->empty() || IsReply(*report)))
                return report;
        }
        return std::nullopt;
    }

    // Every report that has arrived, without waiting.
    std::vector<Bytes> Drain()
    {
        std::vector<Bytes> reports;
        // Receive(0) stops at the first moment nothing is queued; end of file also stops the loop
        // and is not included.
        while (std::optional<Bytes> report = Receive(0)) {
            if (report->empty())
                break;
            reports.push_back(*report);
        }
        return reports;
    }

    // Reads until end of file; false if it does not come in time.
    bool WaitForEndOfFile(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            const std::optional<Bytes> report = Receive(int(deadline.remainingTime()));
            if (report && report->empty())
                return true;
        }
        return false;
    }

    short Poll(short events, int timeoutMs) const
    {
        pollfd entry{m_Fd, events, 0};
        // Returns revents, or 0 on time-out or error.
        return ::poll(&entry, 1, timeoutMs) == 1 ? entry.revents : 0;
    }

    int Fd() const { return m_Fd; }

private:
    int m_Fd = -1;
};

// km90-sim running with its tree in a temporary directory.
class Sim
{
public:
    bool Start(const QStringList& args = {}, bool bOwnRoot = false)
    {
        // --exit-with-parent always comes first. Without bOwnRoot the temporary directory is
        // passed as --root. With it, the simulator picks its own directory, which endRemovesTree
        // expects it to delete.
        QStringList all = QStringList{"--exit-with-parent"} + args;
        if (!bOwnRoot)
            all << "--root" << m_Dir.path();
        m_Process.start(KM90_SIM_EXECUTABLE, all);
        const QString line = WaitForLine("km90-sim: tree at ", START_TIMEOUT_MS);
        // The root is the text between the 18-character prefix and the next space, so "km90-sim:
        // tree at /tmp/x (...)" gives /tmp/x. With no space, indexOf returns -1 and mid's negative
        // length takes the rest of the line.
        const int space = line.indexOf(' ', 18);
        m_Root = line.mid(18, space - 18);
        return !m_Root.isEmpty();
    }

    ~Sim()
    {
        if (m_Process.state() != QProcess::NotRunning) {
            Signal(SIGTERM);
            m_Process.waitForFinished(5000);
        }
    }

    // The first line from now on that starts with prefix; empty on time-out.
    QString WaitForLine(const QString& prefix, int timeoutMs)
    {
        return WaitForLine([&prefix](const QString& line) { return line.startsWith(prefix); }, timeoutMs);
    }

    // The first line from now on that matches; empty on time-out.
    QString WaitForLine(const std::function<bool(const QString&)>& matches, int timeoutMs)
    {
        // Lines already buffered are checked first, then waitForReadyRead blocks for more. Lines
        // that don't match are consumed and lost, so a later wait sees only newer output.
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (m_Process.canReadLine()) {
                // trimmed strips the newline, so matchers and compares see the bare text.
                const QString line = QString::fromLocal8Bit(m_Process.readLine()).trimmed();
                if (matches(line))
                    return line;
            }
            if (deadline.hasExpired() || !m_Process.waitForReadyRead(int(deadline.remainingTime())))
                return QString();
        }
    }

    void Signal(int signal) { ::kill(pid_t(m_Process.processId()), signal); }
    QProcess& Process() { return m_Process; }
    QString Root() const { return m_Root; }
    QString Sys() const { return m_Root + "/sys"; }
    // Socket node hidrawN under root/dev; the number rises on replug, for example to hidraw1.
    QString Node(int n) const { return m_Root + "/dev/hidraw" + QString::number(n); }
    QString TempDir() const { return m_Dir.path(); }

private:
    QTemporaryDir m_Dir;
    QProcess m_Process;
    QString m_Root;
};

std::uint32_t HexAttribute(const QString& path, std::uint32_t maxValue)
{
    // Starts at 0xFFFFFFFF so a failed parse shows up as a value no comparison expects; maxValue
    // bounds the accepted number.
    std::uint32_t value = 0xFFFFFFFF;
    ParseHexAttribute(View(ReadAll(path)), maxValue, &value);
    return value;
}

std::uint32_t DecimalAttribute(const QString& path)
{
    std::uint32_t value = 0xFFFFFFFF;
    // The decimal attributes read here are bounded to 0xFFFF.
    ParseDecimalAttribute(View(ReadAll(path)), 0xFFFF, &value);
    return value;
}

} // namespace

class TestKm90Sim : public QObject
{
    Q_OBJECT

private slots:
    void tree();
    void identity();
    void everyReaderGetsEveryReport();
    void unreadReportsAreBounded();
    void streamCountsWhatEachConnectionGot();
    void faults_data();
    void faults();
    void aliveTicks_data();
    void aliveTicks();
    void stalled_data();
    void stalled();
    void unplugAndReplug_data();
    void unplugAndReplug();
    void endRemovesTree_data();
    void endRemovesTree();
    void badOptions_data();
    void badOptions();
    void logOfRequests_data();
    void logOfRequests();
    void logOfEvents();
};

void TestKm90Sim::tree()
{
    Sim sim;
    QVERIFY(sim.Start());
    // With --root the printed root is exactly the temporary directory.
    QCOMPARE(sim.Root(), sim.TempDir());

    const QString usb = sim.Sys() + USB_DEVICE;
    QCOMPARE(HexAttribute(usb + "/idVendor", 0xFFFF), 0x7A3Cu);
    QCOMPARE(HexAttribute(usb + "/idProduct", 0xFFFF), 0x0011u);
    QCOMPARE(DecimalAttribute(usb + "/bNumInterfaces"), 1u);
    QCOMPARE(DecimalAttribute(usb + "/busnum"), 1u);
    QCOMPARE(DecimalAttribute(usb + "/devnum"), 2u);
    std::string manufacturer, product, serial;
    QVERIFY(ParseStringAttribute(View(ReadAll(usb + "/manufacturer")), &manufacturer));
    QVERIFY(ParseStringAttribute(View(ReadAll(usb + "/product")), &product));
    QVERIFY(ParseStringAttribute(View(ReadAll(usb + "/serial")), &serial));
    QCOMPARE(manufacturer, std::string("KAVRO"));
    QCOMPARE(product, std::string("KM-90"));
    QVERIFY(!serial.empty());

    const QString interface = usb + "/1-2:1.0";
    QCOMPARE(HexAttribute(interface + "/bInterfaceNumber", 0xFF), 0u);
    QCOMPARE(HexAttribute(interface + "/bInterfaceClass", 0xFF), 3u);

    // The HID device directory ends in .0001; after a replug it becomes .0002, as unplugAndReplug
    // checks.
    const QString hid = interface + "/0003:7A3C:0011.0001";
    hid_uevent_t uevent;
    QVERIFY(ParseHidUevent(View(ReadAll(hid + "/uevent")), &uevent));
    QCOMPARE(uevent.bus, std::uint16_t(3));
    QCOMPARE(uevent.vendorId, std::uint16_t(0x7A3C));
    QCOMPARE(uevent.productId, std::uint16_t(0x0011));
    QCOMPARE(uevent.driver, std::string("hid-generic"));
    QCOMPARE(uevent.name, std::string("KAVRO KM-90"));
    QCOMPARE(uevent.uniq, serial);

    const QByteArray descriptor = ReadAll(hid + "/report_descriptor");
    hid_descriptor_caps_t caps;
    QCOMPARE(ParseHidReportDescriptor(reinterpret_cast<const std::uint8_t*>(descriptor.constData()),
                                      std::size_t(descriptor.size()), &caps),
             HidDescriptorResult::Ok);
    QCOMPARE(caps.inputReportByteLength, std::uint16_t(65));
    QCOMPARE(caps.outputReportByteLength, std::uint16_t(65));
    QCOMPARE(caps.featureReportByteLength, std::uint16_t(0));
    QCOMPARE(caps.usagePage, std::uint16_t(0xFF00));
    // No numbered reports, consistent with reads carrying no report id while writes start with a 0
    // byte.
    QCOMPARE(caps.bNumberedReports, false);

    const QString raw = hid + "/hidraw/hidraw0";
    // minor starts at 99 so a parse that leaves it unset cannot pass as 0.
    std::uint32_t major = 0, minor = 99;
    QVERIFY(ParseDevNumbers(View(ReadAll(raw + "/dev")), &major, &minor));
    QCOMPARE(minor, 0u);
    std::string devname, ueventMinor;
    QVERIFY(FindUeventValue(View(ReadAll(raw + "/uevent")), "DEVNAME", &devname));
    QVERIFY(FindUeventValue(View(ReadAll(raw + "/uevent")), "MINOR", &ueventMinor));
    QCOMPARE(devname, std::string("hidraw0"));
    QCOMPARE(ueventMinor, std::string("0"));

    // The class link leads to the node's directory, its device link back to
    // the HID device, and two levels above that stands the USB device.
    QCOMPARE(QFileInfo(sim.Sys() + "/class/hidraw/hidraw0").canonicalFilePath(), QFileInfo(raw).canonicalFilePath());
    QCOMPARE(QFileInfo(raw + "/device").canonicalFilePath(), QFileInfo(hid).canonicalFilePath());
    QCOMPARE(QFileInfo(hid + "/../..").canonicalFilePath(), QFileInfo(usb).canonicalFilePath());
    QCOMPARE(QFileInfo(hid + "/subsystem").canonicalFilePath(), QFileInfo(sim.Sys() + "/bus/hid").canonicalFilePath());
    QVERIFY(IsSocket(sim.Node(0)));
}

void TestKm90Sim::identity()
{
    Sim sim;
    QVERIFY(sim.Start());
    Client client;
    QVERIFY(client.Connect(sim.Node(0)));
    QVERIFY(client.Send(Request(CMD_SYSINFO)));
    const std::optional<Bytes> reply = client.ReceiveReply(REPLY_TIMEOUT_MS);
    QVERIFY(reply);
    // A reply has the command at byte 0, the status at byte 1 (1 here) and the payload length at
    // byte 2 (16 for sysinfo).
    QCOMPARE(reply->size(), INPUT_REPORT_BYTES);
    QCOMPARE((*reply)[0], CMD_SYSINFO);
    QCOMPARE((*reply)[1], std::uint8_t(1));
    QCOMPARE((*reply)[2], std::uint8_t(16));
}

// As on hidraw, every open file reads every input report: events, and the
// reply to a request that another one wrote.
void TestKm90Sim::everyReaderGetsEveryReport()
{
    Sim sim;
    QVERIFY(sim.Start());
    Client writer;
    Client listener;
    QVERIFY(writer.Connect(sim.Node(0)));
    QVERIFY(listener.Connect(sim.Node(0)));

    // Each client first waits for an event report, which shows the node has taken both connections
    // before the request is sent.
    for (Client* client : {&writer, &listener}) {
        QDeadlineTimer deadline(REPLY_TIMEOUT_MS);
        std::optional<Bytes> report;
        while (!deadline.hasExpired() && !(report && !report->empty() && (*report)[0] == EVENT_REPORT))
            report = client->Receive(int(deadline.remainingTime()));
        QVERIFY2(report && !report->empty() && (*report)[0] == EVENT_REPORT, "no event report");
    }
    QVERIFY(writer.Send(Request(CMD_ECHO, 0, {0x5A})));
    // The listener, which sent nothing, receives the reply too; the payload is at byte 3 because
    // reads carry no report id.
    for (Client* client : {&writer, &listener}) {
        const std::optional<Bytes> reply = client->ReceiveReply(REPLY_TIMEOUT_MS);
        QVERIFY(reply);
        QCOMPARE((*reply)[0], CMD_ECHO);
        QCOMPARE((*reply)[3], std::uint8_t(0x5A));
    }
}

// A reader that does not read keeps the 63 oldest reports and loses the
// newer ones, as hidraw's ring of 64 does; reading makes room again.
void TestKm90Sim::unreadReportsAreBounded()
{
    Sim sim;
    QVERIFY(sim.Start());
    Client client;
    QVERIFY(client.Connect(sim.Node(0)));
    // 100 requests exceed the 63 reports that can wait unread, so some replies must be lost.
    constexpr int REQUESTS = 100;
    for (int i = 0; i < REQUESTS; ++i)
        QVERIFY(client.Send(Request(CMD_ECHO, 0, {std::uint8_t(i)})));
    // Gives the simulator time to answer every request before anything is read.
    QTest::qWait(1000);

    // Events go on arriving while the queue is read, so more than 63 may
    // come; but the 100 replies went out at once, and those that found 63
    // reports waiting are gone: the last reply kept is the 63rd report.
    const std::vector<Bytes> reports = client.Drain();
    QVERIFY(reports.size() >= 63);
    int echoes = 0;
    std::size_t lastEcho = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (reports[i][0] != CMD_ECHO)
            continue;
        QCOMPARE(int(reports[i][3]), echoes); // the oldest are kept, in order
        ++echoes;
        lastEcho = i;
    }
    QCOMPARE(lastEcho, std::size_t(62));

    // After the drain the queue has room again, so a fresh request gets its reply.
    QVERIFY(client.Send(Request(CMD_ECHO, 0, {0xEE})));
    const std::optional<Bytes> reply = client.ReceiveReply(REPLY_TIMEOUT_MS);
    QVERIFY(reply);
    QCOMPARE((*reply)[3], std::uint8_t(0xEE));
}

// The stream's level reports, in the order sent: the ramp's levels.
std::vector<int> StreamLevels(const std::vector<Bytes>& reports)
{
    // A level report is a 64-byte event report with 6 data bytes: spl-value at bytes 3 to 5 and
    // spl-vubar at bytes 6 to 8. The level is the little-endian vubar value, so bytes F4 01 give
    // 500.
    std::vector<int> levels;
    for (const Bytes& report : reports) {
        if (report.size() == INPUT_REPORT_BYTES && report[0] == EVENT_REPORT && report[2] == 6
            && report[3] == EV_SPL_VALUE && report[6] == EV_SPL_VUBAR)
            levels.push_back(report[7] | (report[8] << 8));
    }
    return levels;
}

// A stream reaches a reader whole and in order; a connection that does not
// read keeps 63 reports and the node counts the rest as dropped for it.
void TestKm90Sim::streamCountsWhatEachConnectionGot()
{
    constexpr int STREAM = 200;
    constexpr int FIRST_LEVEL = 500;
    Sim sim;
    QVERIFY(sim.Start({"--stream", QString::number(STREAM), "--stream-rate", "2000"}));
    Client reader;
    Client idle;
    // Connected, and taken by the node: each got the reply to a request.
    for (Client* client : {&reader, &idle}) {
        QVERIFY(client->Connect(sim.Node(0)));
        QVERIFY(client->Send(Request(CMD_ECHO, 0, {0x01})));
        QVERIFY(client->ReceiveReply(REPLY_TIMEOUT_MS));
        client->Drain();
    }

    // SIGUSR2 sends the stream of STREAM level reports, ramping up by one from FIRST_LEVEL.
    sim.Signal(SIGUSR2);
    std::vector<Bytes> got;
    QDeadlineTimer deadline(START_TIMEOUT_MS);
    // The reader keeps reading until it has every level, so no report is dropped for it.
    while (!deadline.hasExpired() && StreamLevels(got).size() < std::size_t(STREAM)) {
        if (const std::optional<Bytes> report = reader.Receive(int(deadline.remainingTime())))
            got.push_back(*report);
    }
    const std::vector<int> levels = StreamLevels(got);
    QCOMPARE(int(levels.size()), STREAM);
    for (int i = 0; i < STREAM; ++i)
        QCOMPARE(levels[std::size_t(i)], FIRST_LEVEL + i);

    const QRegularExpression countsLine("^km90-sim: stream connection (\\d+) sent (\\d+) dropped (\\d+)$");
    QList<QRegularExpressionMatch> counts;
    QString line;
    // Count lines are collected until the done line. A time-out gives an empty line, and the done
    // check then fails on it.
    while (!(line = sim.WaitForLine("km90-sim: stream ", REPLY_TIMEOUT_MS)).isEmpty()
           && !line.startsWith("km90-sim: stream done")) {
        counts.append(countsLine.match(line));
        QVERIFY2(counts.last().hasMatch(), qPrintable(line));
    }
    QVERIFY2(QRegularExpression(QString("^km90-sim: stream done %1 reports in \\d+ ms$").arg(STREAM)).match(line).hasMatch(),
             qPrintable(line));
    QCOMPARE(counts.size(), 2);
    QCOMPARE(counts[0].captured(1), QString("1"));
    QCOMPARE(counts[0].captured(2).toInt(), STREAM);
    QCOMPARE(counts[0].captured(3).toInt(), 0);
    QCOMPARE(counts[1].captured(1), QString("2"));
    const int idleSent = counts[1].captured(2).toInt();
    // The idle connection's counts add up to the stream: 63 sent and 137 dropped.
    QCOMPARE(idleSent + counts[1].captured(3).toInt(), STREAM);
    QCOMPARE(idleSent, UNREAD_BOUND);
    // The 63 sent to the idle connection are all still waiting to be read.
    QCOMPARE(int(StreamLevels(idle.Drain()).size()), idleSent);
}

void TestKm90Sim::faults_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("replied");
    QTest::addColumn<int>("replyCommand");
    QTest::addColumn<int>("replyLength");
    QTest::addColumn<int>("minDelayMs");

    QTest::newRow("default") << QStringList() << int(CMD_SYSINFO) << 0 << true << int(CMD_SYSINFO) << 16 << 0;
    QTest::newRow("no replies") << QStringList{"--no-replies"} << int(CMD_SYSINFO) << 0 << false << 0 << 0 << 0;
    // The 350 ms minimum against a 400 ms delay leaves room for timer slack.
    QTest::newRow("reply delay") << QStringList{"--reply-delay", "400"} << int(CMD_SYSINFO) << 0 << true
                                 << int(CMD_SYSINFO) << 16 << 350;
    // The reply comes with 0x80 as its command byte instead of the request's.
    QTest::newRow("wrong reply command") << QStringList{"--wrong-reply-command"} << int(CMD_SYSINFO) << 0 << true
                                         << 0x80 << 16 << 0;
    // Setting 8 is the limiter switch, a record of 27 bytes; without the
    // limiter the list ends before it.
    QTest::newRow("limiter") << QStringList() << int(CMD_PARAM_INFO) << 8 << true << int(CMD_PARAM_INFO) << 27 << 0;
    QTest::newRow("no limiter") << QStringList{"--no-limiter"} << int(CMD_PARAM_INFO) << 8 << true
                                << int(CMD_PARAM_INFO) << 0 << 0;
}

void TestKm90Sim::faults()
{
    QFETCH(QStringList, args);
    QFETCH(int, command);
    QFETCH(int, index);
    QFETCH(bool, replied);
    QFETCH(int, replyCommand);
    QFETCH(int, replyLength);
    QFETCH(int, minDelayMs);

    Sim sim;
    QVERIFY(sim.Start(args));
    Client client;
    QVERIFY(client.Connect(sim.Node(0)));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(client.Send(Request(std::uint8_t(command), std::uint8_t(index))));
    // 700 ms is enough to show that no reply came, without waiting the full reply time.
    const std::optional<Bytes> reply = client.ReceiveReply(replied ? REPLY_TIMEOUT_MS : 700);
    QCOMPARE(bool(reply), replied);
    if (!replied)
        return;
    // Only a reply that came can show its delay.
    QVERIFY(timer.elapsed() >= minDelayMs);
    QCOMPARE(int((*reply)[0]), replyCommand);
    QCOMPARE(int((*reply)[1]), 1);
    QCOMPARE(int((*reply)[2]), replyLength);
}

void TestKm90Sim::aliveTicks_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("alive");
    QTest::newRow("default") << QStringList() << true;
    QTest::newRow("no alive ticks") << QStringList{"--no-alive"} << false;
}

void TestKm90Sim::aliveTicks()
{
    QFETCH(QStringList, args);
    QFETCH(bool, alive);

    Sim sim;
    QVERIFY(sim.Start(args));
    Client client;
    QVERIFY(client.Connect(sim.Node(0)));
    bool bAliveSeen = false;
    bool bLevelSeen = false;
    // 2.5 s is longer than the one-second alive period, so at least one alive tick fits in the
    // window.
    QDeadlineTimer deadline(2500);
    // When alive ticks are expected the loop ends on the first one; otherwise it reads the whole
    // window to make sure none comes.
    while (!deadline.hasExpired() && !(alive && bAliveSeen)) {
        const std::optional<Bytes> report = client.Receive(int(deadline.remainingTime()));
        if (!report || report->size() != INPUT_REPORT_BYTES || (*report)[0] != EVENT_REPORT)
            continue;
        // Byte 2 is the data length and each event is a 3-byte entry from byte 3, so a length of 6
        // holds two events.
        for (std::size_t k = 0; k < (*report)[2] / 3u; ++k) {
            bAliveSeen |= (*report)[3 + 3 * k] == EV_SYS_ALIVE;
            bLevelSeen |= (*report)[3 + 3 * k] == EV_SPL_VALUE;
        }
    }
    QVERIFY(bLevelSeen);
    QCOMPARE(bAliveSeen, alive);
}

void TestKm90Sim::stalled_data()
{
    QTest::addColumn<bool>("stalled");
    QTest::newRow("taking writes") << false;
    QTest::newRow("stalled") << true;
}

// With the smallest send buffer, writes to a stalled device block after a
// few reports and no reply comes; a working device takes them all.
void TestKm90Sim::stalled()
{
    QFETCH(bool, stalled);

    Sim sim;
    QVERIFY(sim.Start(stalled ? QStringList{"--stalled"} : QStringList()));
    Client client;
    QVERIFY(client.Connect(sim.Node(0), 1));
    constexpr int REQUESTS = 40;
    int written = 0;
    while (written < REQUESTS) {
        // MSG_DONTWAIT makes a full buffer fail with EAGAIN instead of blocking the test.
        if (client.Send(Request(CMD_SYSINFO), MSG_DONTWAIT)) {
            ++written;
            continue;
        }
        QVERIFY(errno == EAGAIN || errno == EWOULDBLOCK);
        // If the socket stays unwritable for 500 ms the device counts as stalled and writing
        // stops.
        if ((client.Poll(POLLOUT, 500) & POLLOUT) == 0)
            break;
    }
    // A working device takes all 40 requests; a stalled one takes fewer and gives no reply.
    QCOMPARE(written < REQUESTS, stalled);
    QCOMPARE(bool(client.ReceiveReply(stalled ? 500 : REPLY_TIMEOUT_MS)), !stalled);
}

void TestKm90Sim::unplugAndReplug_data()
{
    QTest::addColumn<bool>("scripted");
    QTest::newRow("SIGUSR1") << false;
    QTest::newRow("--unplug-after, --replug-after") << true;
}

void TestKm90Sim::unplugAndReplug()
{
    QFETCH(bool, scripted);

    Sim sim;
    // Scripted runs unplug 500 ms after start and replug 500 ms after that; otherwise SIGUSR1 does
    // each step.
    QVERIFY(sim.Start(scripted ? QStringList{"--unplug-after", "500", "--replug-after", "500"} : QStringList()));
    Client client;
    QVERIFY(client.Connect(sim.Node(0)));
    const QString usb = sim.Sys() + USB_DEVICE;
    // Four levels above the class link is the USB device; this is kept to compare with the place
    // after the replug.
    const QString firstPlace = QFileInfo(sim.Sys() + "/class/hidraw/hidraw0/../../../..").canonicalFilePath();
    QCOMPARE(firstPlace, QFileInfo(usb).canonicalFilePath());

    if (!scripted)
        sim.Signal(SIGUSR1);
    QVERIFY(!sim.WaitForLine("km90-sim: unplugged", 5000).isEmpty());
    // After the unplug the open client sees end of file, a hang-up, and failing sends.
    QVERIFY(client.WaitForEndOfFile(2000));
    QVERIFY(client.Poll(POLLIN, 0) & POLLHUP);
    QVERIFY(!client.Send(Request(CMD_SYSINFO)));
    QVERIFY(!QFileInfo::exists(sim.Node(0)));
    QVERIFY(!QFileInfo::exists(usb));
    QVERIFY(!QFileInfo(sim.Sys() + "/class/hidraw/hidraw0").isSymLink());
    // Only the root hub usb1 remains on the USB bus.
    QVERIFY(QDir(sim.Sys() + "/bus/usb/devices").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                == QStringList{"usb1"});
    QVERIFY(QDir(sim.Sys() + "/bus/hid/devices").isEmpty(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot));
    Client refused;
    // The node is gone, so a new connection is refused.
    QVERIFY(!refused.Connect(sim.Node(0)));

    if (!scripted)
        sim.Signal(SIGUSR1);
    QVERIFY(!sim.WaitForLine("km90-sim: plugged in as hidraw1", 5000).isEmpty());
    QVERIFY(!QFileInfo::exists(sim.Node(0)));
    QVERIFY(IsSocket(sim.Node(1)));
    // The same place in the tree; a new HID device number, node and address.
    const QString node = QFileInfo(sim.Sys() + "/class/hidraw/hidraw1").canonicalFilePath();
    // The new node lies below a new HID device, .0002, in the same interface directory.
    QCOMPARE(node, QFileInfo(usb + "/1-2:1.0/0003:7A3C:0011.0002/hidraw/hidraw1").canonicalFilePath());
    QCOMPARE(QFileInfo(node + "/../../../..").canonicalFilePath(), firstPlace);
    // The device number rises from 2 to 3 on replug.
    QCOMPARE(DecimalAttribute(usb + "/devnum"), 3u);

    Client again;
    QVERIFY(again.Connect(sim.Node(1)));
    QVERIFY(again.Send(Request(CMD_SYSINFO)));
    const std::optional<Bytes> reply = again.ReceiveReply(REPLY_TIMEOUT_MS);
    QVERIFY(reply && !reply->empty());
    QCOMPARE((*reply)[0], CMD_SYSINFO);
}

void TestKm90Sim::endRemovesTree_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("ownRoot");
    QTest::newRow("SIGTERM, --root") << int(SIGTERM) << false;
    QTest::newRow("SIGINT, --root") << int(SIGINT) << false;
    QTest::newRow("SIGTERM, own directory") << int(SIGTERM) << true;
}

void TestKm90Sim::endRemovesTree()
{
    QFETCH(int, signal);
    QFETCH(bool, ownRoot);

    Sim sim;
    QVERIFY(sim.Start({}, ownRoot));
    Client client;
    QVERIFY(client.Connect(sim.Node(0)));
    QVERIFY(QFileInfo::exists(sim.Sys() + USB_DEVICE));

    sim.Signal(signal);
    QVERIFY(sim.Process().waitForFinished(5000));
    // Both signals lead to a normal exit with code 0.
    QCOMPARE(sim.Process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.Process().exitCode(), 0);
    // The connected client sees end of file once the simulator has ended.
    QVERIFY(client.WaitForEndOfFile(1000));
    // An own directory is removed; a directory given with --root is kept but left empty, hidden
    // entries included.
    if (ownRoot) {
        QVERIFY(!QFileInfo::exists(sim.Root()));
    } else {
        QVERIFY(QFileInfo::exists(sim.Root()));
        QVERIFY(QDir(sim.Root()).isEmpty(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot));
    }
}

void TestKm90Sim::badOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown option") << QStringList{"--bogus"};
    QTest::newRow("delay not a number") << QStringList{"--reply-delay", "soon"};
    QTest::newRow("negative delay") << QStringList{"--reply-delay", "-5"};
    QTest::newRow("root without directory") << QStringList{"--root"};
    QTest::newRow("empty stream") << QStringList{"--stream", "0"};
    QTest::newRow("stream rate 0") << QStringList{"--stream", "10", "--stream-rate", "0"};
}

void TestKm90Sim::badOptions()
{
    QFETCH(QStringList, args);
    QProcess process;
    process.start(KM90_SIM_EXECUTABLE, QStringList{"--exit-with-parent"} + args);
    QVERIFY(process.waitForFinished(5000));
    // Exit code 2 with usage on stderr, and nothing on stdout, so no tree line is ever printed.
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardOutput().isEmpty());
    QVERIFY(process.readAllStandardError().contains("usage"));
}

// A request's line, then its reply's, or none: the log shows each report
// the meter takes and only the replies it sends.
void TestKm90Sim::logOfRequests_data()
{
    QTest::addColumn<Bytes>("request");
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("sent");

    // A length byte of 200 is more than the 61 payload bytes a 65-byte report holds.
    Bytes longLength = Request(CMD_ECHO, 0, {0x11});
    longLength[3] = 200;
    // Sixty "00" entries, one for each of 65 - 5 bytes: the logged payload is byte 4 onward, 0x11
    // followed by 60 zeros.
    const QString allZero = QStringList(QList<QString>(int(OUTPUT_REPORT_BYTES - 5), "00")).join(' ');

    QTest::newRow("setting") << Request(CMD_PARAM_SET, 1, {0x02}) << "got param-set index 1 payload [02]"
                             << "sent param-set status 1 payload [02 00]";
    QTest::newRow("16-bit setting") << Request(CMD_PARAM_SET, 2, {0xe2, 0xff})
                                    << "got param-set index 2 payload [e2 ff]"
                                    << "sent param-set status 1 payload [e2 ff]";
    // Index 40 is refused, with status 0 and an empty payload.
    QTest::newRow("refused setting") << Request(CMD_PARAM_SET, 40, {0x01}) << "got param-set index 40 payload [01]"
                                     << "sent param-set status 0 payload []";
    QTest::newRow("command without a name") << Request(0x42, 7) << "got 0x42 index 7 payload []"
                                            << "sent 0x42 status 0 payload []";
    QTest::newRow("length past the report") << longLength
                                            << "got echo index 0 payload [11 " + allZero + "] (length 200)"
                                            << "sent echo status 0 payload []";
    // A 3-byte report is too short to hold a request, so no reply and no sent line follow.
    QTest::newRow("short report") << Bytes{0, CMD_ECHO, 0} << "got a report of 3 bytes" << QString();
}

void TestKm90Sim::logOfRequests()
{
    QFETCH(Bytes, request);
    QFETCH(QString, got);
    QFETCH(QString, sent);

    Sim sim;
    QVERIFY(sim.Start({"--log"}));
    Client client;
    QVERIFY(client.Connect(sim.Node(0)));
    const QString prefix = "km90-sim: ";
    // Event and diagnostic lines also start with "sent ", so they are excluded here.
    const auto isExchange = [&prefix](const QString& line) {
        return (line.startsWith(prefix + "got ") || line.startsWith(prefix + "sent "))
            && !line.startsWith(prefix + "sent events ") && !line.startsWith(prefix + "sent diagnostic ");
    };
    QVERIFY(client.Send(request));
    QCOMPARE(sim.WaitForLine(isExchange, REPLY_TIMEOUT_MS), prefix + got);
    if (!sent.isEmpty())
        QCOMPARE(sim.WaitForLine(isExchange, REPLY_TIMEOUT_MS), prefix + sent);
    // A reply where none is due would come before the echo's or between its
    // two lines.
    QVERIFY(client.Send(Request(CMD_ECHO, 0, {0x5a})));
    QCOMPARE(sim.WaitForLine(isExchange, REPLY_TIMEOUT_MS), prefix + "got echo index 0 payload [5a]");
    QCOMPARE(sim.WaitForLine(isExchange, REPLY_TIMEOUT_MS), prefix + "sent echo status 1 payload [5a]");
}

// Level events every tick, the alive tick every second, by name with their
// data; the first report names the filter (A weighting, code 1).
void TestKm90Sim::logOfEvents()
{
    Sim sim;
    QVERIFY(sim.Start({"--log"}));
    // The filter entry is optional and more text may follow, so one pattern covers both the first
    // report and later ones.
    const QRegularExpression levels("^km90-sim: sent events spl-value=0x[0-9a-f]{4} spl-vubar=0x[0-9a-f]{4}"
                                    "( spl-filter=0x0001)?( |$)");
    const QString first = sim.WaitForLine("km90-sim: sent events", REPLY_TIMEOUT_MS);
    QVERIFY2(levels.match(first).hasMatch(), qPrintable(first));
    // The first report must carry the filter entry.
    QVERIFY2(first.contains(" spl-filter=0x0001"), qPrintable(first));
    // Waits past the plain level reports for the first one that carries an alive entry.
    const QString alive = sim.WaitForLine(
        [](const QString& line) { return line.startsWith("km90-sim: sent events") && line.contains(" alive=0x"); },
        REPLY_TIMEOUT_MS);
    QVERIFY2(QRegularExpression(" alive=0x0001 mic-detector=0x[0-9a-f]{4} mic-type=0x[0-9a-f]{4}"
                                " average-peak=0x[0-9a-f]{4} ambient-light=0x[0-9a-f]{4}")
                 .match(alive)
                 .hasMatch(),
             qPrintable(alive));
}

QTEST_GUILESS_MAIN(TestKm90Sim)
#include "tst_km90sim.moc"
