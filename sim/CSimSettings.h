#ifndef CSIMSETTINGS_H
#define CSIMSETTINGS_H

// The simulated meter's settings: indices 0 to 11, or 0 to 7 for a meter
// without the limiter. Each setting has a type, a range, a default and a
// name, and answers the setting record of the list read.
//
// Setting record (payload of a list-read reply):
//   bytes 0-1  value, little-endian
//   byte  2    type: TYPE_U8, TYPE_SWITCH, TYPE_U16 or TYPE_S16
//   bytes 3-4  smallest value, bytes 5-6 largest value, bytes 7-8 default
//              (16-bit little-endian each, signed for TYPE_S16)
//   byte  9    unit: UNIT_NONE, UNIT_TENTH_DB or UNIT_SECOND
//   bytes 10-  name, zero-terminated
//
// Not thread-safe; CSimMeter guards it.

#include <cstddef>
#include <cstdint>
#include <vector>

class CSimSettings
{
public:
    static constexpr std::uint8_t TYPE_U8 = 1;     // 8-bit number
    static constexpr std::uint8_t TYPE_SWITCH = 2; // 8-bit, 0 off, 1 on
    static constexpr std::uint8_t TYPE_U16 = 3;    // 16-bit unsigned
    static constexpr std::uint8_t TYPE_S16 = 4;    // 16-bit signed

    static constexpr std::uint8_t UNIT_NONE = 0;
    static constexpr std::uint8_t UNIT_TENTH_DB = 1;
    static constexpr std::uint8_t UNIT_SECOND = 2;

    static constexpr std::size_t RECORD_FIXED_SIZE = 10; // value, type, 7 descriptor bytes
    static constexpr std::size_t COUNT_WITH_LIMITER = 12;
    static constexpr std::size_t COUNT_WITHOUT_LIMITER = 8;

    // All settings at their defaults.
    explicit CSimSettings(bool bWithLimiter);

    std::size_t GetCount() const { return m_Values.size(); }

    // false, value untouched, when the meter has no setting of that index.
    bool GetValue(std::uint8_t index, std::uint16_t& value) const;

    // Takes a new value from a set request's payload: one byte, or two
    // little-endian bytes for a 16-bit type; bytes behind are ignored.
    // false, nothing changed, when the index is unknown, the payload is
    // shorter than the value or the value lies outside the setting's range.
    // pPayload is read only for the value's width and may be null when
    // length is 0.
    bool SetFromPayload(std::uint8_t index, const std::uint8_t* pPayload, std::size_t length);

    // As SetFromPayload, from a number; false when out of range or unknown.
    bool SetValue(std::uint8_t index, int value);

    // Writes the setting record into pOut (capacity bytes) and returns its
    // length; 0, nothing written, for an unknown index or a record that
    // does not fit.
    std::size_t BuildRecord(std::uint8_t index, std::uint8_t* pOut, std::size_t capacity) const;

    // Type code of a setting; 0 for an unknown index.
    std::uint8_t GetType(std::uint8_t index) const;

    // The setting's value as a number (sign-extended for TYPE_S16);
    // 0 for an unknown index.
    int GetNumber(std::uint8_t index) const;

private:
    std::vector<std::uint16_t> m_Values;
};

#endif // CSIMSETTINGS_H
