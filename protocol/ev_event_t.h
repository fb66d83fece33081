#pragma once

#include <QMetaType>
#include <QtGlobal>

class CAppReplyReport;

// One meter event as it stands in an event report: the type byte, then the
// data, 16-bit little-endian, with no gap between them.
#pragma pack(push, 1)
struct ev_event_t
{
    quint8 type = 0;
    quint16 data = 0;
};
#pragma pack(pop)

static_assert(sizeof(ev_event_t) == 3, "ev_event_t must be exactly the 3 bytes of one event");

// The number of whole events in an event report: its payload length byte
// divided by 3, but never more than fit wholly within the report.
quint8 GetEventCount(const CAppReplyReport &Report);

// Event Index of an event report, taken from payload bytes 3 * Index on.
// All zero when Index is not below GetEventCount(Report).
ev_event_t GetEvent(const CAppReplyReport &Report, quint8 Index);

Q_DECLARE_METATYPE(ev_event_t)
