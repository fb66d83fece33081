#pragma once

// A virtual X display (Xvfb) for running the real program under a window
// system, and what a user (or a window manager) does to the program's
// window through it: focus it, type a key combination, ask it to close.
// Xlib stays inside the .cpp. Used from one thread.

#include "ChildProcess.h"

#include <QString>

#include <sys/types.h>

struct _XDisplay;

class VirtualDisplay
{
public:
    // An X window id; 0 for none.
    using WindowId = unsigned long;

    VirtualDisplay() = default;
    // Closes the connection, then ends the server.
    ~VirtualDisplay();

    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    // Starts Xvfb on a free display number and connects to it. False when
    // Xvfb is missing, did not come up in time, or has no XTEST extension.
    bool Start();

    // ":N", for DISPLAY.
    QString Name() const { return m_Name; }

    // Waits up to TimeoutMs for a mapped top-level window of the process
    // Pid (by its _NET_WM_PID); 0 when none came.
    WindowId WaitForWindow(pid_t Pid, int TimeoutMs);
    // Gives Window the input focus, as a window manager would on a click.
    bool Focus(WindowId Window);
    // Presses Alt and the key of the Latin letter Letter, then lets both go
    // again, as real input (XTEST) to the window that has the focus.
    bool PressAltAnd(char Letter);
    // Sends Window the window manager's close request (WM_DELETE_WINDOW),
    // what closing the window from its title bar does. False when the
    // window does not take that request.
    bool RequestClose(WindowId Window);

private:
    ChildProcess m_Server;
    _XDisplay *m_pDisplay = nullptr;
    QString m_Name;
};
