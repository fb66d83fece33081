#include "CBenchTargets.h"

#include <algorithm>
#include <cstdio>

std::vector<CBenchTargets::Entry> &CBenchTargets::Entries()
{
    static std::vector<Entry> s_Entries;
    return s_Entries;
}

void CBenchTargets::Record(const std::string &name, const std::string &figure, const std::string &target,
                           bool bMet)
{
    auto &All = Entries();
    const auto It = std::find_if(All.begin(), All.end(), [&](const Entry &E) { return E.name == name; });
    if (It != All.end())
        *It = Entry{name, figure, target, bMet};
    else
        All.push_back(Entry{name, figure, target, bMet});
}

int CBenchTargets::Print()
{
    int Missed = 0;
    std::printf("\n%-34s %-52s %-40s %s\n", "target", "figure", "wanted", "");
    for (const Entry &E : Entries()) {
        std::printf("%-34s %-52s %-40s %s\n", E.name.c_str(), E.figure.c_str(), E.target.c_str(),
                    E.bMet ? "met" : "MISSED");
        Missed += E.bMet ? 0 : 1;
    }
    std::fflush(stdout);
    return Missed;
}
