// km90-sim: a simulated KM-90 on a simulated USB bus, for running the
// program and its tests without the meter. It lays out the meter's sysfs
// entries and its hidraw node under a directory (see CSimSysfsTree and
// CSimHidrawNode), runs the meter's clock in real time, and unplugs and
// plugs the meter in again on SIGUSR1. It prints one line with the tree's
// place, and a line for each unplug and plug-in, and removes the tree when
// it ends (SIGINT, SIGTERM, SIGHUP). With --log it also prints every report
// the meter takes and every report it sends. With --stream, SIGUSR2 sends a
// paced stream of level reports and prints what each connection got.

#include "CSimHidrawNode.h"
#include "CSimMeter.h"
#include "CSimStream.h"
#include "CSimSysfsTree.h"

#include "AppProtocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// The longest the main loop sleeps before advancing the meter's clock.
constexpr Milliseconds TICK{5};
// 24 hours, 86,400,000 ms, is the largest value a millisecond option accepts.
constexpr std::uint32_t MAX_OPTION_MS = 24u * 60 * 60 * 1000;
constexpr std::uint32_t MAX_STREAM_COUNT = 10000000;
constexpr std::uint32_t MAX_STREAM_RATE = 1000000;
constexpr std::uint32_t DEFAULT_STREAM_RATE = 20000;
// So that a stream's reports go out at their times, not up to the default
// 50 us late.
constexpr unsigned long STREAM_TIMER_SLACK_NS = 1000;
// Returned by main after a bad option, instead of EXIT_FAILURE.
constexpr int EXIT_USAGE = 2;

const char USAGE[] =
    "usage: km90-sim [options]\n"
    "  --root DIR            lay the tree out in DIR (DIR/sys, DIR/dev; default: a new\n"
    "                        directory in $TMPDIR or /tmp, removed at the end)\n"
    "  --no-limiter          a meter without the limiter settings\n"
    "  --no-alive            no alive ticks\n"
    "  --no-replies          requests act, but no reply is sent\n"
    "  --reply-delay MS      replies go out MS milliseconds late\n"
    "  --wrong-reply-command replies carry another command byte\n"
    "  --stalled             the meter takes no output reports; writes stay unread\n"
    "  --unplug-after MS     unplug MS milliseconds after the start\n"
    "  --replug-after MS     plug in again MS milliseconds after each unplug\n"
    "  --exit-with-parent    end when the parent process ends\n"
    "  --stream N            on each SIGUSR2, send N level reports (readout and VU bar)\n"
    "                        to every connection at --stream-rate per second (held\n"
    "                        up, it sends at once what fell due in the last 1 ms, and\n"
    "                        the rest later), then print one line per open connection\n"
    "                        and a last one:\n"
    "                          stream connection <id> sent <n> dropped <n>\n"
    "                          stream done <N> reports in <ms> ms\n"
    "                        (sent: queued for it; dropped: found 63 reports unread,\n"
    "                        as hidraw drops them; connections count from 1). With\n"
    "                        --stream the meter sends no event or diagnostic reports\n"
    "                        of its own: only replies go out beside the streams.\n"
    "                        A SIGUSR2 while a stream runs is ignored.\n"
    "  --stream-rate N       reports per second of --stream (default 20000)\n"
    "  --log                 print a line for each report the meter takes and sends:\n"
    "                          got <command> index <n> payload [<hex bytes>]\n"
    "                          sent <command> status <n> payload [<hex bytes>]\n"
    "                          sent events <type>=0x<data> ...\n"
    "                          sent diagnostic [<hex bytes>]\n"
    "                        (<command> and <type> by name where known, else 0x<code>;\n"
    "                        nothing is sent while unplugged). Keep reading stdout:\n"
    "                        the meter waits while it is full.\n"
    "SIGUSR1 unplugs the meter or plugs it in again; SIGINT, SIGTERM and SIGHUP end.\n";

struct Options
{
    std::string root;
    bool bNoLimiter = false;
    bool bNoAlive = false;
    bool bNoReplies = false;
    bool bWrongReplyCommand = false;
    bool bStalled = false;
    bool bExitWithParent = false;
    bool bLog = false;
    std::uint32_t replyDelayMs = 0;
    std::uint32_t streamCount = 0;
    std::uint32_t streamRate = DEFAULT_STREAM_RATE;
    // Absent means the event never happens; 0 means at once.
    std::optional<std::uint32_t> unplugAfterMs;
    std::optional<std::uint32_t> replugAfterMs;
};

