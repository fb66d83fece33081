// Shared by the usbhid tests: a meter-like virtual device, a report
// handler that records what it is handed, and a scoped use of the system
// libraries.
#pragma once

#include "CUsbHidPipeDataHandler.h"
#include "CUsbHidReport.h"
#include "UsbHidLibraries.h"

#include "platform/VirtualDevices.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace usbhidtest {

using km90::platform::VirtualDeviceTree;
using km90::platform::VirtualHidInterface;
using km90::platform::VirtualHidInterfaceInfo;
using km90::platform::VirtualUsbDevice;
using km90::platform::VirtualUsbDeviceInfo;

constexpr quint16 MeterVendorId = 0x7A3C;
constexpr quint16 MeterProductId = 0x0011;
constexpr quint16 MeterReportBytes = 65;
// Long enough never to run out on a loaded machine, short enough for a
// failing test to end.
constexpr int PatienceMs = 5000;

inline VirtualUsbDeviceInfo MeterInfo()
{
    VirtualUsbDeviceInfo Info;
    Info.vendorId = MeterVendorId;
    Info.productId = MeterProductId;
    Info.versionNumber = 0x0102;
    Info.manufacturer = u"Acme Audio";
    Info.product = u"KM-90";
    Info.serialNumber = u"0042";
    Info.indexedStrings[2] = u"KM-90";
    Info.indexedStrings[5] = u"Limiter";
    return Info;
}

// The device record that listing would give for the interface.
inline SP_DEVINFO_DATA DevInfoOf(const VirtualHidInterface &Interface)
{
    SP_DEVINFO_DATA DevInfo = {};
    DevInfo.cbSize = sizeof(SP_DEVINFO_DATA);
    DevInfo.ClassGuid = GUID_DEVCLASS_HIDCLASS;
    DevInfo.DevInst = Interface.GetDevInst();
    return DevInfo;
}

// An input report of Length bytes: report id 0, then First, First + 1, ...
inline std::vector<BYTE> NumberedReport(quint16 Length, BYTE First)
{
    std::vector<BYTE> Report(Length);
    for (quint16 i = 1; i < Length; ++i)
        Report[i] = BYTE(First + i - 1);
    return Report;
}

inline QByteArray Bytes(const std::vector<BYTE> &Report)
{
    return QByteArray(reinterpret_cast<const char *>(Report.data()), int(Report.size()));
}

// Holds one use of the system libraries for a test that calls them itself.
class CLibraryUse
{
public:
    CLibraryUse() : m_bTaken(LoadHidLibraries()) {}
    ~CLibraryUse()
    {
        if (m_bTaken)
            UnloadHidLibraries();
    }
    bool IsTaken() const { return m_bTaken; }

private:
    const bool m_bTaken;
};

// Records every report it is handed, with the report object it came in.
class CRecordingHandler : public CUsbHidPipeDataHandler
{
public:
    bool HandleData(CUsbHidReport *pReport) override
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_Reports.append(QByteArray(reinterpret_cast<const char *>(pReport->GetData()), pReport->GetLength()));
        m_Objects.append(pReport);
        m_Changed.notify_all();
        return true;
    }

    bool WaitForReports(int Count, int TimeoutMs = PatienceMs)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        return m_Changed.wait_for(Lock, std::chrono::milliseconds(TimeoutMs),
                                  [&] { return m_Reports.size() >= Count; });
    }

    QList<QByteArray> Reports() const
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_Reports;
    }

    QList<const void *> Objects() const
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return m_Objects;
    }

    int Count() const
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        return int(m_Reports.size());
    }

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    QList<QByteArray> m_Reports;
    QList<const void *> m_Objects;
};

} // namespace usbhidtest
