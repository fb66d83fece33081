#ifndef CSIMSTREAM_H
#define CSIMSTREAM_H

// The timing of a paced stream of level reports: count reports, report i
// due at the start plus i / ratePerSecond seconds. The owner asks which
// report is due and sends it. A sender held up for a while sends what fell
// due in the last MAX_CATCH_UP at once and no more: the rest of the stream
// slips by the remainder, as a device's reports would (no device sends a
// hundred milliseconds' worth at once), and the stream takes longer
// (GetDuration). The levels ramp from 50.0 to 119.9 dB and again, so every
// report changes the readout and the bar, and the colour changes twice a
// ramp.

#include <chrono>
#include <cstdint>

class CSimStream
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds MAX_CATCH_UP{1};
    static constexpr int RAMP_START_TENTH_DB = 500;
    static constexpr int RAMP_STEPS = 700;

    // ratePerSecond at least 1.
    CSimStream(std::uint32_t count, std::uint32_t ratePerSecond);

    // Starts a new stream at now; the next report to take is the first.
    void Start(Clock::time_point now);
    bool IsRunning() const { return m_bRunning; }

    // The index of the next report if it is due by now, and counts it as
    // taken; false when none is due. The stream ends with the last one.
    bool TakeDue(Clock::time_point now, std::uint32_t& index);

    // When the next report falls due; Clock::time_point::max() when no
    // stream runs.
    Clock::time_point NextDue() const;

    std::uint32_t GetCount() const { return m_Count; }
    std::uint32_t GetRate() const { return m_Rate; }
    // From the start to the last report taken.
    std::chrono::nanoseconds GetDuration() const { return m_Last - m_Start; }

    // The level of report index, in tenths of a dB.
    static int LevelFor(std::uint32_t index);

private:
    const std::uint32_t m_Count;
    const std::uint32_t m_Rate;
    bool m_bRunning = false;
    std::uint32_t m_Next = 0;
    Clock::time_point m_Start{};
    Clock::duration m_Slip{};
    Clock::time_point m_Last{};
};

#endif // CSIMSTREAM_H
