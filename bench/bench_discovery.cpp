// Discovery as the device count grows: CUsbHidManager::FindDevices over 1,
// 16, 64 and 255 virtual HID interfaces with the meter's ids (so every one
// is opened, matched, kept and ordered), simple USB devices 16 to a hub.
// Discovery groups interfaces by the node two levels up, which for a
// simple device is its hub: 16 interfaces make one device of 16 pipes.

#include "BenchStats.h"
#include "CBenchTargets.h"

#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"

#include "platform/VirtualDevices.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <vector>

using namespace km90::platform;

namespace {
using Clock = std::chrono::steady_clock;
constexpr int DevicesPerHub = 16;
constexpr double TargetGrowth = 2;
const CBenchTargets::Target GrowthTarget("Discovery", "4 discovery growth 16 -> 255", "<= 2 x");

int CountPipes(const CUsbHidManager &Manager)
{
    int Pipes = 0;
    for (int i = 0; i < Manager.GetDeviceCount(); ++i)
        Pipes += Manager.GetDevice(quint8(i))->GetPipeCount();
    return Pipes;
}

// Median microseconds per interface, by interface count.
std::map<int, double> &PerInterfaceUs()
{
    static std::map<int, double> s_Results;
    return s_Results;
}
}

static void Discovery(benchmark::State &State)
{
    const int Count = int(State.range(0));
    VirtualDeviceTree Tree;
    VirtualUsbDeviceInfo Info;
    Info.vendorId = 0x7A3C;
    Info.productId = 0x0011;
    Info.manufacturer = u"KAVRO";
    Info.product = u"KM-90";
    DEVINST Hub = 0;
    for (int i = 0; i < Count; ++i) {
        if (i % DevicesPerHub == 0)
            Hub = Tree.AddHub();
        Info.serialNumber = u"KM90-" + std::u16string(1, char16_t(u'A' + i % 26)) + char16_t(u'0' + i / 26);
        if (!Tree.AddHidDevice(Hub, Info)) {
            State.SkipWithError("the tree refused a device");
            return;
        }
    }
    CUsbHidManager Manager;
    Manager.SetFilter(0x7A3C, 0x0011, QString(), QString());
    std::vector<double> Us;
    for (auto _ : State) {
        const Clock::time_point Start = Clock::now();
        Manager.FindDevices();
        const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
        State.SetIterationTime(Seconds);
        Us.push_back(Seconds * 1e6 / Count);
        if (CountPipes(Manager) != Count) {
            State.SkipWithError("discovery missed a device");
            return;
        }
    }
    Manager.Clear();
    const double PerInterface = Median(Us);
    State.counters["us_per_interface"] = PerInterface;
    PerInterfaceUs()[Count] = PerInterface;
    const auto &All = PerInterfaceUs();
    if (All.count(16) && All.count(255)) {
        const double Growth = All.at(255) / All.at(16);
        GrowthTarget.Record(Fixed(All.at(16), 1) + " -> " + Fixed(All.at(255), 1) + " us per interface, " +
                                Fixed(Growth, 2) + " x",
                            Growth <= TargetGrowth);
    }
}
BENCHMARK(Discovery)->Arg(1)->Arg(16)->Arg(64)->Arg(255)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
