/*
 * Starts Xvfb as a child with stdout captured, reads the display number it prints, and opens an
 * Xlib connection to that display. The other calls use this connection to find, focus, type into
 * and close windows of other processes. Start must succeed first: until a display is open, each
 * call returns false or 0. Start checks for the XTest extension because PressAltAnd fakes its key
 * events through it.
 */
#include "VirtualDisplay.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

constexpr int StartTimeoutMs = 10000;
constexpr int PollStepMs = 20;
const char ScreenGeometry[] = "1024x900x24";

// A window that goes away while it is looked at raises BadWindow; the
// default handler would end the test.
int IgnoreError(Display *, XErrorEvent *)
{
    return 0;
}

bool HasPid(Display *pDisplay, Window Candidate, pid_t Pid)
{
    // Reads one 32-bit CARDINAL item. Xlib hands format-32 data back as longs, hence the unsigned
    // long read. A window without the property comes back with type None and count 0, which gives
    // false.
    const Atom PidAtom = XInternAtom(pDisplay, "_NET_WM_PID", False);
    Atom Type = None;
    int Format = 0;
    unsigned long Count = 0;
    unsigned long After = 0;
    unsigned char *pData = nullptr;
    if (XGetWindowProperty(pDisplay, Candidate, PidAtom, 0, 1, False, XA_CARDINAL, &Type, &Format, &Count, &After,
                           &pData)
        != Success)
        return false;
    const bool bMatch = Type == XA_CARDINAL && Format == 32 && Count == 1
                        && *reinterpret_cast<unsigned long *>(pData) == static_cast<unsigned long>(Pid);
    if (pData != nullptr)
        XFree(pData);
    return bMatch;
}

bool IsMapped(Display *pDisplay, Window Candidate)
{
    XWindowAttributes Attributes{};
    // IsViewable needs the window and all its ancestors to be mapped.
    return XGetWindowAttributes(pDisplay, Candidate, &Attributes) != 0 && Attributes.map_state == IsViewable;
}

} // namespace

VirtualDisplay::~VirtualDisplay()
{
    if (m_pDisplay != nullptr)
        XCloseDisplay(m_pDisplay);
}

bool VirtualDisplay::Start()
{
    // -displayfd 1: Xvfb picks a free display and writes its number to
    // stdout once it takes connections.
    const QString Server = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (Server.isEmpty()
        || !m_Server.Start(Server,
                           {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                            QStringLiteral("0"), QLatin1String(ScreenGeometry), QStringLiteral("-nolisten"),
                            QStringLiteral("tcp")},
                           {}, true))
        return false;
    const QStringList Lines = m_Server.WaitForLines(StartTimeoutMs);
    bool bNumber = false;
    // Only the first line counts, and it must parse as a non-negative display number.
    const int Number = Lines.isEmpty() ? -1 : Lines.first().trimmed().toInt(&bNumber);
    if (!bNumber || Number < 0)
        return false;
    m_Name = QStringLiteral(":%1").arg(Number);

    // The handler is process-wide and goes in before the connection opens, so it covers every call
    // made on it.
    XSetErrorHandler(IgnoreError);
    m_pDisplay = XOpenDisplay(m_Name.toLatin1().constData());
    if (m_pDisplay == nullptr)
        return false;
    int EventBase = 0, ErrorBase = 0, Major = 0, Minor = 0;
    return XTestQueryExtension(m_pDisplay, &EventBase, &ErrorBase, &Major, &Minor) != False;
}

