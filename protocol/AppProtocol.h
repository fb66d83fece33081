#ifndef APPPROTOCOL_H
#define APPPROTOCOL_H

// The KM-90's vocabulary, shared by the app and the simulated meter:
// command codes, the lamp-test guard, setting indices and event types.
// The report layout and the reply status live with the report classes.

#include <cstdint>

// Command codes (report byte 1 of a request and of its reply).
constexpr std::uint8_t CMD_SYSINFO = 0x00;    // identity record, 16 bytes
constexpr std::uint8_t CMD_PARAM_INFO = 0x04; // setting record of index (byte 2)
constexpr std::uint8_t CMD_PARAM_GET = 0x05;  // value of setting (byte 2)
constexpr std::uint8_t CMD_PARAM_SET = 0x06;  // new value of setting (byte 2)
constexpr std::uint8_t CMD_ECHO = 0x1F;       // answers the payload unchanged
constexpr std::uint8_t CMD_48 = 0x30;         // service, 8-bit value
constexpr std::uint8_t CMD_176 = 0xB0;        // service, 8-bit value
constexpr std::uint8_t CMD_177 = 0xB1;        // service, 8-bit value
constexpr std::uint8_t CMD_178 = 0xB2;        // service, 8-bit value
constexpr std::uint8_t CMD_179 = 0xB3;        // service, 8-bit value
constexpr std::uint8_t CMD_180 = 0xB4;        // service, 16-bit then 8-bit value
constexpr std::uint8_t CMD_181 = 0xB5;        // service, 16-bit value
constexpr std::uint8_t CMD_LAMPTEST = 0xB6;   // guard (32-bit), then an 8-bit argument
constexpr std::uint8_t CMD_183 = 0xB7;        // service, 16-bit value
constexpr std::uint8_t CMD_184 = 0xB8;        // service, 8-bit value
constexpr std::uint8_t CMD_185 = 0xB9;        // service, 16-bit value

// Payload bytes 0-3 of every lamp-test request, little-endian. The meter
// refuses a lamp test that carries any other number.
constexpr std::uint32_t LAMPTEST_GUARD = 0x4B4D5A61u;

// Setting indices (report byte 2 of the setting commands).
constexpr std::uint8_t PARAM_USA__DUMMY = 0;            // service value
constexpr std::uint8_t PARAM_INPUT_FILTER = 1;          // 1 = A, 0 = B, 2 = C weighting
constexpr std::uint8_t PARAM_MIC_CORRECTION = 2;        // signed, tenths of a dB
constexpr std::uint8_t PARAM_GREEN_RED_THRESHOLD = 3;   // unsigned, tenths of a dB
constexpr std::uint8_t PARAM_BAR_RESPONSE_TIME = 4;     // 0 fast .. 19 slow
constexpr std::uint8_t PARAM_AUTO_LIGHT_CORRECTION = 5; // 0 off, else on
constexpr std::uint8_t PARAM_ILLUM_NUMBERS = 6;         // illumination of the digits
constexpr std::uint8_t PARAM_ILLUM_BAR = 7;             // illumination of the VU bar
constexpr std::uint8_t PARAM_LIMITER_FUNCTION = 8;      // 0 off, else on
constexpr std::uint8_t PARAM_SANCTION_TIME = 9;         // seconds
constexpr std::uint8_t PARAM_SANCTION_RESET_TIME = 10;  // seconds
constexpr std::uint8_t PARAM_SPL_REDUCTION_ON_BAR = 11; // 0 off, else on

// Event types (byte 0 of each 3-byte event; 16-bit little-endian data follows).
constexpr std::uint8_t EV_SYS_ALIVE = 1;          // data unused
constexpr std::uint8_t EV_SPL_VALUE = 52;         // bit 15 red, bits 0-14 level in tenths of a dB
constexpr std::uint8_t EV_SPL_VUBAR = 53;         // signed VU level, tenths of a dB
constexpr std::uint8_t EV_SPL_FILTER = 54;        // low byte: filter code
constexpr std::uint8_t EV_MIC_MICDETECTOR = 66;   // bit 15 own mic, bits 0-9 detector reading
constexpr std::uint8_t EV_MIC_MICTYPE = 67;       // bit 15 own mic, bits 0-9 type reading
constexpr std::uint8_t EV_MIC_AVERAGE_PEAK = 235; // signed diagnostic value
constexpr std::uint8_t EV_AMBIENTLIGHT = 236;     // signed ambient-light value

#endif // APPPROTOCOL_H
