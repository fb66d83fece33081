#ifndef CSIMVIRTUALATTACHMENT_H
#define CSIMVIRTUALATTACHMENT_H

// Attaches a simulated meter to a virtual HID interface of the device
// model, for in-process tests: every output report written to the
// interface goes to the meter, and every input report of the meter is
// injected into the interface, so a pipe opened on the interface talks to
// the meter as to a real KM-90.
//
// The meter's clock moves only when told: by Advance, or by a clock thread
// (StartClock) that advances it by the real time that passed. Faults are
// staged on the meter itself (GetMeter: no alive ticks, no replies, late
// replies, replies for another command), except a stalled device, which
// needs the interface too (SetStalled).
//
// Every member may be called from any thread. The attachment neither owns
// the meter nor keeps the interface's tree alive: both must outlive it,
// and the meter must not be attached twice at a time.

#include "CSimMeter.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace km90::platform {
class VirtualHidInterface;
}

class CSimVirtualAttachment
{
public:
    // Connects meter and interface; pInterface must not be null.
    CSimVirtualAttachment(CSimMeter& meter, std::shared_ptr<km90::platform::VirtualHidInterface> pInterface);
    // Stops the clock and disconnects both sides; returns once no output
    // report is being handed to the meter any more.
    ~CSimVirtualAttachment();

    CSimVirtualAttachment(const CSimVirtualAttachment&) = delete;
    CSimVirtualAttachment& operator=(const CSimVirtualAttachment&) = delete;

    CSimMeter& GetMeter() { return m_Meter; }
    km90::platform::VirtualHidInterface& GetInterface() { return *m_pInterface; }

    // Moves the meter's clock on; what falls due reaches the interface
    // before this returns.
    void Advance(std::uint32_t milliseconds);

    // Starts a thread that advances the meter by the real time passed,
    // every tickMs (at least 1). Returns false when the clock runs already.
    bool StartClock(std::uint32_t tickMs);
    // Stops that thread and waits for it; does nothing when it is not
    // running.
    void StopClock();
    bool IsClockRunning() const;

    // true: the device takes no write. Writes stay pending in the interface
    // (the writer's wait runs into its time-out) and the meter refuses
    // reports. false: the device takes writes again, the ones still
    // pending first.
    void SetStalled(bool bStalled);

private:
    void RunClock(std::chrono::milliseconds tick);

    CSimMeter& m_Meter;
    const std::shared_ptr<km90::platform::VirtualHidInterface> m_pInterface;

    mutable std::mutex m_ClockMutex;
    std::condition_variable m_ClockStop;
    bool m_bClockStopping = false;
    std::thread m_ClockThread;
};

#endif // CSIMVIRTUALATTACHMENT_H