VirtualDisplay::WindowId VirtualDisplay::WaitForWindow(pid_t Pid, int TimeoutMs)
{
    if (m_pDisplay == nullptr)
        return 0;
    QDeadlineTimer Deadline(TimeoutMs);
    do {
        Window Root = 0, Parent = 0;
        Window *pChildren = nullptr;
        unsigned int Count = 0;
        Window Found = 0;
        // Only direct children of the root window are checked.
        if (XQueryTree(m_pDisplay, DefaultRootWindow(m_pDisplay), &Root, &Parent, &pChildren, &Count) != 0) {
            for (unsigned int i = 0; i < Count && Found == 0; ++i) {
                if (HasPid(m_pDisplay, pChildren[i], Pid) && IsMapped(m_pDisplay, pChildren[i]))
                    Found = pChildren[i];
            }
            if (pChildren != nullptr)
                XFree(pChildren);
        }
        if (Found != 0)
            return Found;
        // The do-while searches at least once, even when TimeoutMs is already used up.
        QThread::msleep(PollStepMs);
    } while (!Deadline.hasExpired());
    return 0;
}

bool VirtualDisplay::Focus(WindowId Window)
{
    if (m_pDisplay == nullptr || Window == 0)
        return false;
    // XSync makes the server carry out the focus request before it is queried, so true means the
    // server reports this window as focused.
    XSetInputFocus(m_pDisplay, Window, RevertToParent, CurrentTime);
    XSync(m_pDisplay, False);
    ::Window Focused = 0;
    int Revert = 0;
    XGetInputFocus(m_pDisplay, &Focused, &Revert);
    return Focused == Window;
}

bool VirtualDisplay::PressAltAnd(char Letter)
{
    if (m_pDisplay == nullptr)
        return false;
    const KeyCode Alt = XKeysymToKeycode(m_pDisplay, XK_Alt_L);
    const char Name[] = {Letter, '\0'};
    // XStringToKeysym looks up the one-character name. A keysym with no key on the keyboard maps
    // to keycode 0 and fails.
    const KeyCode Key = XKeysymToKeycode(m_pDisplay, XStringToKeysym(Name));
    if (Alt == 0 || Key == 0)
        return false;
    // The calls run before && tests bOk, so all four events are sent even after a failure, and Alt
    // is never left pressed.
    bool bOk = XTestFakeKeyEvent(m_pDisplay, Alt, True, CurrentTime) != 0;
    bOk = XTestFakeKeyEvent(m_pDisplay, Key, True, CurrentTime) != 0 && bOk;
    bOk = XTestFakeKeyEvent(m_pDisplay, Key, False, CurrentTime) != 0 && bOk;
    bOk = XTestFakeKeyEvent(m_pDisplay, Alt, False, CurrentTime) != 0 && bOk;
    XSync(m_pDisplay, False);
    return bOk;
}

bool VirtualDisplay::RequestClose(WindowId Window)
{
    if (m_pDisplay == nullptr || Window == 0)
        return false;
    const Atom Protocols = XInternAtom(m_pDisplay, "WM_PROTOCOLS", False);
    const Atom DeleteWindow = XInternAtom(m_pDisplay, "WM_DELETE_WINDOW", False);
    Atom *pProtocols = nullptr;
    int Count = 0;
    bool bTakesDelete = false;
    if (XGetWMProtocols(m_pDisplay, Window, &pProtocols, &Count) != 0) {
        for (int i = 0; i < Count; ++i)
            bTakesDelete |= pProtocols[i] == DeleteWindow;
        XFree(pProtocols);
    }
    // A window that does not list WM_DELETE_WINDOW gets no message.
    if (!bTakesDelete)
        return false;

    // The close request is a ClientMessage of type WM_PROTOCOLS, with the protocol atom in data[0]
    // and a timestamp in data[1].
    XEvent Event{};
    Event.xclient.type = ClientMessage;
    Event.xclient.window = Window;
    Event.xclient.message_type = Protocols;
    Event.xclient.format = 32;
    Event.xclient.data.l[0] = static_cast<long>(DeleteWindow);
    Event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, XSendEvent sends the event to the client that created the window.
    const bool bSent = XSendEvent(m_pDisplay, Window, False, NoEventMask, &Event) != 0;
    XSync(m_pDisplay, False);
    return bSent;
}
