#include "ProgramEntry.h"

// The embedded resources (the application icon) are registered before this
// runs, by the static initialiser that rcc writes into them.
int main(int argc, char *argv[])
{
    return RunProgram(argc, argv);
}
