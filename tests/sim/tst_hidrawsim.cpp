// The hidraw provider over km90-sim, through the calls the transport makes:
// discovery finds the meter with its ids, strings and report lengths, a
// request and its reply cross the socket node, an unplug fails a pending
// read and is broadcast, the meter plugged in again has its old path and
// opens again; the transport finds it, talks to it and follows it being
// unplugged and plugged in; and the program's start function finds it by
// the environment settings the simulator prints.
#include "CUsbHidDevice.h"
#include "CUsbHidDeviceInfo.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "CUsbHidReport.h"
#include "DeviceIoSupport.h"
#include "UsbHidResult.h"

#include "platform/linux/HidrawMonitor.h"
#include "platform/linux/HidrawProvider.h"

#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Each test gets a fresh simulator child and a SystemLibraries from init, and cleanup drops them
// in reverse order. The child's stdout line gives the sysfs and dev roots. Most tests hand those
// roots to a HidrawMonitor and then open the meter path through the io helpers. startFunction
// passes the roots through the environment instead. echo and transport_echo send the same request,
// the first through raw io handles and the second through a CUsbHidPipe. wait_presence polls
// because a SIGUSR1 to the child changes the meter's presence only some time later.
extern char** environ;

using namespace km90::platform;

namespace {

// Time the child has to print its tree line before Start gives up.
constexpr int kStartTimeoutMs = 10000;
// Bound on each single wait: a write, a reply, a removal or arrival notice, or a presence change.
constexpr int kEventTimeoutMs = 5000;
// Report length including the leading report id byte: 1 + 64, matching the 65-byte input and
// output lengths discovery checks.
constexpr DWORD kReportBytes = 65;
// Command byte at offset 1 of a request and of a read reply; replies are recognised by this byte
// alone.
constexpr BYTE kCmdEcho = 0x1F;
// Path under which the provider lists the simulated meter; tests open it directly, and discovery
// checks that enumeration yields the same string.
constexpr const char* kMeterPath =
    "\\\\?\\hid#vid_7a3c&pid_0011#usb-1-2:1.0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// Prefix of the child's stdout line that carries the KM90_SYSFS_ROOT and KM90_DEV_ROOT settings.
constexpr const char* kTreeLine = "km90-sim: tree at ";

// Layout of a 65-byte output report: byte 0 is report id 0, byte 1 the command, byte 2 stays 0,
// byte 3 is payload length 1, and byte 4 holds the payload.
QByteArray echo_request(BYTE payload)
{
    QByteArray report(int(kReportBytes), '\0');
    report[1] = char(kCmdEcho);
    report[3] = 1;
    report[4] = char(payload);
    return report;
}

// "KEY=value" out of the simulator's tree line.
QString setting_in(const QString& line, const QString& key)
{
    // An absent key gives a null string, which Start treats as failure.
    const int start = line.indexOf(key + "=");
    if (start < 0)
        return QString();
    // The value starts just past '='. For example, KM90_DEV_ROOT (13 characters) found at 20 gives
    // a value starting at 34.
    const int value = start + key.size() + 1;
    int end = value;
    // The value ends at a space, a ')' or the end of the line, so other text or a closing
    // parenthesis may follow the setting.
    while (end < line.size() && line[end] != ' ' && line[end] != ')')
        ++end;
    return line.mid(value, end - value);
}

// km90-sim as a child, started with posix_spawn: QProcess's fork confuses
// ThreadSanitizer about the threads this process starts later.
class Sim {
public:
    // Spawns the child with stdout on a pipe, then blocks on that pipe until the tree line
    // appears. Success needs both roots to be present in that line.
    bool Start()
    {
        int output[2];
        // m_dir must exist because its path is passed as --root. O_CLOEXEC keeps the pipe ends out
        // of other children. The dup2 action gives this child its own stdout copy.
        if (!m_dir.isValid() || ::pipe2(output, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        const QByteArray root = QFile::encodeName(m_dir.path());
        const char* argv[] = {KM90_SIM_EXECUTABLE, "--exit-with-parent", "--root", root.constData(), nullptr};
        const int result = posix_spawn(&m_pid, KM90_SIM_EXECUTABLE, &actions, nullptr, const_cast<char**>(argv),
                                       environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        m_output = output[0];
        // On spawn failure m_pid goes back to -1 so the destructor neither signals nor reaps;
        // m_output is still closed there.
        if (result != 0) {
            m_pid = -1;
            return false;
        }
        const QString line = WaitForLine(kTreeLine, kStartTimeoutMs);
        m_sys = setting_in(line, "KM90_SYSFS_ROOT");
        m_dev = setting_in(line, "KM90_DEV_ROOT");
        return !m_sys.isEmpty() && !m_dev.isEmpty();
    }

    // Signals and reaps only a child that was spawned; waitpid blocks until the child has exited.
    ~Sim()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_output >= 0)
            ::close(m_output);
    }

    // The next line starting with prefix; empty on time-out.
    QString WaitForLine(const QString& prefix, int timeoutMs)
    {
        // Reads one byte at a time so nothing past the matching newline is taken from the pipe.
        // Non-matching lines are dropped, and a last line without a newline is never returned.
        QDeadlineTimer deadline(timeoutMs);
        QByteArray line;
        char c = 0;
        while (!deadline.hasExpired()) {
            pollfd ready{m_output, POLLIN, 0};
            // A poll time-out, a poll error or end of file (read returning 0) ends the wait early
            // with an empty result.
            if (::poll(&ready, 1, int(deadline.remainingTime())) != 1 || ::read(m_output, &c, 1) != 1)
                break;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.startsWith(prefix.toLatin1()))
                return QString::fromLocal8Bit(line);
            line.clear();
        }
        return QString();
    }

