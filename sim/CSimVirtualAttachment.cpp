/*
 * Connects a simulated meter and a virtual HID interface in both directions by installing a
 * handler on each that calls straight into the other. Handlers capture raw pointers, valid because
 * the attachment holds the interface's shared pointer and the meter must outlive it. The
 * destructor stops the clock thread before clearing both handlers. The optional clock thread waits
 * on a condition variable for each tick, then advances the meter by the whole milliseconds
 * measured since the last advance. SetStalled orders its steps so that writes held while stalled
 * are released only once the meter accepts them again.
 */
#include "CSimVirtualAttachment.h"

#include "platform/VirtualHidInterface.h"

#include <algorithm>

using km90::platform::VirtualHidInterface;

CSimVirtualAttachment::CSimVirtualAttachment(CSimMeter& meter, std::shared_ptr<VirtualHidInterface> pInterface)
    : m_Meter(meter)
    , m_pInterface(std::move(pInterface))
{
    // A raw pointer, not the shared pointer, so that the meter's handler does not keep the
    // interface alive; the destructor clears the handler.
    VirtualHidInterface* pTarget = m_pInterface.get();
    m_Meter.SetInputReportHandler([pTarget](const SimReport& report) {
        pTarget->InjectInputReport(report.data(), report.size());
    });
    CSimMeter* pMeter = &m_Meter;
    m_pInterface->SetOutputReportHandler([pMeter](const BYTE* pReport, std::size_t length) {
        pMeter->WriteOutputReport(pReport, length);
    });
}

CSimVirtualAttachment::~CSimVirtualAttachment()
{
    // Stopped first so that no clock tick can produce reports while the handlers are being
    // cleared.
    StopClock();
    m_pInterface->SetOutputReportHandler({});
    m_Meter.SetInputReportHandler({});
}

void CSimVirtualAttachment::Advance(std::uint32_t milliseconds)
{
    m_Meter.Advance(milliseconds);
}

bool CSimVirtualAttachment::StartClock(std::uint32_t tickMs)
{
    std::lock_guard<std::mutex> lock(m_ClockMutex);
    if (m_ClockThread.joinable())
        return false;
    m_bClockStopping = false;
    // A tickMs of 0 is raised to 1 ms.
    const std::chrono::milliseconds tick(std::max<std::uint32_t>(tickMs, 1));
    m_ClockThread = std::thread(&CSimVirtualAttachment::RunClock, this, tick);
    return true;
}

void CSimVirtualAttachment::StopClock()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_ClockMutex);
        m_bClockStopping = true;
        // The thread is moved out under the lock but joined outside it, because RunClock needs
        // that lock to see m_bClockStopping and exit.
        thread = std::move(m_ClockThread);
    }
    m_ClockStop.notify_all();
    if (thread.joinable())
        thread.join();
}

bool CSimVirtualAttachment::IsClockRunning() const
{
    std::lock_guard<std::mutex> lock(m_ClockMutex);
    return m_ClockThread.joinable();
}

void CSimVirtualAttachment::RunClock(std::chrono::milliseconds tick)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    std::unique_lock<std::mutex> lock(m_ClockMutex);
    while (!m_ClockStop.wait_for(lock, tick, [this] { return m_bClockStopping; })) {
        const Clock::time_point now = Clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        // Adding only the whole milliseconds carries the remainder into the next tick. For
        // example, 5.7 ms elapsed advances the meter by 5, and 0.7 ms counts toward the next tick.
        last += elapsed;
        // The meter is advanced without the clock's lock, so that stopping
        // never waits for the meter's reports to be delivered.
        lock.unlock();
        m_Meter.Advance(static_cast<std::uint32_t>(elapsed.count()));
        lock.lock();
    }
}

void CSimVirtualAttachment::SetStalled(bool bStalled)
{
    // When stalling, the meter refuses reports before the interface starts holding writes.
    if (bStalled) {
        m_Meter.SetStalled(true);
        m_pInterface->SetWriteMode(VirtualHidInterface::WriteMode::Stall);
        return;
    }
    // When resuming, the interface completes writes at once, the meter accepts again, and only
    // then are pending writes released, so they reach a meter that takes them.
    m_pInterface->SetWriteMode(VirtualHidInterface::WriteMode::CompleteAtOnce);
    m_Meter.SetStalled(false);
    m_pInterface->ReleasePendingWrites();
}
