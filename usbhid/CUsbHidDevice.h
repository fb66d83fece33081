#pragma once

#include "CUsbHidDeviceInfo.h"

#include "platform/CfgMgrApi.h"

#include <QList>

class CUsbHidPipe;

// One found device: its description, the pipes that share its device key,
// the key, and its claim. The device owns its pipes.
//
// A claim marks the device as taken across processes of this user: the
// named mutex "claimdevice_<key in lower-case hex>" exists while a holder
// keeps a handle on it. It is never waited on.
//
// Used on one thread. Removing a pipe waits for its read thread to end, so
// nothing here may be called from a report handler.
class CUsbHidDevice
{
public:
    // Indexes are 8-bit, so a device keeps at most this many pipes.
    static constexpr int MaxPipes = 255;

    CUsbHidDevice() = default;
    // Destroys the pipes, then releases the claim.
    virtual ~CUsbHidDevice();

    CUsbHidDevice(const CUsbHidDevice &) = delete;
    CUsbHidDevice &operator=(const CUsbHidDevice &) = delete;

    // The pipe at Index, or null when Index is not below the count. The
    // device owns it; the pointer stays valid until that pipe is removed.
    CUsbHidPipe *GetPipe(quint8 Index) const;
    int GetPipeCount() const;
    DEVINST GetKey() const;

    // Destroys the pipe at Index (stopping its reading and closing it) and
    // removes it. False, with nothing changed, when Index is not below the
    // count.
    bool RemovePipe(quint8 Index);
    // Removes every pipe, first to last.
    void ClearPipes();
    // Takes ownership of pPipe, sets the device key from it and returns its
    // index. Returns -1 when the device holds MaxPipes already: then
    // nothing changes and the caller keeps pPipe.
    int AddPipe(CUsbHidPipe *pPipe);

    // bClaim true: takes the claim of the device key; true when the device
    // holds it now (also when it held it already), false when another
    // holder, in this process or another, has it or the mutex cannot be
    // made; then the device holds nothing. bClaim false: releases the
    // claim, if any; always true.
    bool Claim(bool bClaim);
    // True when another holder has claimed the device key, or when that
    // cannot be told (the mutex cannot be made). False while this device
    // holds the claim itself. Leaves no mutex behind.
    bool IsClaimedElsewhere();

    // The description, read from the first pipe by discovery.
    CUsbHidDeviceInfo m_Info;

private:
    QList<CUsbHidPipe *> m_Pipes;
    DEVINST m_Key = 0;
    // The claim mutex this device holds; null while it holds none.
    HANDLE m_hClaimMutex = nullptr;
};