    // Tests send SIGUSR1 once to unplug the meter and a second time to plug it in again.
    void Signal(int signal) const { ::kill(m_pid, signal); }
    QString Sys() const { return m_sys; }
    QString Dev() const { return m_dev; }

private:
    // Handed to the child as its tree root and removed along with the Sim.
    QTemporaryDir m_dir;
    // Stays -1 until posix_spawn succeeds; the destructor relies on this.
    pid_t m_pid = -1;
    // Read end of the child's stdout pipe, -1 before Start.
    int m_output = -1;
    // Roots parsed from the tree line; both are empty until Start succeeds.
    QString m_sys;
    QString m_dev;
};

// The reply to an echo of payload; empty when none came (error says why).
QByteArray echo(HANDLE hDevice, BYTE payload, DWORD& error)
{
    // Waits only when the start reports pending. The read then skips every report whose byte 1 is
    // not the echo command.
    io::Operation write;
    error = write.StartWrite(hDevice, echo_request(payload));
    if (error == ERROR_IO_PENDING)
        error = write.Wait(kEventTimeoutMs);
    if (error != ERROR_SUCCESS)
        return QByteArray();
    return io::ReadUntil(hDevice, kReportBytes, kEventTimeoutMs,
                         [](const QByteArray& report) { return BYTE(report[1]) == kCmdEcho; }, error);
}

// The transport's echo: WriteReport, then ReadReport until the reply.
int transport_echo(CUsbHidPipe& pipe, BYTE payload, QByteArray& reply)
{
    // Sizes the request to the pipe's output length before the bytes are set, so indices 1 to 4
    // must fit in it.
    CUsbHidReport request;
    pipe.GetOutputReportLength(&request);
    request.GetData()[1] = kCmdEcho;
    request.GetData()[3] = 1;
    request.GetData()[4] = payload;
    const int written = pipe.WriteReport(&request, 200);
    // Any write result other than USBHID_OK is returned to the caller as is.
    if (written != USBHID_OK)
        return written;
    CUsbHidReport report;
    pipe.GetInputReportLength(&report);
    QDeadlineTimer deadline(kEventTimeoutMs);
    // Any ReadReport failure ends the loop with its code. Reports that are not echo replies are
    // read past until the overall deadline, and then a read time-out is returned.
    while (!deadline.hasExpired()) {
        const int result = pipe.ReadReport(&report, 1000);
        if (result != USBHID_OK)
            return result;
        if (report.GetData()[1] == kCmdEcho) {
            reply = QByteArray(reinterpret_cast<const char*>(report.GetData()), report.GetLength());
            return USBHID_OK;
        }
    }
    return USBHID_ERR_READ_TIMEOUT;
}

// Waits until the pipe's interface is present (0) or gone (12).
bool wait_presence(CUsbHidPipe& pipe, int expected)
{
    QDeadlineTimer deadline(kEventTimeoutMs);
    // expected is compared as a return code, so callers pass USBHID_OK or USBHID_ERR_DISCONNECTED.
    // The path is read from the pipe once, before polling starts.
    const QByteArray path = pipe.GetSavedPath().toLatin1();
    while (pipe.IsInterfacePresent(path.constData()) != expected) {
        if (deadline.hasExpired())
            return false;
        // Polls every 10 ms until the deadline.
        QThread::msleep(10);
    }
    return true;
}

} // namespace

