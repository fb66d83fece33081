#ifndef SIMWIRE_H
#define SIMWIRE_H

// Report layout as the simulated meter sees it, kept apart from the app's
// report classes so that the simulator is a second, independent reading of
// the wire format.

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t SIM_REPORT_SIZE = 65;      // report id + 64 bytes
constexpr std::size_t SIM_HEADER_SIZE = 4;       // report id, command, index/status, length
constexpr std::size_t SIM_MAX_PAYLOAD = SIM_REPORT_SIZE - SIM_HEADER_SIZE;
constexpr std::size_t SIM_EVENT_SIZE = 3;        // type, data low, data high
constexpr std::size_t SIM_MAX_EVENTS_PER_REPORT = SIM_MAX_PAYLOAD / SIM_EVENT_SIZE;

constexpr std::size_t SIM_POS_COMMAND = 1;
constexpr std::size_t SIM_POS_STATUS = 2;        // index or sub-command in a request
constexpr std::size_t SIM_POS_LENGTH = 3;
constexpr std::size_t SIM_POS_PAYLOAD = 4;

constexpr std::uint8_t SIM_CMD_ASYNC_EVENT = 0xE0;
constexpr std::uint8_t SIM_CMD_ASYNC_DEBUG = 0xEF;
constexpr std::uint8_t SIM_STATUS_OK = 1;
constexpr std::uint8_t SIM_STATUS_FAILED = 0;

// One input report: byte 0 the report id (0), then 64 bytes.
using SimReport = std::array<std::uint8_t, SIM_REPORT_SIZE>;

#endif // SIMWIRE_H
