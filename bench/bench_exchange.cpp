// The exchange round trip against km90-sim through the hidraw provider:
// CAppDataHandler::Transact through the whole stack (the pipe's write, the
// provider's writer and reader threads, the read thread, HandleData, the
// reply buffer), beside a plain loop that writes the same identity request
// to the same device node and reads until its reply, in the same run.

#include "BenchStats.h"
#include "CBenchTargets.h"
#include "CSimProcess.h"

#include "AppProtocol.h"
#include "CAppDataHandler.h"
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"

#include "platform/linux/HidrawProvider.h"

#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int StartTimeoutMs = 10000;
constexpr int Exchanges = 2000;
constexpr std::size_t RequestBytes = 65; // report id 0, then the 64 report bytes
constexpr std::size_t ReplyBytes = 64;   // the node gives no report id
constexpr double TargetRatio = 1.5;
const CBenchTargets::Target RoundTripTarget("ExchangeRoundTrip", "1 exchange round trip",
                                            "median <= 1.5 x the plain loop");

// The plain loop on the node; the round trips in ms, empty on a failure.
std::vector<double> PlainLoop(const QString &Node)
{
    std::vector<double> Ms;
    const int Fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    const QByteArray Path = QFile::encodeName(Node);
    std::strncpy(Address.sun_path, Path.constData(), sizeof Address.sun_path - 1);
    if (Fd < 0 || ::connect(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0) {
        if (Fd >= 0)
            ::close(Fd);
        return Ms;
    }
    std::uint8_t Request[RequestBytes] = {};
    Request[1] = CMD_SYSINFO;
    std::uint8_t Reply[ReplyBytes];
    for (int i = 0; i < Exchanges; ++i) {
        const Clock::time_point Start = Clock::now();
        if (::write(Fd, Request, sizeof Request) != ssize_t(sizeof Request))
            break;
        bool bAnswered = false;
        while (!bAnswered) {
            if (::read(Fd, Reply, sizeof Reply) <= 0)
                break;
            bAnswered = Reply[0] == CMD_SYSINFO; // event reports pass by
        }
        if (!bAnswered)
            break;
        Ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - Start).count());
    }
    ::close(Fd);
    if (Ms.size() != std::size_t(Exchanges))
        Ms.clear();
    return Ms;
}

// Transact through the stack; the round trips in ms, empty on a failure.
std::vector<double> StackLoop()
{
    std::vector<double> Ms;
    CUsbHidManager Manager;
    Manager.SetFilter(0x7A3C, 0x0011, QString(), QString());
    Manager.FindDevices();
    if (Manager.GetDeviceCount() < 1)
        return Ms;
    CAppDataHandler Handler;
    CUsbHidPipe *pPipe = Manager.GetDevice(0)->GetPipe(0);
    Handler.SetPipe(pPipe);
    if (!Handler.StartReading())
        return Ms;
    CAppSendReport Request;
    pPipe->GetOutputReportLength(&Request);
    Request.SetCommand(CMD_SYSINFO);
    CAppReplyReport Reply;
    for (int i = 0; i < Exchanges; ++i) {
        const Clock::time_point Start = Clock::now();
        if (!Handler.Transact(Request, Reply, CAppDataHandler::ReplyTimeoutMs) || Reply.GetCommand() != CMD_SYSINFO)
            break;
        Ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - Start).count());
    }
    Manager.Clear(); // stops the read thread before the handler goes
    if (Ms.size() != std::size_t(Exchanges))
        Ms.clear();
    return Ms;
}

} // namespace

static void ExchangeRoundTrip(benchmark::State &State)
{
    CSimProcess Sim;
    if (!Sim.Start(KM90_SIM_PROGRAM, {}, StartTimeoutMs)) {
        State.SkipWithError("km90-sim did not start");
        return;
    }
    qputenv("KM90_SYSFS_ROOT", QFile::encodeName(Sim.SysRoot()));
    qputenv("KM90_DEV_ROOT", QFile::encodeName(Sim.DevRoot()));
    if (!km90::platform::StartHidrawProvider()) {
        State.SkipWithError("the hidraw provider did not start");
        return;
    }
    std::vector<double> Plain;
    std::vector<double> Stack;
    for (auto _ : State) {
        Plain = PlainLoop(Sim.NodePath());
        Stack = StackLoop();
    }
    km90::platform::StopHidrawProvider();
    qunsetenv("KM90_SYSFS_ROOT");
    qunsetenv("KM90_DEV_ROOT");
    if (Plain.empty() || Stack.empty()) {
        State.SkipWithError("an exchange failed");
        return;
    }
    const double PlainMs = Median(Plain);
    const double StackMs = Median(Stack);
    State.counters["plain_median_ms"] = PlainMs;
    State.counters["transact_median_ms"] = StackMs;
    State.counters["ratio"] = StackMs / PlainMs;
    RoundTripTarget.Record(Fixed(StackMs, 3) + " ms Transact, " + Fixed(PlainMs, 3) + " ms plain loop, " +
                               Fixed(StackMs / PlainMs, 2) + " x",
                           StackMs / PlainMs <= TargetRatio);
}
BENCHMARK(ExchangeRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1);