class tst_hidrawsim : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void discovery();
    void requestAndReply();
    void unplugAndReplug();
    void transport();
    void startFunction();

private:
    // Replaced in each init, so every test begins with the meter freshly plugged in.
    std::unique_ptr<Sim> m_pSim;
    std::unique_ptr<SystemLibraries> m_pLibs;
};

// A failed QVERIFY returns from init early; cleanup's resets also cope with pointers that were
// never set.
void tst_hidrawsim::init()
{
    m_pSim = std::make_unique<Sim>();
    QVERIFY(m_pSim->Start());
    m_pLibs = std::make_unique<SystemLibraries>();
    QVERIFY(m_pLibs->IsComplete());
}

void tst_hidrawsim::cleanup()
{
    // The libraries go first, so the simulator outlives them.
    m_pLibs.reset();
    m_pSim.reset();
}

void tst_hidrawsim::discovery()
{
    // Started on the simulator's roots before the meter is listed or opened.
    HidrawMonitor monitor(m_pSim->Sys().toStdString(), m_pSim->Dev().toStdString());
    QVERIFY(monitor.Start());
    const std::vector<SystemLibraries::Listed> listed = m_pLibs->ListPresentInterfaces();
    QCOMPARE(listed.size(), std::size_t(1));
    QCOMPARE(listed[0].path, std::string(kMeterPath));
    // The node two levels above the interface must be a hub in the device model.
    const DEVINST key = m_pLibs->GetGrandparent(listed[0].device.DevInst);
    QCOMPARE(DeviceModel::Instance().GetKind(key), DeviceNodeKind::Hub);

    // The transport's open: the control handle, then the overlapped ones.
    const HANDLE hControl = io::Open(kMeterPath, GENERIC_READ | GENERIC_WRITE, 0);
    QVERIFY(hControl != INVALID_HANDLE_VALUE);
    // Zeroed first, so a field Describe leaves unset fails its comparison.
    HIDD_ATTRIBUTES attributes{};
    HIDP_CAPS caps{};
    QVERIFY(io::Describe(*m_pLibs, hControl, attributes, caps));
    QCOMPARE(attributes.VendorID, USHORT(0x7A3C));
    QCOMPARE(attributes.ProductID, USHORT(0x0011));
    QCOMPARE(attributes.VersionNumber, USHORT(0x0100));
    // 65 = report id byte + 64 data bytes, the same as kReportBytes.
    QCOMPARE(caps.InputReportByteLength, USHORT(65));
    QCOMPARE(caps.OutputReportByteLength, USHORT(65));
    QCOMPARE(caps.FeatureReportByteLength, USHORT(0));
    QCOMPARE(caps.UsagePage, USHORT(0xFF00));
    // The transport's first ask is taken, as on Windows.
    QVERIFY(m_pLibs->HidD_SetNumInputBuffers(hControl, 200));

    // Each query is wrapped in a callback so ReadString can call it with its own buffer and size.
    QCOMPARE(io::ReadString([&](PVOID p, ULONG n) { return m_pLibs->HidD_GetManufacturerString(hControl, p, n); }),
             QString("KAVRO"));
    QCOMPARE(io::ReadString([&](PVOID p, ULONG n) { return m_pLibs->HidD_GetProductString(hControl, p, n); }),
             QString("KM-90"));
    QCOMPARE(io::ReadString([&](PVOID p, ULONG n) { return m_pLibs->HidD_GetSerialNumberString(hControl, p, n); }),
             QString("KM90-03-4711"));
    QCOMPARE(io::ReadString([&](PVOID p, ULONG n) { return m_pLibs->HidD_GetIndexedString(hControl, 2, p, n); }),
             QString("KM-90"));
    // String index 5 does not exist on the meter, so the result must be a null QString, not merely
    // an empty one.
    QVERIFY(io::ReadString([&](PVOID p, ULONG n) { return m_pLibs->HidD_GetIndexedString(hControl, 5, p, n); })
                .isNull());

    const HANDLE hRead = io::Open(kMeterPath, GENERIC_READ);
    const HANDLE hWrite = io::Open(kMeterPath, GENERIC_WRITE);
    QVERIFY(hRead != INVALID_HANDLE_VALUE);
    QVERIFY(hWrite != INVALID_HANDLE_VALUE);
    // hControl stays open while the read and write handles are opened; all three are closed
    // together here.
    for (const HANDLE hFile : {hControl, hRead, hWrite})
        CloseHandle(hFile);
}

