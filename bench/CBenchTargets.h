// The benchmarks' targets: each benchmark records its figure against its
// target as it finishes, and the program prints them all at the end, after
// Google Benchmark's own table. Main thread only.
#pragma once

#include <string>
#include <vector>

class CBenchTargets
{
public:
    struct Entry
    {
        std::string name;
        std::string figure; // what was measured, with its unit
        std::string target;
        bool bMet;
    };

    // Records (or replaces, for a benchmark run again) the entry of name.
    static void Record(const std::string &name, const std::string &figure, const std::string &target,
                       bool bMet);
    // Prints every entry, one a line; returns how many missed their target.
    static int Print();

private:
    static std::vector<Entry> &Entries();
};