// Rejects text not starting with a digit, because strtoul itself accepts leading spaces and signs,
// so "-1" would wrap to a huge value. On any failure value is left untouched.
bool parse_number(const char* pText, std::uint32_t minValue, std::uint32_t maxValue, std::uint32_t& value)
{
    if (pText == nullptr || *pText < '0' || *pText > '9')
        return false;
    errno = 0;
    char* pEnd = nullptr;
    const unsigned long parsed = std::strtoul(pText, &pEnd, 10);
    // errno catches overflow, *pEnd rejects trailing text such as "10ms", and the range check is
    // inclusive at both ends.
    if (errno != 0 || *pEnd != '\0' || parsed < minValue || parsed > maxValue)
        return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

bool parse_ms(const char* pText, std::uint32_t& value)
{
    return parse_number(pText, 0, MAX_OPTION_MS, value);
}

bool parse_options(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Null for the last argument, which makes every option that needs a value fall through to
        // the bad-option branch.
        const char* pValue = i + 1 < argc ? argv[i + 1] : nullptr;
        std::uint32_t ms = 0;
        // A missing or empty directory is reported as a bad option.
        if (arg == "--root" && pValue != nullptr && *pValue != '\0') {
            options.root = pValue;
            ++i;
        } else if (arg == "--no-limiter") {
            options.bNoLimiter = true;
        } else if (arg == "--no-alive") {
            options.bNoAlive = true;
        } else if (arg == "--no-replies") {
            options.bNoReplies = true;
        } else if (arg == "--wrong-reply-command") {
            options.bWrongReplyCommand = true;
        } else if (arg == "--stalled") {
            options.bStalled = true;
        } else if (arg == "--exit-with-parent") {
            options.bExitWithParent = true;
        } else if (arg == "--log") {
            options.bLog = true;
        } else if ((arg == "--reply-delay" || arg == "--unplug-after" || arg == "--replug-after")
                   && parse_ms(pValue, ms)) {
            if (arg == "--reply-delay")
                options.replyDelayMs = ms;
            else if (arg == "--unplug-after")
                options.unplugAfterMs = ms;
            else
                options.replugAfterMs = ms;
            ++i;
        } else if (arg == "--stream" && parse_number(pValue, 1, MAX_STREAM_COUNT, options.streamCount)) {
            ++i;
        } else if (arg == "--stream-rate" && parse_number(pValue, 1, MAX_STREAM_RATE, options.streamRate)) {
            ++i;
        } else {
            std::fprintf(stderr, "km90-sim: bad option %s\n%s", arg.c_str(), USAGE);
            return false;
        }
    }
    return true;
}

