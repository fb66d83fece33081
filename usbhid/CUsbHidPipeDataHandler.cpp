#include "CUsbHidPipeDataHandler.h"

void CUsbHidPipeDataHandler::SetPipe(CUsbHidPipe *pPipe)
{
    m_pPipe = pPipe;
}

CUsbHidPipe *CUsbHidPipeDataHandler::GetPipe() const
{
    return m_pPipe;
}
