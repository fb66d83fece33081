/*
 * Turns a report count and a rate into due times. TakeDue hands out one index per call, and
 * NextDue computes each due time from the start, the accumulated slip and the index.
 */
#include "CSimStream.h"

#include <algorithm>

CSimStream::CSimStream(std::uint32_t count, std::uint32_t ratePerSecond)
    : m_Count(count)
    , m_Rate(std::max<std::uint32_t>(ratePerSecond, 1))
{
}

void CSimStream::Start(Clock::time_point now)
{
    m_bRunning = m_Count > 0;
    m_Next = 0;
    m_Start = now;
    m_Slip = Clock::duration::zero();
    m_Last = now;
}

bool CSimStream::TakeDue(Clock::time_point now, std::uint32_t& index)
{
    const Clock::time_point due = NextDue();
    if (!m_bRunning || now < due)
        return false;
    // Lateness beyond MAX_CATCH_UP moves every later due time, so a report taken 5 ms late adds 4
    // ms of slip.
    if (now - due > MAX_CATCH_UP)
        m_Slip += now - due - MAX_CATCH_UP;
    index = m_Next++;
    m_Last = now;
    m_bRunning = m_Next < m_Count;
    return true;
}

CSimStream::Clock::time_point CSimStream::NextDue() const
{
    if (!m_bRunning)
        return Clock::time_point::max();
    const auto offset = std::chrono::nanoseconds(std::uint64_t(m_Next) * 1000000000u / m_Rate);
    return m_Start + m_Slip + std::chrono::duration_cast<Clock::duration>(offset);
}

int CSimStream::LevelFor(std::uint32_t index)
{
    return RAMP_START_TENTH_DB + static_cast<int>(index % RAMP_STEPS);
}
