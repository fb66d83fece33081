#ifndef CSIMLEVELMODEL_H
#define CSIMLEVELMODEL_H

// The sound level at the simulated microphone: a random walk between
// LEVEL_MIN_TENTH_DB and LEVEL_MAX_TENTH_DB that heads for a new target
// every few seconds. Deterministic for a given start key, so a test sees
// the same levels on every run. Not thread-safe; CSimMeter guards it.

#include <cstdint>

class CSimLevelModel
{
public:
    static constexpr int LEVEL_MIN_TENTH_DB = 400;
    static constexpr int LEVEL_MAX_TENTH_DB = 1100;
    static constexpr int STEPS_PER_TARGET = 30;  // a new target every 30 steps
    static constexpr int MAX_DRIFT_TENTH_DB = 25; // towards the target, per step
    static constexpr int MAX_NOISE_TENTH_DB = 8;  // on top, per step

    // Any key is accepted; equal keys give equal level sequences.
    explicit CSimLevelModel(std::uint32_t key);

    // One step of the walk (the meter takes one per level tick).
    void Step();

    int GetLevelTenthDb() const { return m_LevelTenthDb; }

    // Next number of the model's generator, evenly spread over minimum..maximum
    // (both included; minimum <= maximum). Other noisy values draw from here.
    int NextInRange(int minimum, int maximum);

private:
    std::uint32_t NextRandom();

    std::uint32_t m_State = 0;
    int m_LevelTenthDb = (LEVEL_MIN_TENTH_DB + LEVEL_MAX_TENTH_DB) / 2;
    int m_TargetTenthDb = (LEVEL_MIN_TENTH_DB + LEVEL_MAX_TENTH_DB) / 2;
    int m_StepsToNewTarget = 0;
};

#endif // CSIMLEVELMODEL_H
