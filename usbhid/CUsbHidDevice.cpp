/*
 * Keeps a device's pipes in an owned list and its claim across processes as the handle of a named
 * mutex. AddPipe copies the device key from each pipe it takes. Claim and IsClaimedElsewhere both
 * build the mutex name from that key, so a claim made before the first AddPipe uses the default
 * key. The destructor removes the pipes before it releases the claim.
 */
#include "CUsbHidDevice.h"

#include "CUsbHidPipe.h"

#include "platform/Kernel.h"

#include <QByteArray>

namespace {

// "claimdevice_%x": the key in lower-case hex without leading zeros.
QByteArray ClaimName(DEVINST Key)
{
    return QByteArrayLiteral("claimdevice_") + QByteArray::number(Key, 16);
}

// The claim mutex of Key, and whether it existed before this call. Null
// when it cannot be made.
HANDLE CreateClaimMutex(DEVINST Key, bool &bExisted)
{
    const QByteArray Name = ClaimName(Key);
    const HANDLE hMutex = CreateMutexA(nullptr, FALSE, Name.constData());
    // GetLastError is read right after CreateMutexA, before another call can overwrite it.
    // ERROR_ALREADY_EXISTS means the call opened a handle on an existing mutex rather than making
    // a new one.
    bExisted = hMutex && GetLastError() == ERROR_ALREADY_EXISTS;
    return hMutex;
}

} // namespace

CUsbHidDevice::~CUsbHidDevice()
{
    ClearPipes();
    Claim(false);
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
    // Index 0 is always the one removed, so the remaining pipes shift down until RemovePipe finds
    // the list empty and returns false.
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

bool CUsbHidDevice::Claim(bool bClaim)
{
    if (!bClaim) {
        if (m_hClaimMutex) {
            CloseHandle(m_hClaimMutex);
            m_hClaimMutex = nullptr;
        }
        return true;
    }
    if (m_hClaimMutex)
        return true;

    bool bExisted = false;
    const HANDLE hMutex = CreateClaimMutex(m_Key, bExisted);
    if (!hMutex)
        return false;
    // A handle opened on someone else's mutex is no claim. Closing it here means the other
    // holder's mutex ends once that holder releases it.
    if (bExisted) {
        CloseHandle(hMutex);
        return false;
    }
    m_hClaimMutex = hMutex;
    return true;
}

bool CUsbHidDevice::IsClaimedElsewhere()
{
    // This device's own handle keeps the mutex alive, so a test here would always find it
    // existing.
    if (m_hClaimMutex)
        return false;
    bool bExisted = false;
    const HANDLE hMutex = CreateClaimMutex(m_Key, bExisted);
    if (!hMutex)
        return true;
    // The mutex made by this test goes with its handle.
    CloseHandle(hMutex);
    return bExisted;
}
