// A signed overflow on purpose, for tst_PlantedFindings: run without
// arguments it adds 1 to INT_MAX. UndefinedBehaviorSanitizer must report
// it and end the program; "went on" on stdout says it did not.

#include <climits>
#include <cstdio>

int main(int argc, char **)
{
    volatile int Value = INT_MAX - 1 + argc;
    const int Sum = Value + 1;
    std::printf("went on: %d\n", Sum);
    return 0;
}
