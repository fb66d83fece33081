#ifndef SIMTESTSUPPORT_H
#define SIMTESTSUPPORT_H

// Helpers for the simulated-meter tests. They read and write the wire bytes
// at their fixed positions (byte 1 command, byte 2 index or status, byte 3
// payload length, payload from byte 4) without the meter's own constants.

#include "CSimMeter.h"

#include <cstdint>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t REPORT_SIZE = 65;
constexpr std::uint8_t EVENT_REPORT = 0xE0;
constexpr std::uint8_t DIAGNOSTIC_REPORT = 0xEF;

struct Event
{
    std::uint8_t type;
    std::uint16_t data;
};

// A full-size output report: report id 0, command, index, payload length
// (the payload's size unless given), payload, zeros.
inline Bytes MakeRequest(std::uint8_t command, std::uint8_t index = 0, const Bytes& payload = {})
{
    Bytes report(REPORT_SIZE, 0);
    report[1] = command;
    report[2] = index;
    report[3] = static_cast<std::uint8_t>(payload.size());
    for (std::size_t i = 0; i < payload.size() && 4 + i < report.size(); ++i)
        report[4 + i] = payload[i];
    return report;
}

inline Bytes Le16(int value)
{
    const auto raw = static_cast<std::uint16_t>(value);
    return {static_cast<std::uint8_t>(raw & 0xFF), static_cast<std::uint8_t>(raw >> 8)};
}

inline std::uint8_t Command(const SimReport& r) { return r[1]; }
inline std::uint8_t Status(const SimReport& r) { return r[2]; }
inline std::uint8_t Length(const SimReport& r) { return r[3]; }
inline std::uint16_t PayloadU16(const SimReport& r, std::size_t pos)
{
    return static_cast<std::uint16_t>(r[4 + pos] | (r[5 + pos] << 8));
}

inline bool IsReply(const SimReport& r)
{
    return Command(r) != EVENT_REPORT && Command(r) != DIAGNOSTIC_REPORT;
}

inline std::vector<SimReport> Replies(const std::vector<SimReport>& reports)
{
    std::vector<SimReport> replies;
    for (const SimReport& r : reports)
        if (IsReply(r))
            replies.push_back(r);
    return replies;
}

// The events of every event report, in order; whole events only.
inline std::vector<Event> Events(const std::vector<SimReport>& reports)
{
    std::vector<Event> events;
    for (const SimReport& r : reports) {
        if (Command(r) != EVENT_REPORT)
            continue;
        const std::size_t count = Length(r) / 3;
        for (std::size_t k = 0; k < count && 4 + 3 * k + 2 < r.size(); ++k) {
            const std::size_t pos = 4 + 3 * k;
            events.push_back({r[pos], static_cast<std::uint16_t>(r[pos + 1] | (r[pos + 2] << 8))});
        }
    }
    return events;
}

inline std::vector<Event> EventsOfType(const std::vector<Event>& events, std::uint8_t type)
{
    std::vector<Event> matching;
    for (const Event& e : events)
        if (e.type == type)
            matching.push_back(e);
    return matching;
}

// Writes one request and returns every reply that came out at once.
inline std::vector<SimReport> Send(CSimMeter& meter, const Bytes& request)
{
    meter.WriteOutputReport(request.data(), request.size());
    return Replies(meter.TakeInputReports());
}

// All settings the meter holds, by index.
inline std::vector<std::uint16_t> Settings(const CSimMeter& meter)
{
    std::vector<std::uint16_t> values;
    std::uint16_t value = 0;
    for (std::uint8_t i = 0; meter.GetSetting(i, value); ++i)
        values.push_back(value);
    return values;
}

} // namespace simtest

#endif // SIMTESTSUPPORT_H
