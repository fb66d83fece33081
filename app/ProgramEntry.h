#pragma once

// The program's run, from the device sources' start to their stop, apart
// from main so that a test can run it in the test's process.

// Starts the device sources, makes the application object and the window,
// runs the event loop, destroys the window and then the application
// object, and stops the device sources; returns the event loop's exit
// code. argc and argv as main has them; argc is kept by reference, as the
// application object wants it. Call it from the process's main thread,
// with no application object in the process.
int RunProgram(int &argc, char **argv);
