/*
 * Produces the simulated level from a xorshift32 generator. Every STEPS_PER_TARGET steps it draws
 * a new target, and each step moves at most 25 tenths towards that target, adds up to ±8 of noise
 * and clamps the result. NextInRange serves other callers from the same state, so their draws
 * change the level sequence that follows.
 */
#include "CSimLevelModel.h"

#include <algorithm>

namespace {

// xorshift32 has one fixed point, 0, which a key of 0 would hit.
constexpr std::uint32_t NONZERO_KEY = 0x9E3779B9u;

} // namespace

CSimLevelModel::CSimLevelModel(std::uint32_t key)
    : m_State(key != 0 ? key : NONZERO_KEY)
{
}

void CSimLevelModel::Step()
{
    if (m_StepsToNewTarget <= 0) {
        m_TargetTenthDb = NextInRange(LEVEL_MIN_TENTH_DB, LEVEL_MAX_TENTH_DB);
        m_StepsToNewTarget = STEPS_PER_TARGET;
    }
    --m_StepsToNewTarget;
    // With the level at 750 and the target at 900, the drift is clamped to +25; noise of −3 then
    // gives 772.
    const int drift = std::clamp(m_TargetTenthDb - m_LevelTenthDb, -MAX_DRIFT_TENTH_DB,
                                 MAX_DRIFT_TENTH_DB);
    const int noise = NextInRange(-MAX_NOISE_TENTH_DB, MAX_NOISE_TENTH_DB);
    m_LevelTenthDb = std::clamp(m_LevelTenthDb + drift + noise, LEVEL_MIN_TENTH_DB,
                                LEVEL_MAX_TENTH_DB);
}

int CSimLevelModel::NextInRange(int minimum, int maximum)
{
    const auto span = static_cast<std::uint32_t>(maximum - minimum) + 1u;
    return minimum + static_cast<int>(NextRandom() % span);
}

std::uint32_t CSimLevelModel::NextRandom()
{
    m_State ^= m_State << 13;
    m_State ^= m_State >> 17;
    m_State ^= m_State << 5;
    return m_State;
}
