#pragma once

// A data handler connected the way the window connects it: a virtual KM-90
// in the device model, found by the device manager, pipe 0 of device 0
// given to the handler and read by its read thread. The meter behind the
// interface is either the simulator (AttachSimulator) or a scripted
// responder that answers each written report with replies of the test's
// making (SetResponder), for answers that a well-behaved meter never gives.

#include "CAppDataHandler.h"
#include "CSimMeter.h"
#include "CSimVirtualAttachment.h"
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "HandlerReceiver.h"

#include "platform/VirtualDevices.h"

#include <QByteArray>

#include <functional>
#include <memory>
#include <vector>

class CMeterFixture
{
public:
    static constexpr quint16 MeterVendorId = 0x7A3C;
    static constexpr quint16 MeterProductId = 0x0011;

    // Replies to one written report (report id first); each one is injected
    // as an input report, in order.
    using Responder = std::function<QList<QByteArray>(const QByteArray &Request)>;

    explicit CMeterFixture(const km90::platform::VirtualHidInterfaceInfo &Info = {})
    {
        km90::platform::VirtualUsbDeviceInfo Device;
        Device.vendorId = MeterVendorId;
        Device.productId = MeterProductId;
        Device.manufacturer = u"Test";
        Device.product = u"KM-90";
        m_pInterface = m_Tree.AddHidDevice(m_Tree.AddHub(), Device, Info);
    }

    ~CMeterFixture()
    {
        // No report may reach the handler once it is gone.
        m_Manager.Clear();
        if (m_pInterface)
            m_pInterface->SetOutputReportHandler({});
    }

    CMeterFixture(const CMeterFixture &) = delete;
    CMeterFixture &operator=(const CMeterFixture &) = delete;

    void AttachSimulator(CSimMeter::Variant Variant = CSimMeter::Variant::WithLimiter)
    {
        m_pMeter = std::make_unique<CSimMeter>(Variant);
        m_pAttachment = std::make_unique<CSimVirtualAttachment>(*m_pMeter, m_pInterface);
    }

    void SetResponder(Responder Respond)
    {
        km90::platform::VirtualHidInterface *pInterface = m_pInterface.get();
        m_pInterface->SetOutputReportHandler(
            [pInterface, Respond](const BYTE *pReport, std::size_t Length) {
                const QByteArray Request(reinterpret_cast<const char *>(pReport), qsizetype(Length));
                for (const QByteArray &Reply : Respond(Request))
                    pInterface->InjectInputReport(Reply.constData(), std::size_t(Reply.size()));
            });
    }

    // Finds the meter, attaches the receiver, gives the handler the pipe and
    // starts reading. False when any step fails.
    bool Connect()
    {
        if (!m_pInterface)
            return false;
        m_Manager.SetFilter(MeterVendorId, MeterProductId, QString(), QString());
        if (m_Manager.FindDevices() != 0 || m_Manager.GetDeviceCount() < 1)
            return false;
        CUsbHidPipe *pPipe = m_Manager.GetDevice(0)->GetPipe(0);
        if (!pPipe)
            return false;
        m_Receiver.Attach(m_Handler);
        m_Handler.SetPipe(pPipe);
        return m_Handler.StartReading() && m_pInterface->WaitForPendingReads(1, ReadStartTimeoutMs);
    }

    // Every report the device took, report id first.
    QList<QByteArray> Written() const
    {
        QList<QByteArray> Reports;
        for (const std::vector<BYTE> &Report : m_pInterface->GetWrittenReports())
            Reports.append(QByteArray(reinterpret_cast<const char *>(Report.data()), qsizetype(Report.size())));
        return Reports;
    }

    km90::platform::VirtualDeviceTree m_Tree;
    std::shared_ptr<km90::platform::VirtualHidInterface> m_pInterface;
    std::unique_ptr<CSimMeter> m_pMeter;
    std::unique_ptr<CSimVirtualAttachment> m_pAttachment;
    CAppDataHandler m_Handler;
    CHandlerReceiver m_Receiver;
    CUsbHidManager m_Manager;

private:
    static constexpr DWORD ReadStartTimeoutMs = 2000;
};

// A full-size input report: report id 0, command, status, payload length and
// payload.
inline QByteArray MakeInput(quint8 Command, quint8 Status, quint8 AppLength, const QByteArray &Payload = {},
                            int Length = 65)
{
    QByteArray Report(Length, '\0');
    Report[1] = char(Command);
    Report[2] = char(Status);
    Report[3] = char(AppLength);
    Report.replace(4, qMin<qsizetype>(Payload.size(), Length - 4), Payload.left(Length - 4));
    return Report;
}

// A full-size output report as the requests build it.
inline QByteArray MakeOutput(const QByteArray &HeaderAndPayload, int Length = 65)
{
    QByteArray Report(Length, '\0');
    Report.replace(0, HeaderAndPayload.size(), HeaderAndPayload);
    return Report;
}
