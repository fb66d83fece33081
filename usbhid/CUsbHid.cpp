#include "CUsbHid.h"

#include "CUsbHidReport.h"
#include "UsbHidLibraries.h"
#include "UsbHidResult.h"

#include "platform/DeviceNotify.h"
#include "platform/Kernel.h"

namespace {

// Input reports the HID driver is asked to hold unread, largest first.
constexpr ULONG InputBufferCounts[] = {200, 128, 64};

// The largest count of the list that the driver takes; the last one's answer
// is not looked at.
void SetInputBuffers(HANDLE hDevice)
{
    for (ULONG Count : InputBufferCounts) {
        if (HidLib::HidD_SetNumInputBuffers(hDevice, Count))
            break;
    }
}

constexpr DWORD ShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD InterfaceRecordSize = sizeof(SP_DEVICE_INTERFACE_DATA);

// The bytes to transfer: the interface's report length, but never more
// than the report holds (a report is at most 256 bytes, a device's report
// may be longer).
DWORD TransferLength(quint16 ReportLength, const CUsbHidReport *pReport)
{
    return qMin<DWORD>(ReportLength, pReport->GetLength());
}

// Sizes the report, if any, to Length, and returns Length.
quint16 SizeReport(quint16 Length, CUsbHidReport *pReport)
{
    if (pReport)
        pReport->SetLength(Length);
    return Length;
}

void CloseValid(HANDLE &hHandle)
{
    if (hHandle != INVALID_HANDLE_VALUE)
        CloseHandle(hHandle);
    hHandle = INVALID_HANDLE_VALUE;
}

} // namespace

CUsbHid::CUsbHid()
{
    // Manual reset, initially signalled. A failed creation shows later as
    // a failed wait.
    m_ReadOverlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    m_WriteOverlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    m_bLibrariesTaken = LoadHidLibraries();
}

CUsbHid::~CUsbHid()
{
    Close();
    if (m_ReadOverlapped.hEvent)
        CloseHandle(m_ReadOverlapped.hEvent);
    if (m_WriteOverlapped.hEvent)
        CloseHandle(m_WriteOverlapped.hEvent);
    // Only a use that this object's own take gained: a failed take holds
    // none, and releasing anyway would drop another user's use.
    if (m_bLibrariesTaken)
        UnloadHidLibraries();
}

int CUsbHid::Open(const char *pPath, SP_DEVINFO_DATA DevInfo)
{
    const HANDLE hControl = OpenControlHandle(pPath);
    if (hControl == INVALID_HANDLE_VALUE)
        return USBHID_ERR_OPEN;
    if (!OpenIoHandles(pPath)) {
        CloseHandle(hControl);
        return USBHID_ERR_OPEN;
    }

    m_Path = QString::fromLatin1(pPath);
    m_SavedPath = m_Path;
    m_hControl = hControl;
    m_DevInfo = DevInfo;

    // The driver keeps its input buffers per handle. The read handle is the
    // one whose reports wait while the read thread hands one on, so it gets
    // the larger ring as well, not only the control handle.
    SetInputBuffers(m_hControl);
    SetInputBuffers(m_hRead);
    return USBHID_OK;
}