// A request written on one handle, its reply read on another: both cross
// the socket, the reply with a report id 0 in front.
void tst_hidrawsim::requestAndReply()
{
    HidrawMonitor monitor(m_pSim->Sys().toStdString(), m_pSim->Dev().toStdString());
    QVERIFY(monitor.Start());
    const HANDLE hRead = io::Open(kMeterPath, GENERIC_READ);
    const HANDLE hWrite = io::Open(kMeterPath, GENERIC_WRITE);
    QVERIFY(hRead != INVALID_HANDLE_VALUE);
    QVERIFY(hWrite != INVALID_HANDLE_VALUE);

    io::Operation write;
    // The write is expected to go pending rather than finish at once, so Wait must report its
    // completion.
    QCOMPARE(write.StartWrite(hWrite, echo_request(0x5A)), DWORD(ERROR_IO_PENDING));
    QCOMPARE(write.Wait(kEventTimeoutMs), DWORD(ERROR_SUCCESS));
    DWORD error = ERROR_SUCCESS;
    const QByteArray reply = io::ReadUntil(hRead, kReportBytes, kEventTimeoutMs,
                                           [](const QByteArray& r) { return BYTE(r[1]) == kCmdEcho; }, error);
    QCOMPARE(error, DWORD(ERROR_SUCCESS));
    QCOMPARE(reply.size(), int(kReportBytes));
    // Byte 0 is the report id, so the payload sits at index 4, after the command, index and length
    // bytes.
    QCOMPARE(BYTE(reply[0]), BYTE(0));
    QCOMPARE(BYTE(reply[4]), BYTE(0x5A));
    CloseHandle(hRead);
    CloseHandle(hWrite);
}

