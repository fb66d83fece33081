// The memory benchmark's child: the bench program started again with
// --memory-probe=empty or --memory-probe=connected runs one of the two
// windows for a while and prints its peak resident memory.
#pragma once

// Runs the probe named by pMode ("empty": a plain QMainWindow of the
// program's window size; "connected": the program's window connected to
// km90-sim through the hidraw provider; "window": the program's window
// never connected, to tell the form's share from the connection's; "text":
// the empty window with a status-bar message, what any text costs). Prints "peak_rss_kb N" and returns 0;
// returns 2 for an unknown mode. Needs the QApplication.
int RunMemoryProbe(const char *pMode);
