// The benchmarks' targets. Each target is declared beside its benchmark
// (a Target at namespace scope) and records its figure as the benchmark
// finishes. Google Benchmark's reports go through Reporter, which tells
// which benchmarks ran and which failed; Print then gives a row to every
// target of every benchmark that ran: its figure and met or MISSED, or
// MISSED with the reason it was not measured. Main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class CBenchTargets
{
public:
    class Target
    {
    public:
        // pBenchmark: the name of the benchmark function that measures it.
        Target(const char *pBenchmark, const std::string &Name, const std::string &Wanted);
        // Records (or replaces, for a benchmark run again) its figure; a
        // target whose benchmark failed stays MISSED.
        void Record(const std::string &Figure, bool bMet) const;

    private:
        std::size_t m_Index;
    };

    // Passes every report on to Google Benchmark's own display reporter,
    // noting each benchmark that ran and the error of one that failed.
    class Reporter : public benchmark::BenchmarkReporter
    {
    public:
        Reporter();
        bool ReportContext(const Context &Context) override;
        void ReportRuns(const std::vector<Run> &Runs) override;
        void Finalize() override;

    private:
        std::unique_ptr<benchmark::BenchmarkReporter> m_pDisplay;
    };

    // Prints a row for every target of the benchmarks that ran, and names
    // the benchmarks not selected; returns how many targets were missed.
    static int Print();

private:
    struct Entry
    {
        std::string benchmark;
        std::string name;
        std::string wanted;
        std::string figure; // what was measured, with its unit
        std::string failure; // why it was not measured
        bool bRecorded = false;
        bool bMet = false;
        int ranAs = -1; // order of its benchmark's first run; -1: not run
    };

    static void Ran(const std::string &Benchmark, const std::string &Error);
    static std::vector<Entry> &Entries();
};
