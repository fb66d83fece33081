#pragma once

#include "CUsbHid.h"
#include "CUsbHidPipeReadThread.h"

class CUsbHidDeviceInfo;
class CUsbHidPipeDataHandler;

// An opened HID interface that also receives: its read thread hands every
// input report, on that thread, to a report handler.
//
// StartReading, StopReading, the destructor and everything of CUsbHid run
// on the owning thread. Writing through CUsbHid while the pipe reads is
// fine: the two sides use separate handles and records.
class CUsbHidPipe : public CUsbHid
{
public:
    CUsbHidPipe() = default;
    // Stops the reading (waits for the thread), then closes the interface.
    ~CUsbHidPipe() override;

    // Starts the read thread with pHandler (not owned; it must outlive the
    // reading) as the receiver of every input report. Returns false when
    // the thread is running already or pHandler is null (nothing changes),
    // or when the stop event or the thread cannot be created (the handler
    // stays stored).
    bool StartReading(CUsbHidPipeDataHandler *pHandler);
    // Ends the reading and waits for the thread without a time limit: once
    // this returns, no HandleData call is running or will run. Does nothing
    // on a pipe that is not reading. Not to be called from HandleData.
    void StopReading();

    // Fills pInfo from this interface's control handle; on a closed pipe
    // every read fails (empty strings, identifiers 0).
    void ReadDeviceInfo(CUsbHidDeviceInfo *pInfo);

    // The read thread's body: returns 0 once the stop event was signalled.
    int ReadLoop();
    // Runs pPipe's ReadLoop.
    static int ReadThreadEntry(CUsbHidPipe *pPipe);

private:
    CUsbHidPipeReadThread m_ReadThread;
    CUsbHidPipeDataHandler *m_pHandler = nullptr;
    // Automatic reset; null whenever the pipe is not reading.
    HANDLE m_hStopEvent = nullptr;
    // The read handle and the input report length as they were when the
    // reading started, handed to the loop so that it never reads members
    // that a device change may rewrite on the owning thread meanwhile.
    HANDLE m_hLoopRead = INVALID_HANDLE_VALUE;
    quint16 m_LoopReportLength = 0;
};
