/*
 * Keeps a pipe pointer it does not own and starts that pipe's reading with this handler as the
 * receiver.
 */
#include "CUsbHidPipeDataHandler.h"

#include "CUsbHidPipe.h"

void CUsbHidPipeDataHandler::SetPipe(CUsbHidPipe *pPipe)
{
    m_pPipe = pPipe;
}

CUsbHidPipe *CUsbHidPipeDataHandler::GetPipe() const
{
    return m_pPipe;
}

bool CUsbHidPipeDataHandler::StartReading()
{
    return m_pPipe && m_pPipe->StartReading(this);
}
