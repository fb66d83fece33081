/*
 * Reads events from an event report's payload in 3-byte steps. The count is bounded by both the
 * length byte and the report's size, so GetEvent never reads past the report.
 */
#include "ev_event_t.h"

#include "CAppReplyReport.h"

#include <algorithm>

namespace {
constexpr quint8 EventLengthBytes = sizeof(ev_event_t);
}

quint8 GetEventCount(const CAppReplyReport &Report)
{
    // A length byte of 10 in a 64-byte report gives min(10, 60) / 3 = 3 events; the tenth byte is
    // ignored.
    return std::min(Report.GetAppLength(), Report.GetMaxAppLength()) / EventLengthBytes;
}

ev_event_t GetEvent(const CAppReplyReport &Report, quint8 Index)
{
    ev_event_t Event;
    if (Index >= GetEventCount(Report))
        return Event;
    const quint8 Position = quint8(Index * EventLengthBytes);
    Event.type = Report.GetU8(Position);
    Event.data = Report.GetU16(quint8(Position + 1));
    return Event;
}
