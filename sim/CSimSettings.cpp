/*
 * Keeps the meter's setting values in a vector sized by the limiter choice and checks each read,
 * write and record against one constant table in index order. The constructor fills the vector
 * with each row's default, and SetFromPayload decodes the wire bytes and leaves the range check to
 * SetValue. An index is valid exactly when it is below the vector's size.
 */
#include "CSimSettings.h"

#include "AppProtocol.h"

#include <cstring>

namespace {

// One table row, with range and default held as int so that the signed setting compares correctly.
struct Definition
{
    const char* pName;
    std::uint8_t type;
    int minimum;
    int maximum;
    int defaultValue;
    std::uint8_t unit;
};

// Index order; the first COUNT_WITHOUT_LIMITER are on every meter.
constexpr Definition s_Definitions[CSimSettings::COUNT_WITH_LIMITER] = {
    {"Service value", CSimSettings::TYPE_U8, 0, 255, 0x00, CSimSettings::UNIT_NONE},
    {"Input filter", CSimSettings::TYPE_U8, 0, 2, 1, CSimSettings::UNIT_NONE},
    {"Microphone correction", CSimSettings::TYPE_S16, -120, 120, 0, CSimSettings::UNIT_TENTH_DB},
    {"Green/red threshold", CSimSettings::TYPE_U16, 600, 1200, 1000, CSimSettings::UNIT_TENTH_DB},
    {"Bar response time", CSimSettings::TYPE_U8, 0, 19, 10, CSimSettings::UNIT_NONE},
    {"Automatic light correction", CSimSettings::TYPE_SWITCH, 0, 1, 0, CSimSettings::UNIT_NONE},
    {"Illumination of the digits", CSimSettings::TYPE_U8, 0, 99, 50, CSimSettings::UNIT_NONE},
    {"Illumination of the bar", CSimSettings::TYPE_U8, 0, 99, 50, CSimSettings::UNIT_NONE},
    {"Limiter function", CSimSettings::TYPE_SWITCH, 0, 1, 0, CSimSettings::UNIT_NONE},
    {"Sanction delay time", CSimSettings::TYPE_U8, 10, 30, 15, CSimSettings::UNIT_SECOND},
    {"Sanction reset time", CSimSettings::TYPE_U8, 10, 60, 30, CSimSettings::UNIT_SECOND},
    {"SPL reduction on bar", CSimSettings::TYPE_SWITCH, 0, 1, 0, CSimSettings::UNIT_NONE},
};

// These tie the table's length to the protocol's index constants, so a setting index without a row
// fails the build.
static_assert(PARAM_SPL_REDUCTION_ON_BAR + 1 == CSimSettings::COUNT_WITH_LIMITER,
              "one definition per setting index");
static_assert(PARAM_ILLUM_BAR + 1 == CSimSettings::COUNT_WITHOUT_LIMITER,
              "the limiter settings follow the illumination");

bool is_sixteen_bit(std::uint8_t type)
{
    return type == CSimSettings::TYPE_U16 || type == CSimSettings::TYPE_S16;
}

// Writes the low 16 bits of value little-endian and returns the next position; a negative value
// keeps its two's complement, so -120 becomes bytes 0x88 0xFF.
std::size_t put_u16(std::uint8_t* pOut, std::size_t pos, int value)
{
    const auto raw = static_cast<std::uint16_t>(value);
    pOut[pos] = static_cast<std::uint8_t>(raw & 0xFF);
    pOut[pos + 1] = static_cast<std::uint8_t>(raw >> 8);
    return pos + 2;
}

} // namespace

CSimSettings::CSimSettings(bool bWithLimiter)
{
    const std::size_t count = bWithLimiter ? COUNT_WITH_LIMITER : COUNT_WITHOUT_LIMITER;
    m_Values.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        m_Values.push_back(static_cast<std::uint16_t>(s_Definitions[i].defaultValue));
}

bool CSimSettings::GetValue(std::uint8_t index, std::uint16_t& value) const
{
    if (index >= m_Values.size())
        return false;
    value = m_Values[index];
    return true;
}

bool CSimSettings::SetFromPayload(std::uint8_t index, const std::uint8_t* pPayload,
                                  std::size_t length)
{
    if (index >= m_Values.size())
        return false;
    const Definition& def = s_Definitions[index];
    // An 8-bit or switch setting reads only byte 0, and SetValue checks that byte against the
    // range, so a switch given 2 is refused by its 0..1 range.
    if (!is_sixteen_bit(def.type))
        return length >= 1 && SetValue(index, pPayload[0]);
    if (length < 2)
        return false;
    const auto raw = static_cast<std::uint16_t>(pPayload[0] | (pPayload[1] << 8));
    // Only TYPE_S16 sign-extends: bytes 0x88 0xFF give -120 for the microphone correction, which
    // is in range, but 65416 for the TYPE_U16 threshold, which 600..1200 refuses.
    const int value = def.type == TYPE_S16 ? static_cast<std::int16_t>(raw) : raw;
    return SetValue(index, value);
}

bool CSimSettings::SetValue(std::uint8_t index, int value)
{
    if (index >= m_Values.size())
        return false;
    const Definition& def = s_Definitions[index];
    if (value < def.minimum || value > def.maximum)
        return false;
    m_Values[index] = static_cast<std::uint16_t>(value);
    return true;
}

std::size_t CSimSettings::BuildRecord(std::uint8_t index, std::uint8_t* pOut,
                                      std::size_t capacity) const
{
    if (index >= m_Values.size())
        return 0;
    const Definition& def = s_Definitions[index];
    const std::size_t nameLength = std::strlen(def.pName);
    // The record is the fixed part plus the name and its terminating zero: "Input filter" has 12
    // characters, so its record is 10 + 12 + 1 = 23 bytes.
    const std::size_t length = RECORD_FIXED_SIZE + nameLength + 1;
    if (length > capacity)
        return 0;
    std::size_t pos = put_u16(pOut, 0, m_Values[index]);
    pOut[pos++] = def.type;
    pos = put_u16(pOut, pos, def.minimum);
    pos = put_u16(pOut, pos, def.maximum);
    pos = put_u16(pOut, pos, def.defaultValue);
    pOut[pos++] = def.unit;
    std::memcpy(pOut + pos, def.pName, nameLength + 1);
    return length;
}

std::uint8_t CSimSettings::GetType(std::uint8_t index) const
{
    return index < m_Values.size() ? s_Definitions[index].type : 0;
}

int CSimSettings::GetNumber(std::uint8_t index) const
{
    if (index >= m_Values.size())
        return 0;
    const std::uint16_t raw = m_Values[index];
    return s_Definitions[index].type == TYPE_S16 ? static_cast<std::int16_t>(raw) : raw;
}
