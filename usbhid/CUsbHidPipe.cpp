#include "CUsbHidPipe.h"

#include "CUsbHidDeviceInfo.h"
#include "CUsbHidPipeDataHandler.h"
#include "CUsbHidReport.h"

#include "platform/Kernel.h"

namespace {

// The wait that it ends is all the loop needs from a completion.
void CALLBACK ReadCompletionRoutine(DWORD, DWORD, LPOVERLAPPED) {}

} // namespace

CUsbHidPipe::~CUsbHidPipe()
{
    StopReading();
}

bool CUsbHidPipe::StartReading(CUsbHidPipeDataHandler *pHandler)
{
    if (m_ReadThread.isRunning())
        return false;
    if (!pHandler)
        return false;

    m_pHandler = pHandler;
    m_hStopEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_ReadThread.SetPipe(this);
    if (m_hStopEvent) {
        m_hLoopRead = m_hRead;
        m_LoopReportLength = GetInputReportLength(nullptr);
        m_ReadThread.start(QThread::InheritPriority);
        // start() has left the thread not running only when it could not
        // create it.
        if (m_ReadThread.isRunning())
            return true;
    }
    StopReading();
    return false;
}

void CUsbHidPipe::StopReading()
{
    if (m_ReadThread.isRunning()) {
        SetEvent(m_hStopEvent);
        m_ReadThread.wait();
    }
    if (m_hStopEvent) {
        CloseHandle(m_hStopEvent);
        m_hStopEvent = nullptr;
    }
}

void CUsbHidPipe::ReadDeviceInfo(CUsbHidDeviceInfo *pInfo)
{
    pInfo->ReadFromHandle(m_hControl);
}

// One read at a time, and between reads an alertable wait on the stop event
// alone: the thread sleeps until a read completes or it is stopped. A read
// that cannot be issued (the device is gone, the handle closed) brings no
// completion, so the loop then just waits to be stopped.
int CUsbHidPipe::ReadLoop()
{
    auto *pReport = new CUsbHidReport;
    pReport->SetLength(m_LoopReportLength);
    const DWORD Length = qMin<DWORD>(m_LoopReportLength, pReport->GetLength());
    OVERLAPPED Overlapped = {};
    bool bPending = false;

    for (;;) {
        bPending = ReadFileEx(m_hLoopRead, pReport->GetData(), Length, &Overlapped, ReadCompletionRoutine);

        DWORD Wait;
        do {
            Wait = WaitForSingleObjectEx(m_hStopEvent, INFINITE, TRUE);
        } while (Wait != WAIT_IO_COMPLETION && Wait != WAIT_OBJECT_0);
        if (Wait == WAIT_OBJECT_0)
            break;

        bPending = false;
        DWORD Bytes = 0;
        GetOverlappedResult(m_hLoopRead, &Overlapped, &Bytes, TRUE);
        if (Bytes != 0 && m_pHandler)
            m_pHandler->HandleData(pReport);
    }

    // The report and the record must outlive the read: cancel it and wait
    // until it has ended before releasing them.
    if (bPending) {
        CancelIo(m_hLoopRead);
        DWORD Bytes = 0;
        GetOverlappedResult(m_hLoopRead, &Overlapped, &Bytes, TRUE);
    }
    delete pReport;
    return 0;
}

int CUsbHidPipe::ReadThreadEntry(CUsbHidPipe *pPipe)
{
    return pPipe->ReadLoop();
}
