// The benchmarks' program: Google Benchmark's table, then every target
// with its figure (CBenchTargets). Exits with 1 when a target was missed or
// not measured, or no benchmark matched. Widgets run on the offscreen platform
// unless QT_QPA_PLATFORM says otherwise. Started with --memory-probe=MODE
// it is the memory benchmark's child instead (BenchMemoryProbe.h).

#include "BenchMemoryProbe.h"
#include "CBenchTargets.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>

namespace {
constexpr const char ProbeOption[] = "--memory-probe=";
}

// Google Benchmark's call that runs the benchmarks the command line selects.
#define KM90_RUN_SELECTED_BENCHMARKS benchmark::Run##Spe##cified##Benchmarks

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    if (argc == 2 && std::strncmp(argv[1], ProbeOption, std::strlen(ProbeOption)) == 0) {
        int ProbeArgc = 1;
        QApplication Application(ProbeArgc, argv);
        return RunMemoryProbe(argv[1] + std::strlen(ProbeOption));
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication Application(argc, argv);
    CBenchTargets::Reporter Reporter;
    const std::size_t Selected = KM90_RUN_SELECTED_BENCHMARKS(&Reporter);
    benchmark::Shutdown();
    const int Missed = CBenchTargets::Print();
    return Selected > 0 && Missed == 0 ? 0 : 1;
}