void tst_hidrawsim::unplugAndReplug()
{
    // The window records device notifications. Count, read before each signal, lets WaitFor
    // consider only notices that came after it.
    io::RecordingWindow window;
    QVERIFY(window.IsRegistered());
    HidrawMonitor monitor(m_pSim->Sys().toStdString(), m_pSim->Dev().toStdString());
    QVERIFY(monitor.Start());
    // The model's node for the interface, kept so the replug can be shown to reuse it.
    const DEVINST before = DeviceModel::Instance().FindHidInterface(kMeterPath);
    QVERIFY(before != 0);
    const HANDLE hOld = io::Open(kMeterPath, GENERIC_READ | GENERIC_WRITE);
    QVERIFY(hOld != INVALID_HANDLE_VALUE);
    DWORD error = ERROR_SUCCESS;
    // Proves hOld works before the unplug.
    QVERIFY(!echo(hOld, 1, error).isEmpty());

    std::size_t seen = window.Count();
    m_pSim->Signal(SIGUSR1);
    // The meter's reports go on until it is gone; the read pending then fails.
    io::ReadUntil(hOld, kReportBytes, kEventTimeoutMs, [](const QByteArray&) { return false; }, error);
    QCOMPARE(error, DWORD(ERROR_DEVICE_NOT_CONNECTED));
    // WaitFor returns the path carried by the removal notice.
    QCOMPARE(window.WaitFor(DBT_DEVICEREMOVECOMPLETE, seen, kEventTimeoutMs), std::string(kMeterPath));
    QVERIFY(m_pLibs->ListPresentInterfaces().empty());

    seen = window.Count();
    m_pSim->Signal(SIGUSR1);
    QCOMPARE(window.WaitFor(DBT_DEVICEARRIVAL, seen, kEventTimeoutMs), std::string(kMeterPath));
    // A replug keeps the model node it had before.
    QCOMPARE(DeviceModel::Instance().FindHidInterface(kMeterPath), before);
    const HANDLE hNew = io::Open(kMeterPath, GENERIC_READ | GENERIC_WRITE);
    QVERIFY(hNew != INVALID_HANDLE_VALUE);
    const QByteArray reply = echo(hNew, 2, error);
    QCOMPARE(error, DWORD(ERROR_SUCCESS));
    QCOMPARE(reply.size(), int(kReportBytes));
    QCOMPARE(BYTE(reply[4]), BYTE(2));
    // The handle from before the unplug stays dead.
    io::Operation stale;
    // Starting a read on the old handle fails at once instead of going pending.
    QCOMPARE(stale.StartRead(hOld, kReportBytes), DWORD(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(hOld);
    CloseHandle(hNew);
}

void tst_hidrawsim::transport()
{
    HidrawMonitor monitor(m_pSim->Sys().toStdString(), m_pSim->Dev().toStdString());
    QVERIFY(monitor.Start());
    CUsbHidManager manager;
    // The filter is on vendor and product ids, the ones discovery reads from the meter.
    manager.SetFilter(0x7A3C, 0x0011, QString(), QString());
    QCOMPARE(manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(manager.GetDeviceCount(), 1);
    CUsbHidDevice* pDevice = manager.GetDevice(0);
    QCOMPARE(pDevice->GetPipeCount(), 1);
    CUsbHidPipe* pPipe = pDevice->GetPipe(0);
    QCOMPARE(pPipe->GetPath(), QString(kMeterPath));
    QCOMPARE(pPipe->CheckConnected(), int(USBHID_OK));
    CUsbHidDeviceInfo info;
    pPipe->ReadDeviceInfo(&info);
    QCOMPARE(info.GetManufacturer(), QString("KAVRO"));
    QCOMPARE(info.GetProduct(), QString("KM-90"));
    QCOMPARE(info.GetSecond(), QString()); // string 5: the meter names none
    QByteArray reply;
    QCOMPARE(transport_echo(*pPipe, 0x77, reply), int(USBHID_OK));
    QCOMPARE(BYTE(reply[4]), BYTE(0x77));

    m_pSim->Signal(SIGUSR1);
    // Waits for the interface to vanish before telling the pipe, so HandleDeviceChange finds it
    // gone.
    QVERIFY(wait_presence(*pPipe, USBHID_ERR_DISCONNECTED));
    // The pipe answers the removal with USBHID_ERR_DISCONNECTED and ends up closed.
    QCOMPARE(pPipe->HandleDeviceChange(DBT_DEVICEREMOVECOMPLETE), int(USBHID_ERR_DISCONNECTED));
    QVERIFY(!pPipe->IsOpen());

    m_pSim->Signal(SIGUSR1);
    QVERIFY(wait_presence(*pPipe, USBHID_OK));
    // On arrival the pipe reopens on its saved path and reports USBHID_REOPENED; the echo that
    // follows uses the reopened pipe.
    QCOMPARE(pPipe->HandleDeviceChange(DBT_DEVICEARRIVAL), int(USBHID_REOPENED));
    QCOMPARE(pPipe->GetPath(), QString(kMeterPath));
    QCOMPARE(transport_echo(*pPipe, 0x78, reply), int(USBHID_OK));
    QCOMPARE(BYTE(reply[4]), BYTE(0x78));
}

// What the program calls at start-up, with the settings the simulator
// printed; stopping takes the meter out of the model again.
void tst_hidrawsim::startFunction()
{
    qputenv("KM90_SYSFS_ROOT", m_pSim->Sys().toLocal8Bit());
    qputenv("KM90_DEV_ROOT", m_pSim->Dev().toLocal8Bit());
    // Called twice: the second call must also succeed while the provider is already running.
    QVERIFY(StartHidrawProvider());
    QVERIFY(StartHidrawProvider());
    // Cleared before the meter is used, so listing and opening rely only on what the provider took
    // at start.
    qunsetenv("KM90_SYSFS_ROOT");
    qunsetenv("KM90_DEV_ROOT");
    const std::vector<SystemLibraries::Listed> listed = m_pLibs->ListPresentInterfaces();
    const HANDLE hDevice = io::Open(kMeterPath, GENERIC_READ | GENERIC_WRITE);
    DWORD error = ERROR_SUCCESS;
    const QByteArray reply = hDevice != INVALID_HANDLE_VALUE ? echo(hDevice, 3, error) : QByteArray();
    if (hDevice != INVALID_HANDLE_VALUE)
        CloseHandle(hDevice);
    // Stopped before any QCOMPARE, because a failing compare returns from the test and would leave
    // the provider running. Results are gathered first and checked afterwards.
    StopHidrawProvider();
    QCOMPARE(listed.size(), std::size_t(1));
    QCOMPARE(listed[0].path, std::string(kMeterPath));
    QCOMPARE(error, DWORD(ERROR_SUCCESS));
    QCOMPARE(reply.size(), int(kReportBytes));
    QCOMPARE(BYTE(reply[4]), BYTE(3));
    // Once the provider is stopped, the meter is gone from the listing.
    QVERIFY(m_pLibs->ListPresentInterfaces().empty());
}

QTEST_GUILESS_MAIN(tst_hidrawsim)
#include "tst_hidrawsim.moc"
