/*
 * Keeps one process-wide table of targets, with a row added as each Target is constructed.
 * Reporter stamps each benchmark's rows with the order of its first run and with its first error,
 * and Print lists the rows in that order. A Target reaches its row by index, which stays valid
 * because rows are only appended.
 */
#include "CBenchTargets.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace {
// Counts the benchmarks reported, giving each its place in Print's order.
int s_Runs = 0; // runs reported so far
}

std::vector<CBenchTargets::Entry> &CBenchTargets::Entries()
{
    // A function-local static, so Targets built during static initialisation in other files find
    // the vector already constructed.
    static std::vector<Entry> s_Entries;
    return s_Entries;
}

CBenchTargets::Target::Target(const char *pBenchmark, const std::string &Name, const std::string &Wanted)
    : m_Index(Entries().size())
{
    Entry New;
    New.benchmark = pBenchmark;
    New.name = Name;
    New.wanted = Wanted;
    Entries().push_back(New);
}

void CBenchTargets::Target::Record(const std::string &Figure, bool bMet) const
{
    Entry &E = Entries()[m_Index];
    E.figure = Figure;
    E.bRecorded = true;
    E.bMet = bMet;
}

void CBenchTargets::Ran(const std::string &Benchmark, const std::string &Error)
{
    for (Entry &E : Entries()) {
        if (E.benchmark != Benchmark)
            continue;
        // A benchmark reported again keeps the position of its first run.
        if (E.ranAs < 0)
            E.ranAs = s_Runs;
        // Only the first error is kept, and a later successful run does not clear it.
        if (!Error.empty() && E.failure.empty())
            E.failure = Benchmark + ": " + Error;
    }
    ++s_Runs;
}

CBenchTargets::Reporter::Reporter() : m_pDisplay(benchmark::CreateDefaultDisplayReporter()) {}

bool CBenchTargets::Reporter::ReportContext(const Context &Context)
{
    return m_pDisplay->ReportContext(Context);
}

void CBenchTargets::Reporter::ReportRuns(const std::vector<Run> &Runs)
{
    for (const Run &One : Runs) {
        // Only iteration runs count; aggregate rows are passed on without touching the table.
        if (One.run_type == Run::RT_Iteration)
            Ran(One.run_name.function_name, One.error_occurred ? One.error_message : std::string());
    }
    m_pDisplay->ReportRuns(Runs);
}

void CBenchTargets::Reporter::Finalize()
{
    m_pDisplay->Finalize();
}

int CBenchTargets::Print()
{
    std::vector<const Entry *> Ran;
    std::set<std::string> NotRun;
    for (const Entry &E : Entries()) {
        if (E.ranAs >= 0)
            Ran.push_back(&E);
        else
            NotRun.insert(E.benchmark);
    }
    // A stable sort keeps declaration order among the targets of one benchmark, which share ranAs.
    std::stable_sort(Ran.begin(), Ran.end(), [](const Entry *pA, const Entry *pB) { return pA->ranAs < pB->ranAs; });

    int Missed = 0;
    std::printf("\n%-34s %-52s %-40s %s\n", "target", "figure", "wanted", "");
    for (const Entry *pE : Ran) {
        // A failure of its benchmark outweighs a figure recorded before it.
        const bool bMet = pE->failure.empty() && pE->bRecorded && pE->bMet;
        const std::string Figure = !pE->failure.empty() ? "not measured: " + pE->failure
                                   : pE->bRecorded      ? pE->figure
                                                        : "not measured: " + pE->benchmark + " recorded no figure";
        std::printf("%-34s %-52s %-40s %s\n", pE->name.c_str(), Figure.c_str(), pE->wanted.c_str(),
                    bMet ? "met" : "MISSED");
        Missed += bMet ? 0 : 1;
    }
    if (!NotRun.empty()) {
        std::string Names;
        for (const std::string &Name : NotRun)
            Names += (Names.empty() ? "" : ", ") + Name;
        std::printf("not selected, so no row: %s\n", Names.c_str());
    }
    // Targets of unselected benchmarks count in neither number.
    std::printf("%d of %zu targets missed\n", Missed, Ran.size());
    std::fflush(stdout);
    return Missed;
}