// Flushed after each line so that a process reading the pipe sees it at once.
void say(const std::string& line)
{
    std::fputs(("km90-sim: " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "km90-sim: %s\n", message.c_str());
    return EXIT_FAILURE;
}

// ---- the --log lines ----

struct Name
{
    std::uint8_t code;
    const char* pName;
};

constexpr Name COMMAND_NAMES[] = {
    {CMD_SYSINFO, "sysinfo"},     {CMD_PARAM_INFO, "param-info"}, {CMD_PARAM_GET, "param-get"},
    {CMD_PARAM_SET, "param-set"}, {CMD_ECHO, "echo"},             {CMD_LAMPTEST, "lamptest"},
};

constexpr Name EVENT_NAMES[] = {
    {EV_SYS_ALIVE, "alive"},
    {EV_SPL_VALUE, "spl-value"},
    {EV_SPL_VUBAR, "spl-vubar"},
    {EV_SPL_FILTER, "spl-filter"},
    {EV_MIC_MICDETECTOR, "mic-detector"},
    {EV_MIC_MICTYPE, "mic-type"},
    {EV_MIC_AVERAGE_PEAK, "average-peak"},
    {EV_AMBIENTLIGHT, "ambient-light"},
};

std::string hex(unsigned value, int digits)
{
    char text[8];
    // Masked to 16 bits; "%0*x" pads to the given width, so hex(5, 2) gives "05".
    std::snprintf(text, sizeof text, "%0*x", digits, value & 0xFFFFu);
    return text;
}

template <std::size_t N>
std::string name_of(const Name (&names)[N], std::uint8_t code)
{
    for (const Name& name : names) {
        if (name.code == code)
            return name.pName;
    }
    // Unknown codes print as two hex digits, for example 0x42 gives "0x42".
    return "0x" + hex(code, 2);
}

// For example, the bytes 01 and ab give "[01 ab]".
std::string hex_bytes(const std::uint8_t* pData, std::size_t length)
{
    std::string text = "[";
    for (std::size_t i = 0; i < length; ++i)
        text += (i == 0 ? "" : " ") + hex(pData[i], 2);
    return text + "]";
}

// "<command> index|status <n> payload [...]" for a report whose byte 0 is
// the report id; a length byte that runs past the report is named.
std::string describe_exchange(const std::uint8_t* pData, std::size_t length, const char* pByte2)
{
    // Shorter than the header, so there is no command or length byte to read.
    if (length < SIM_HEADER_SIZE)
        return "a report of " + std::to_string(length) + " bytes";
    const std::size_t stated = pData[SIM_POS_LENGTH];
    // Prints only the payload bytes actually present. A 65-byte report stating length 70 prints 61
    // bytes and appends " (length 70)".
    const std::size_t present = std::min(stated, length - SIM_HEADER_SIZE);
    std::string text = name_of(COMMAND_NAMES, pData[SIM_POS_COMMAND]) + " " + pByte2 + " "
        + std::to_string(pData[SIM_POS_STATUS]) + " payload " + hex_bytes(pData + SIM_POS_PAYLOAD, present);
    if (present < stated)
        text += " (length " + std::to_string(stated) + ")";
    return text;
}

std::string describe_request(const std::uint8_t* pData, std::size_t length)
{
    return "got " + describe_exchange(pData, length, "index");
}

std::string describe_input(const SimReport& report)
{
    const std::uint8_t* const pPayload = report.data() + SIM_POS_PAYLOAD;
    // Clamped to the 61 payload bytes a report can hold.
    const std::size_t length = std::min<std::size_t>(report[SIM_POS_LENGTH], SIM_MAX_PAYLOAD);
    if (report[SIM_POS_COMMAND] == SIM_CMD_ASYNC_DEBUG)
        return "sent diagnostic " + hex_bytes(pPayload, length);
    if (report[SIM_POS_COMMAND] != SIM_CMD_ASYNC_EVENT)
        return "sent " + describe_exchange(report.data(), report.size(), "status");
    std::string text = "sent events";
    // Only whole 3-byte events are printed; a length of 7 gives two events, and the seventh byte
    // is ignored.
    for (std::size_t i = 0; i + SIM_EVENT_SIZE <= length; i += SIM_EVENT_SIZE) {
        // Each event's data is little-endian.
        const unsigned data = pPayload[i + 1] | (pPayload[i + 2] << 8);
        text += " " + name_of(EVENT_NAMES, pPayload[i]) + "=0x" + hex(data, 4);
    }
    return text;
}

// The simulated bus: the tree, the node and the numbers the kernel gives a
// device each time it is plugged in.
class Attachment
{
public:
    Attachment(CSimSysfsTree& tree, CSimMeter& meter, bool bLog)
        : m_Tree(tree), m_Node([&meter, bLog](const std::uint8_t* pData, std::size_t length) {
              if (bLog)
                  say(describe_request(pData, length));
              meter.WriteOutputReport(pData, length);
          })
    {
    }

    bool IsPlugged() const { return m_bPlugged; }
    CSimHidrawNode& Node() { return m_Node; }

    // Sends an input report to every connection; while unplugged nobody on
    // the bus hears it.
    void Post(const SimReport& report, bool bLog)
    {
        // Reports made while unplugged are silently lost, as on a real bus.
        if (!m_bPlugged)
            return;
        if (bLog)
            say(describe_input(report));
        CSimHidrawNode::InputReport data;
        // Drops byte 0, the report id, and copies the 64 report bytes.
        std::copy(report.begin() + 1, report.end(), data.begin());
        m_Node.PostInputReport(data);
    }

    // Announces every plug-in but the first, which the tree line covers.
    bool Plug(std::string& error)
    {
        // The numbers grow with each plug-in: the first gives HID 1, USB address 2 and hidraw0,
        // the second gives HID 2, address 3 and hidraw1. They advance even if this plug-in fails.
        ++m_HidNumber;
        ++m_DeviceNumber;
        const unsigned hidraw = m_NextHidraw++;
        const std::string node = m_Tree.GetDevRoot() + "/hidraw" + std::to_string(hidraw);
        if (!m_Tree.Plug(m_HidNumber, hidraw, m_DeviceNumber)) {
            error = m_Tree.GetError();
            return false;
        }
        // The node is opened only after the sysfs entries exist.
        if (!m_Node.Open(node, error))
            return false;
        m_bPlugged = true;
        // The first plug-in is announced by run's "tree at" line instead.
        if (m_HidNumber > 1)
            say("plugged in as hidraw" + std::to_string(hidraw) + " at " + m_Tree.GetSysRoot() + "/"
            + CSimSysfsTree::USB_DEVICE_DIR);
        return true;
    }

    // The kernel's order: open files end first, then the sysfs entries go,
    // then the node.
    bool Unplug(std::string& error)
    {
        // Cleared first, so Post stops sending even if removing the sysfs entries fails.
        m_bPlugged = false;
        m_Node.Close();
        if (!m_Tree.Unplug()) {
            error = m_Tree.GetError();
            return false;
        }
        say("unplugged");
        return true;
    }

private:
    CSimSysfsTree& m_Tree;
    CSimHidrawNode m_Node;
    bool m_bPlugged = false;
    unsigned m_HidNumber = 0;
    unsigned m_DeviceNumber = 1; // the root hub is device 1
    unsigned m_NextHidraw = 0;
};

// The stream's lines: what each open connection got since before (one that
// connected later counts from 0), then the closing line.
void report_stream(const CSimStream& stream, const std::vector<CSimHidrawNode::Counts>& before,
                   const std::vector<CSimHidrawNode::Counts>& after)
{
    for (const CSimHidrawNode::Counts& now : after) {
        // A connection absent from before keeps a default-constructed entry, so all its counts are
        // reported.
        CSimHidrawNode::Counts then;
        for (const CSimHidrawNode::Counts& earlier : before) {
            if (earlier.id == now.id)
                then = earlier;
        }
        say("stream connection " + std::to_string(now.id) + " sent " + std::to_string(now.sent - then.sent)
            + " dropped " + std::to_string(now.dropped - then.dropped));
    }
    const auto ms = std::chrono::duration_cast<Milliseconds>(stream.GetDuration()).count();
    say("stream done " + std::to_string(stream.GetCount()) + " reports in " + std::to_string(ms) + " ms");
}

timespec timespec_from(Clock::duration duration)
{
    // A deadline already past is clamped to zero, so ppoll returns at once instead of receiving a
    // negative time.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(duration, Clock::duration::zero()));
    constexpr long NS_PER_SECOND = 1000000000;
    return timespec{static_cast<std::time_t>(ns.count() / NS_PER_SECOND), static_cast<long>(ns.count() % NS_PER_SECOND)};
}

int open_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
        sigaddset(&signals, signal);
    // Blocked so that these signals arrive only through the signalfd and are handled in the main
    // loop.
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        return -1;
    // Ignored so that writing to a closed pipe fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Non-blocking, so the main loop's read stops once the queued signals are drained.
    return signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

int run(const Options& options, CSimSysfsTree& tree, int signalFd)
{
    CSimMeter meter(options.bNoLimiter ? CSimMeter::Variant::WithoutLimiter : CSimMeter::Variant::WithLimiter);
    meter.SetAliveTicksEnabled(!options.bNoAlive);
    meter.SetRepliesEnabled(!options.bNoReplies);
    meter.SetReplyDelay(options.replyDelayMs);
    meter.SetWrongReplyCommand(options.bWrongReplyCommand);
    meter.SetStalled(options.bStalled);
    // While streaming, the meter's own event reports stay off, so only replies go out beside the
    // stream.
    meter.SetEventReportsEnabled(options.streamCount == 0);
    CSimStream stream(options.streamCount, options.streamRate);
    std::vector<CSimHidrawNode::Counts> countsBefore;
    if (options.streamCount > 0)
        prctl(PR_SET_TIMERSLACK, STREAM_TIMER_SLACK_NS);

    std::string error;
    // On failure, run returns and main's destruction of the tree removes whatever was created.
    if (!tree.Create())
        return fail(tree.GetError());
    Attachment attachment(tree, meter, options.bLog);
    if (!attachment.Plug(error))
        return fail(error);
    say("tree at " + tree.GetRoot() + " (KM90_SYSFS_ROOT=" + tree.GetSysRoot() + " KM90_DEV_ROOT=" + tree.GetDevRoot()
        + ")");

    const Clock::time_point start = Clock::now();
    Clock::time_point clock = start;
    constexpr Clock::time_point NEVER = Clock::time_point::max();
    // Measured from the start of the loop, not from the process start.
    Clock::time_point unplugAt = options.unplugAfterMs ? start + Milliseconds(*options.unplugAfterMs) : NEVER;
    Clock::time_point replugAt = NEVER;

    std::vector<pollfd> fds;
    for (;;) {
        // The node stops reading writes while the meter refuses them, so a stalled meter's writes
        // stay unread.
        attachment.Node().SetReadingWrites(meter.AcceptsWrite());
        fds.assign(1, pollfd{signalFd, POLLIN, 0});
        attachment.Node().AppendPollFds(fds);
        // Sleeps until the next tick or the next stream report, whichever comes first.
        const timespec timeout = timespec_from(std::min(clock + TICK, stream.NextDue()) - Clock::now());
        // EINTR is tolerated; the loop then simply runs a pass early.
        if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0 && errno != EINTR)
            return fail(std::string("poll: ") + std::strerror(errno));

        // Each SIGUSR1 in one pass toggles the wish, so two of them cancel out.
        bool bWantPlugged = attachment.IsPlugged();
        bool bStartStream = false;
        signalfd_siginfo signal;
        while (::read(signalFd, &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal)) {
            if (signal.ssi_signo == SIGUSR2) {
                // SIGUSR2 starts a stream only when --stream was given and no stream is running.
                bStartStream = options.streamCount > 0 && !stream.IsRunning();
                continue;
            }
            // Any other signal (SIGINT, SIGTERM, SIGHUP) ends the loop successfully, and the
            // caller then removes the tree.
            if (signal.ssi_signo != SIGUSR1)
                return EXIT_SUCCESS;
            bWantPlugged = !bWantPlugged;
        }
        if (bStartStream) {
            countsBefore = attachment.Node().GetCounts();
            stream.Start(Clock::now());
        }
        // Skips entry 0, the signal descriptor.
        attachment.Node().HandlePoll(fds.data() + 1, fds.size() - 1);

        const Clock::time_point now = Clock::now();
        // Advances in whole milliseconds only; adding just those to clock keeps the remainder for
        // the next pass.
        const auto elapsed = std::chrono::duration_cast<Milliseconds>(now - clock);
        if (elapsed.count() > 0) {
            meter.Advance(static_cast<std::uint32_t>(elapsed.count()));
            clock += elapsed;
        }
        // The timed unplug and replug are applied after the signals, so in the same pass they
        // override a SIGUSR1.
        if (now >= unplugAt) {
            unplugAt = NEVER;
            bWantPlugged = false;
        }
        if (now >= replugAt) {
            replugAt = NEVER;
            bWantPlugged = true;
        }
        if (bWantPlugged != attachment.IsPlugged()) {
            const bool bOk = bWantPlugged ? attachment.Plug(error) : attachment.Unplug(error);
            if (!bOk)
                return fail(error);
            // A replug is scheduled only after an unplug, and only with --replug-after; plugging
            // in clears any pending replug.
            replugAt = !bWantPlugged && options.replugAfterMs ? now + Milliseconds(*options.replugAfterMs) : NEVER;
        }

        SimReport report;
        // Drains the meter's queue even while unplugged; Post then discards the reports.
        while (meter.TakeInputReport(report))
            attachment.Post(report, options.bLog);
        std::uint32_t index = 0;
        bool bStreamed = false;
        while (stream.TakeDue(Clock::now(), index)) {
            attachment.Post(meter.MakeLevelReport(CSimStream::LevelFor(index)), options.bLog);
            bStreamed = true;
        }
        // Prints the summary once, in the pass where the stream's last report went out.
        if (bStreamed && !stream.IsRunning())
            report_stream(stream, countsBefore, attachment.Node().GetCounts());
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options))
        return EXIT_USAGE;

    const pid_t parent = getppid();
    // Checking getppid after prctl catches a parent that ended before the death signal was armed.
    if (options.bExitWithParent && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent))
        return fail("parent gone");

    const int signalFd = open_signals();
    if (signalFd < 0)
        return fail(std::string("signals: ") + std::strerror(errno));

    std::string root = options.root;
    bool bOwnRoot = false;
    if (root.empty()) {
        const char* pTmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp.
        std::string pattern = std::string(pTmp != nullptr && *pTmp != '\0' ? pTmp : "/tmp") + "/km90-sim.XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern holds the created path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            return fail("cannot create " + pattern + ": " + std::strerror(errno));
        root = pattern;
        bOwnRoot = true;
    } else {
        struct stat info;
        if (::stat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail(root + " is not a directory");
    }

    int result = EXIT_FAILURE;
    {
        CSimSysfsTree tree(root);
        result = run(options, tree, signalFd);
    } // the tree and the node are gone here
    // Only a directory this process made is removed; rmdir succeeds only if it is empty by then. A
    // --root directory is kept.
    if (bOwnRoot)
        ::rmdir(root.c_str());
    ::close(signalFd);
    return result;
}
