/*
 * Builds a virtual USB tree with one hub and one HID device that carries the meter's ids, and
 * attaches the simulated meter to that device. Tests read the output reports the device logged,
 * unplug and replug it, and push event reports in themselves. Once a reply filter is set, the
 * meter's reports go through Deliver. Deliver passes event and debug reports as they are, and lets
 * the filter rewrite or drop each reply, matched against the last written request. The mutex
 * guards the filter, which SetReplyFilter may swap while the meter is sending.
 */
#include "SimMeterDevice.h"

#include <algorithm>

using namespace km90::platform;

namespace {

constexpr quint16 MeterVendorId = 0x7A3C;
constexpr quint16 MeterProductId = 0x0011;

} // namespace

SimMeterDevice::SimMeterDevice(CSimMeter::Variant Variant) : m_Meter(Variant)
{
    VirtualUsbDeviceInfo Info;
    Info.vendorId = MeterVendorId;
    Info.productId = MeterProductId;
    Info.manufacturer = u"KAVRO";
    Info.product = u"KM-90";
    Info.serialNumber = u"KM90-03-4711";
    m_pHid = m_Tree.AddHidDevice(m_Tree.AddHub(), Info);
    m_pAttachment = std::make_unique<CSimVirtualAttachment>(m_Meter, m_pHid);
}

SimMeterDevice::~SimMeterDevice()
{
    // Destroys the attachment first, while the meter and the HID device it joins still exist.
    m_pAttachment.reset();
}

void SimMeterDevice::Deliver(const SimReport &Report)
{
    // Works on a copy, so the filter can rewrite bytes without changing the meter's own report.
    SimReport Copy = Report;
    const quint8 Command = Copy[SIM_POS_COMMAND];
    if (Command != SIM_CMD_ASYNC_EVENT && Command != SIM_CMD_ASYNC_DEBUG) {
        // The meter answers inside the write, after the device logged it.
        const auto Written = m_pHid->GetWrittenReports();
        // If no request has been logged yet, the command and index are both passed as 0.
        const quint8 RequestCommand = Written.empty() ? 0 : Written.back().at(SIM_POS_COMMAND);
        const quint8 RequestIndex = Written.empty() ? 0 : Written.back().at(SIM_POS_STATUS);
        std::lock_guard<std::mutex> Lock(m_Mutex);
        // With no filter set, every reply goes through unchanged.
        if (m_Filter && !m_Filter(RequestCommand, RequestIndex, Copy))
            return;
    }
    m_pHid->InjectInputReport(Copy.data(), Copy.size());
}

void SimMeterDevice::SetReplyFilter(ReplyFilter Filter)
{
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_Filter = std::move(Filter);
        // Later calls only swap the filter, so the meter's handler is installed just once.
        if (m_bDetour)
            return;
        m_bDetour = true;
    }
    // In place of the attachment's own hand-over of the meter's reports.
    m_Meter.SetInputReportHandler([this](const SimReport &Report) { Deliver(Report); });
}

std::vector<std::vector<quint8>> SimMeterDevice::Written() const
{
    return m_pHid->GetWrittenReports();
}

std::vector<std::pair<quint8, quint8>> SimMeterDevice::WrittenRequests() const
{
    std::vector<std::pair<quint8, quint8>> Requests;
    for (const auto &Report : Written())
        Requests.emplace_back(Report.at(SIM_POS_COMMAND), Report.at(SIM_POS_STATUS));
    return Requests;
}

std::vector<std::vector<quint8>> SimMeterDevice::WrittenWithCommand(quint8 Command) const
{
    std::vector<std::vector<quint8>> Matching;
    for (const auto &Report : Written()) {
        if (Report.at(SIM_POS_COMMAND) == Command)
            Matching.push_back(Report);
    }
    return Matching;
}

void SimMeterDevice::ClearWritten()
{
    m_pHid->ClearWrittenReports();
}

bool SimMeterDevice::Unplug()
{
    return m_Tree.Unplug(m_pHid->GetUsbDeviceDevInst());
}

bool SimMeterDevice::Plug()
{
    return m_Tree.Plug(m_pHid->GetUsbDeviceDevInst());
}

std::size_t SimMeterDevice::InjectEvents(const std::vector<std::pair<quint8, quint16>> &Events)
{
    SimReport Report{};
    Report[SIM_POS_COMMAND] = SIM_CMD_ASYNC_EVENT;
    std::size_t Position = SIM_POS_PAYLOAD;
    for (const auto &[Type, Data] : Events) {
        // Events that no longer fit in the report are left out without notice, and the return
        // value does not show it.
        if (Position + SIM_EVENT_SIZE > Report.size())
            break;
        Report[Position] = Type;
        // The data goes low byte first: 0x1234 is stored as 0x34, then 0x12.
        Report[Position + 1] = static_cast<quint8>(Data & 0xFF);
        Report[Position + 2] = static_cast<quint8>(Data >> 8);
        Position += SIM_EVENT_SIZE;
    }
    // The length counts only the payload bytes written, which is SIM_EVENT_SIZE per event kept; an
    // empty list gives 0.
    Report[SIM_POS_LENGTH] = static_cast<quint8>(Position - SIM_POS_PAYLOAD);
    return m_pHid->InjectInputReport(Report.data(), Report.size());
}

void SimMeterDevice::SetRecordValue(SimReport &Reply, quint16 Value)
{
    Reply[SIM_POS_PAYLOAD] = static_cast<quint8>(Value & 0xFF);
    Reply[SIM_POS_PAYLOAD + 1] = static_cast<quint8>(Value >> 8);
}

void SimMeterDevice::MakeEmptyReply(SimReport &Reply)
{
    // Zeroes everything from SIM_POS_LENGTH to the end and keeps the bytes before it, then sets
    // the status.
    std::fill(Reply.begin() + SIM_POS_LENGTH, Reply.end(), 0);
    Reply[SIM_POS_STATUS] = SIM_STATUS_OK;
}
