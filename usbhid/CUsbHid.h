#pragma once

#include "platform/CfgMgrApi.h"
#include "platform/HidApi.h"
#include "platform/SetupApi.h"

#include <QString>

class CUsbHidReport;

// One HID device interface: its device path, a synchronous control handle
// and overlapped read and write handles on it, its capabilities and the
// setup library's record of its device node. The interface is open exactly
// while the control handle is valid.
//
// Every operation that talks to the system returns a USBHID_* code
// (UsbHidResult.h). Reports are transferred at the interface's exact report
// lengths, from byte 0 (the report id); a report shorter than that length
// transfers only its own bytes, so no buffer is ever overrun.
//
// Not locked: everything runs on the owning thread. A pipe's read thread
// reads through the read handle with a record of its own (CUsbHidPipe).
// Each object takes one use of the system libraries for its lifetime.
class CUsbHid
{
public:
    CUsbHid();
    virtual ~CUsbHid();

    CUsbHid(const CUsbHid &) = delete;
    CUsbHid &operator=(const CUsbHid &) = delete;

    // Opens pPath (8-bit, zero-terminated) and keeps DevInfo. To be called
    // on a closed interface. Returns USBHID_OK, or USBHID_ERR_OPEN when a
    // handle cannot be opened or the capabilities cannot be read; then no
    // handle stays open and path, saved path and device record are as they
    // were (the capabilities may have been reread).
    int Open(const char *pPath, SP_DEVINFO_DATA DevInfo);
    // USBHID_OK, or USBHID_ERR_NOT_OPEN. Empties the path, keeps the saved
    // path. Does not stop a pipe's read thread.
    int Close();
    bool IsOpen() const;

    // USBHID_OK when pPath names a present, active HID interface, else
    // USBHID_ERR_DISCONNECTED. Independent of this object's state.
    int IsInterfacePresent(const char *pPath);
    // IsInterfacePresent for the current path: USBHID_ERR_DISCONNECTED
    // while closed.
    int CheckConnected();
    // The node two levels above the interface's device node; 0 when there
    // is no such node (also before the first Open).
    DEVINST GetDeviceKey();

    // The path while open, else empty.
    QString GetPath() const { return m_Path; }
    // The path of the last successful Open; empty before the first.
    QString GetSavedPath() const { return m_SavedPath; }

    // Each returns the report length of the capabilities (0 before the
    // first Open) and, given a report, sizes it to that length
    // (CUsbHidReport::SetLength).
    quint16 GetInputReportLength(CUsbHidReport *pReport);
    quint16 GetOutputReportLength(CUsbHidReport *pReport);
    quint16 GetFeatureReportLength(CUsbHidReport *pReport);

    // Overlapped write that waits at most TimeoutMs. Returns USBHID_OK,
    // USBHID_ERR_NOT_OPEN, USBHID_ERR_WRITE (the call failed at once, no
    // wait), USBHID_ERR_WRITE_TIMEOUT or USBHID_ERR_FAILED (the wait
    // failed). A write that did not finish in time is cancelled and has
    // ended before this returns; the interface stays open.
    int WriteReport(CUsbHidReport *pReport, quint32 TimeoutMs);
    // Single overlapped read that waits at most TimeoutMs. Returns
    // USBHID_OK, USBHID_ERR_NOT_OPEN, USBHID_ERR_DISCONNECTED (the device is
    // gone; the interface is closed now), USBHID_ERR_READ_TIMEOUT (also for
    // a read that failed at once) or USBHID_ERR_FAILED. A cancelled read
    // has ended before this returns. Not for a pipe that is reading.
    int ReadReport(CUsbHidReport *pReport, quint32 TimeoutMs);
    // Plain write on the control handle: USBHID_OK, USBHID_ERR_NOT_OPEN or
    // USBHID_ERR_WRITE.
    int WriteReportDirect(CUsbHidReport *pReport);
    // Feature reports: USBHID_OK, USBHID_ERR_NOT_OPEN, and USBHID_ERR_WRITE
    // or USBHID_ERR_GET_FEATURE when the device refuses. GetFeature sends
    // the report id that the caller put into byte 0.
    int SetFeature(CUsbHidReport *pReport);
    int GetFeature(CUsbHidReport *pReport);

    // Reacts to a device broadcast. DBT_DEVICEARRIVAL: USBHID_NO_CHANGE when
    // open, USBHID_NOT_PRESENT when the saved path is not present, the
    // result of the failed reopen (USBHID_ERR_OPEN), or USBHID_REOPENED.
    // Any other event: USBHID_NO_CHANGE while still present, else
    // USBHID_ERR_NOT_OPEN when closed already, or USBHID_ERR_DISCONNECTED
    // after closing. Neither stops nor restarts a pipe's reading.
    int HandleDeviceChange(quint32 Event);

protected:
    HANDLE m_hControl = INVALID_HANDLE_VALUE;
    HANDLE m_hRead = INVALID_HANDLE_VALUE;
    HANDLE m_hWrite = INVALID_HANDLE_VALUE;
    // The records of ReadReport and WriteReport, each with its own event
    // (manual reset; null if it could not be created).
    OVERLAPPED m_ReadOverlapped = {};
    OVERLAPPED m_WriteOverlapped = {};

private:
    HANDLE OpenControlHandle(const char *pPath);
    bool OpenIoHandles(const char *pPath);
    bool ReadCapabilities(HANDLE hDevice);

    QString m_Path;
    QString m_SavedPath;
    HIDP_CAPS m_Caps = {};
    SP_DEVINFO_DATA m_DevInfo = {};
    bool m_bLibrariesTaken = false;
};
