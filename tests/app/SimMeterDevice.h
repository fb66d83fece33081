#pragma once

#include "CSimMeter.h"
#include "CSimVirtualAttachment.h"
#include "SimWire.h"

#include "platform/VirtualDevices.h"

#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// A simulated KM-90 on an in-process virtual USB HID device with the
// meter's ids, joined by CSimVirtualAttachment: every output report that
// the program writes goes to the CSimMeter, and every report the meter
// sends arrives as an input report. The meter's clock moves only when a
// test calls Meter().Advance, so no event comes by itself.
//
// A reply filter may rewrite or drop the meter's replies, to stage what the
// simulated meter would never send (values beyond a setting's range, short
// lists, rejected requests). For that the meter's reports take a detour
// through this class once a filter is first set. One per test at a time,
// as its device tree.
class SimMeterDevice
{
public:
    // Gets the last request's command and index (report bytes 1 and 2) and
    // the meter's reply to it; returns false to drop the reply. Runs inside
    // the meter: it must not call back into it. Replies must go out at once
    // (no reply delay), as they do by default.
    using ReplyFilter = std::function<bool(quint8 Command, quint8 Index, SimReport &Reply)>;

    explicit SimMeterDevice(CSimMeter::Variant Variant = CSimMeter::Variant::WithLimiter);
    ~SimMeterDevice();

    SimMeterDevice(const SimMeterDevice &) = delete;
    SimMeterDevice &operator=(const SimMeterDevice &) = delete;

    CSimMeter &Meter() { return m_Meter; }
    km90::platform::VirtualHidInterface &Interface() { return *m_pHid; }

    void SetReplyFilter(ReplyFilter Filter);

    // Every output report the device took since the last ClearWritten,
    // report id first.
    std::vector<std::vector<quint8>> Written() const;
    // The (command, index) of each of them, in order.
    std::vector<std::pair<quint8, quint8>> WrittenRequests() const;
    // Those with this command.
    std::vector<std::vector<quint8>> WrittenWithCommand(quint8 Command) const;
    void ClearWritten();

    bool Unplug();
    bool Plug();

    // Sends one event report with these (type, data) events, as the meter
    // would; returns how many readers got it.
    std::size_t InjectEvents(const std::vector<std::pair<quint8, quint16>> &Events);

    // Rewrites the 16-bit value (payload bytes 0-1) of a setting record.
    static void SetRecordValue(SimReport &Reply, quint16 Value);
    // Makes the reply an empty one with status 1, as the meter ends its list.
    static void MakeEmptyReply(SimReport &Reply);

private:
    void Deliver(const SimReport &Report);

    CSimMeter m_Meter;
    km90::platform::VirtualDeviceTree m_Tree;
    std::shared_ptr<km90::platform::VirtualHidInterface> m_pHid;
    std::unique_ptr<CSimVirtualAttachment> m_pAttachment;

    mutable std::mutex m_Mutex;
    ReplyFilter m_Filter;
    bool m_bDetour = false;
};
