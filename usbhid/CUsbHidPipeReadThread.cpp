/*
 * The thread body runs the pipe's read loop directly on this thread.
 */
#include "CUsbHidPipeReadThread.h"

#include "CUsbHidPipe.h"

void CUsbHidPipeReadThread::run()
{
    m_pPipe->ReadLoop();
}
