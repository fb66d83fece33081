#include "CUsbHidDevice.h"

#include "CUsbHidPipe.h"

CUsbHidDevice::~CUsbHidDevice()
{
    ClearPipes();
}

CUsbHidPipe *CUsbHidDevice::GetPipe(quint8 Index) const
{
    return Index < m_Pipes.size() ? m_Pipes.at(Index) : nullptr;
}

int CUsbHidDevice::GetPipeCount() const
{
    return int(m_Pipes.size());
}

DEVINST CUsbHidDevice::GetKey() const
{
    return m_Key;
}

bool CUsbHidDevice::RemovePipe(quint8 Index)
{
    if (Index >= m_Pipes.size())
        return false;
    delete m_Pipes.at(Index);
    m_Pipes.removeAt(Index);
    return true;
}

void CUsbHidDevice::ClearPipes()
{
    while (RemovePipe(0)) {
    }
}

int CUsbHidDevice::AddPipe(CUsbHidPipe *pPipe)
{
    if (m_Pipes.size() >= MaxPipes)
        return -1;
    m_Key = pPipe->GetDeviceKey();
    m_Pipes.append(pPipe);
    return int(m_Pipes.size()) - 1;
}
