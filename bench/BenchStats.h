// Small helpers the benchmarks share.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

// The median of Values (which it sorts); 0 for none.
inline double Median(std::vector<double> &Values)
{
    if (Values.empty())
        return 0;
    std::sort(Values.begin(), Values.end());
    const std::size_t Middle = Values.size() / 2;
    return Values.size() % 2 ? Values[Middle] : (Values[Middle - 1] + Values[Middle]) / 2;
}

// Value with Decimals digits after the point.
inline std::string Fixed(double Value, int Decimals)
{
    char Text[64];
    std::snprintf(Text, sizeof Text, "%.*f", Decimals, Value);
    return Text;
}