HANDLE CUsbHid::OpenControlHandle(const char *pPath)
{
    HANDLE hControl =
        CreateFileA(pPath, GENERIC_READ | GENERIC_WRITE, ShareReadWrite, nullptr, OPEN_EXISTING, 0, nullptr);
    // An interface that the system holds exclusively still opens without
    // access rights, enough for its capabilities and strings.
    if (hControl == INVALID_HANDLE_VALUE)
        hControl = CreateFileA(pPath, 0, ShareReadWrite, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hControl == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;

    Sleep(0);
    if (!ReadCapabilities(hControl)) {
        CloseHandle(hControl);
        return INVALID_HANDLE_VALUE;
    }
    return hControl;
}

bool CUsbHid::OpenIoHandles(const char *pPath)
{
    m_hRead = CreateFileA(pPath, GENERIC_READ, ShareReadWrite, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (m_hRead == INVALID_HANDLE_VALUE)
        return false;
    m_hWrite = CreateFileA(pPath, GENERIC_WRITE, ShareReadWrite, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (m_hWrite == INVALID_HANDLE_VALUE) {
        CloseValid(m_hRead);
        return false;
    }
    return true;
}

bool CUsbHid::ReadCapabilities(HANDLE hDevice)
{
    PHIDP_PREPARSED_DATA pPreparsed = nullptr;
    if (!HidLib::HidD_GetPreparsedData(hDevice, &pPreparsed))
        return false;
    HidLib::HidP_GetCaps(pPreparsed, &m_Caps);
    HidLib::HidD_FreePreparsedData(pPreparsed);
    return true;
}

int CUsbHid::Close()
{
    if (!IsOpen())
        return USBHID_ERR_NOT_OPEN;
    CloseValid(m_hControl);
    CloseValid(m_hRead);
    CloseValid(m_hWrite);
    m_Path.clear();
    return USBHID_OK;
}

bool CUsbHid::IsOpen() const
{
    return m_hControl != INVALID_HANDLE_VALUE;
}

int CUsbHid::IsInterfacePresent(const char *pPath)
{
    GUID HidGuid = {};
    HidLib::HidD_GetHidGuid(&HidGuid);
    const HDEVINFO hList =
        HidLib::SetupDiGetClassDevsA(&HidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);

    SP_DEVICE_INTERFACE_DATA Interface = {};
    Interface.cbSize = InterfaceRecordSize;
    const bool bFound = HidLib::SetupDiOpenDeviceInterfaceA(hList, pPath, 0, &Interface);
    HidLib::SetupDiDestroyDeviceInfoList(hList);

    return bFound && (Interface.Flags & SPINT_ACTIVE) ? USBHID_OK : USBHID_ERR_DISCONNECTED;
}

int CUsbHid::CheckConnected()
{
    return IsInterfacePresent(m_Path.toLatin1().constData());
}

DEVINST CUsbHid::GetDeviceKey()
{
    return HidLib::CM_Get_GrandParent(m_DevInfo.DevInst);
}

quint16 CUsbHid::GetInputReportLength(CUsbHidReport *pReport)
{
    return SizeReport(m_Caps.InputReportByteLength, pReport);
}

quint16 CUsbHid::GetOutputReportLength(CUsbHidReport *pReport)
{
    return SizeReport(m_Caps.OutputReportByteLength, pReport);
}

quint16 CUsbHid::GetFeatureReportLength(CUsbHidReport *pReport)
{
    return SizeReport(m_Caps.FeatureReportByteLength, pReport);
}

// After a time-out or a failed wait the request is cancelled and the call
// returns at once. That is safe because the kernel's CancelIo ends the
// request inside the call, and once a request has ended the kernel writes
// nothing more into its buffer or its OVERLAPPED record, even when the
// device answers later.
int CUsbHid::WriteReport(CUsbHidReport *pReport, quint32 TimeoutMs)
{
    if (!IsOpen())
        return USBHID_ERR_NOT_OPEN;

    ResetEvent(m_WriteOverlapped.hEvent);
    DWORD Written = 0;
    if (WriteFile(m_hWrite, pReport->GetData(), TransferLength(m_Caps.OutputReportByteLength, pReport), &Written,
                  &m_WriteOverlapped))
        return USBHID_OK;
    if (GetLastError() != ERROR_IO_PENDING)
        return USBHID_ERR_WRITE;

    switch (WaitForSingleObject(m_WriteOverlapped.hEvent, TimeoutMs)) {
    case WAIT_OBJECT_0:
        return USBHID_OK;
    case WAIT_TIMEOUT:
        CancelIo(m_hWrite);
        return USBHID_ERR_WRITE_TIMEOUT;
    default:
        CancelIo(m_hWrite);
        return USBHID_ERR_FAILED;
    }
}

int CUsbHid::ReadReport(CUsbHidReport *pReport, quint32 TimeoutMs)
{
    if (!IsOpen())
        return USBHID_ERR_NOT_OPEN;

    ResetEvent(m_ReadOverlapped.hEvent);
    DWORD Read = 0;
    if (!ReadFile(m_hRead, pReport->GetData(), TransferLength(m_Caps.InputReportByteLength, pReport), &Read,
                  &m_ReadOverlapped) &&
        GetLastError() == ERROR_DEVICE_NOT_CONNECTED) {
        CancelIo(m_hRead);
        Close();
        return USBHID_ERR_DISCONNECTED;
    }

    // Any other failure leaves the event reset, so the wait runs out.
    switch (WaitForSingleObject(m_ReadOverlapped.hEvent, TimeoutMs)) {
    case WAIT_OBJECT_0:
        return USBHID_OK;
    case WAIT_TIMEOUT:
        CancelIo(m_hRead);
        return USBHID_ERR_READ_TIMEOUT;
    default:
        CancelIo(m_hRead);
        return USBHID_ERR_FAILED;
    }
}

int CUsbHid::WriteReportDirect(CUsbHidReport *pReport)
{
    if (!IsOpen())
        return USBHID_ERR_NOT_OPEN;
    DWORD Written = 0;
    return WriteFile(m_hControl, pReport->GetData(), TransferLength(m_Caps.OutputReportByteLength, pReport),
                     &Written, nullptr)
               ? USBHID_OK
               : USBHID_ERR_WRITE;
}

int CUsbHid::SetFeature(CUsbHidReport *pReport)
{
    if (!IsOpen())
        return USBHID_ERR_NOT_OPEN;
    return HidLib::HidD_SetFeature(m_hControl, pReport->GetData(),
                                   TransferLength(m_Caps.FeatureReportByteLength, pReport))
               ? USBHID_OK
               : USBHID_ERR_WRITE;
}

int CUsbHid::GetFeature(CUsbHidReport *pReport)
{
    if (!IsOpen())
        return USBHID_ERR_NOT_OPEN;
    return HidLib::HidD_GetFeature(m_hControl, pReport->GetData(),
                                   TransferLength(m_Caps.FeatureReportByteLength, pReport))
               ? USBHID_OK
               : USBHID_ERR_GET_FEATURE;
}

int CUsbHid::HandleDeviceChange(quint32 Event)
{
    if (Event == DBT_DEVICEARRIVAL) {
        if (IsOpen())
            return USBHID_NO_CHANGE;
        const QByteArray SavedPath = m_SavedPath.toLatin1();
        if (IsInterfacePresent(SavedPath.constData()) != USBHID_OK)
            return USBHID_NOT_PRESENT;
        const int Result = Open(SavedPath.constData(), m_DevInfo);
        return Result != USBHID_OK ? Result : USBHID_REOPENED;
    }

    if (CheckConnected() == USBHID_OK)
        return USBHID_NO_CHANGE;
    if (!IsOpen())
        return USBHID_ERR_NOT_OPEN;
    Close();
    return USBHID_ERR_DISCONNECTED;
}
