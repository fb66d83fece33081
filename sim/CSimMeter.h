#ifndef CSIMMETER_H
#define CSIMMETER_H

// A simulated KM-90: the meter's side of the report protocol, with no
// transport of its own. An attachment hands it every output report the app
// writes (WriteOutputReport) and carries every input report it produces to
// the app, either through a handler (SetInputReportHandler) or by draining
// its outbox (TakeInputReport). Time is driven from outside: Advance()
// moves the meter's clock and produces the events that fall due, so tests
// run without sleeping and a program can drive it from a real timer.
//
// Requests (byte 1 command, byte 2 index, byte 3 payload length, payload
// from byte 4) are answered with byte 1 the request's command, byte 2 the
// status (1 done, 0 refused), byte 3 the payload length:
//   CMD_SYSINFO      the 16 identity bytes (below)
//   CMD_PARAM_INFO   the setting record of the index (see CSimSettings);
//                    past the last setting an empty reply with status 1
//   CMD_PARAM_GET    the value, 2 bytes little-endian; status 0 for an
//                    index the meter does not have
//   CMD_PARAM_SET    one byte, or two for a 16-bit setting, taken within the
//                    setting's range; the reply carries the value now held.
//                    Status 0 for an unknown index, a short payload or a
//                    value out of range, and then nothing changes.
//   CMD_ECHO         the request's payload and payload length
//   CMD_LAMPTEST     LAMPTEST_GUARD in payload bytes 0-3, then the argument:
//                    non-zero lights every lamp for LAMPTEST_DURATION_MS,
//                    0 ends it; status 0 for any other guard
//   CMD_184          selects a service register and loads it into setting 0
//                    (PARAM_USA__DUMMY): register 0 reads 0xAA, 1 the
//                    software version, 2 the hardware version, others 0
//   CMD_48, CMD_176 to CMD_181, CMD_183, CMD_185
//                    accepted with no effect once the payload holds their
//                    value (1 byte; 2 for 181/183/185; 3 for 180)
//   anything else    status 0, empty payload
// A payload length larger than the bytes behind the header is refused with
// status 0. Reports shorter than the 4-byte header, or longer than
// SIM_REPORT_SIZE, are taken but ignored, as a meter with fixed-size
// reports would drop them; so are requests with the event or diagnostic
// command, whose reply would read as such a report. No report is read
// beyond its length.
//
// Events go out in CMD_ASYNC_EVENT reports (payload length 3 x count):
//   every LEVEL_PERIOD_MS   EV_SPL_VALUE (level + correction, bit 15 while it
//                           is at or above the green/red threshold) and
//                           EV_SPL_VUBAR (follows the level, slower for a
//                           larger bar response time); EV_SPL_FILTER with
//                           the first of them and after each filter change
//   every ALIVE_PERIOD_MS   EV_SYS_ALIVE (a running count), EV_MIC_MICDETECTOR,
//                           EV_MIC_MICTYPE, EV_MIC_AVERAGE_PEAK (highest
//                           readout of the last second) and EV_AMBIENTLIGHT
// and every DIAGNOSTIC_PERIOD_MS one CMD_ASYNC_DEBUG report: uptime in
// seconds (32 bits), readout and VU level in tenths of a dB (16 bits each),
// the alive count (16 bits) and a flag byte (bit 0: lamp test running).
//
// Thread safety: every public function may be called from any thread; they
// are serialised by one lock. The input-report handler runs with that lock
// held, on the thread whose call produced the report, and must not call
// back into the meter.

#include "CSimLevelModel.h"
#include "CSimSettings.h"
#include "SimWire.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

class CSimMeter
{
public:
    enum class Variant { WithLimiter, WithoutLimiter };

    // Identity record (CMD_SYSINFO reply payload).
    static constexpr std::size_t IDENTITY_SIZE = 16;
    static constexpr std::uint8_t LAYOUT_VERSION = 0;
    static constexpr std::uint8_t SW_VERSION = 23; // 2.3
    static constexpr std::uint8_t HW_VERSION = 10; // 1.0
    static constexpr std::uint16_t SERIAL_NUMBER = 4711;
    static constexpr std::uint8_t SERIAL_BATCH = 3;
    static constexpr int PRODUCTION_YEAR = 2012;
    static constexpr int YEAR_BASE = 2004; // byte 7 is the year minus this

    static constexpr std::uint8_t SERVICE_MARKER = 0xAA; // CMD_184 register 0

    static constexpr std::uint32_t LEVEL_PERIOD_MS = 100;
    static constexpr std::uint32_t ALIVE_PERIOD_MS = 1000;
    static constexpr std::uint32_t DIAGNOSTIC_PERIOD_MS = 5000;
    static constexpr std::uint32_t LAMPTEST_DURATION_MS = 3000;

    static constexpr std::uint16_t READOUT_RED_BIT = 0x8000;
    static constexpr std::uint16_t MIC_OWN_MAKE_BIT = 0x8000;
    static constexpr int MIC_DETECTOR_READING = 291;
    static constexpr int MIC_TYPE_READING = 512;
    static constexpr int AMBIENT_LIGHT_START = 300;

    // Oldest entries are dropped beyond these.
    static constexpr std::size_t MAX_QUEUED_REPORTS = 4096;
    static constexpr std::size_t MAX_LOGGED_REPORTS = 4096;

    using InputReportHandler = std::function<void(const SimReport& report)>;

    // A meter at time 0 with every setting at its default. Equal keys give
    // equal level sequences.
    explicit CSimMeter(Variant variant = Variant::WithLimiter, std::uint32_t levelKey = 1);

    CSimMeter(const CSimMeter&) = delete;
    CSimMeter& operator=(const CSimMeter&) = delete;

    // --- for the attachment ---

    // false while the meter is stalled (it would not take a write now).
    bool AcceptsWrite() const;

    // Hands the meter one output report: pData[0] is the report id (not
    // looked at), pData[1..] the meter report; length counts the report id.
    // Returns false, taking nothing, while the meter is stalled or when
    // pData is null with a non-zero length; true once taken, whatever the
    // meter makes of it. Only length bytes are read; pData is not kept.
    // The reply, if any, goes out before this returns (unless delayed).
    bool WriteOutputReport(const std::uint8_t* pData, std::size_t length);

    // Moves the clock on by milliseconds and sends every event and delayed
    // reply that falls due on the way, in time order.
    void Advance(std::uint32_t milliseconds);

    // Takes the oldest input report from the outbox; false when it is empty.
    bool TakeInputReport(SimReport& report);

    // Takes every report in the outbox, oldest first.
    std::vector<SimReport> TakeInputReports();

    // A level report as the meter sends one (EV_SPL_VALUE, then
    // EV_SPL_VUBAR), for a readout and bar of tenthDb, with the red bit
    // from the threshold setting. It is handed back, not sent.
    SimReport MakeLevelReport(int tenthDb) const;

    // With a handler, reports go to it instead of the outbox; reports still
    // in the outbox are handed to it first. An empty handler restores the
    // outbox.
    void SetInputReportHandler(InputReportHandler handler);

    // --- faults to stage ---

    void SetAliveTicksEnabled(bool bEnabled);  // false: no EV_SYS_ALIVE
    // false: the meter's clock and level go on, but no event or
    // diagnostic report goes out; replies do.
    void SetEventReportsEnabled(bool bEnabled);
    void SetRepliesEnabled(bool bEnabled);     // false: requests act, replies are lost
    void SetReplyDelay(std::uint32_t delayMs); // replies go out this much later (0: at once)
    // true: replies carry another command in byte 1 (the request's with
    // bit 7 flipped, or bit 6 where that would read as an event or
    // diagnostic report).
    void SetWrongReplyCommand(bool bEnabled);
    void SetStalled(bool bStalled);            // true: AcceptsWrite false, writes refused

    // --- for tests ---

    std::uint64_t GetTimeMs() const;
    std::size_t GetSettingCount() const;
    // false, value untouched, for an index the meter does not have.
    bool GetSetting(std::uint8_t index, std::uint16_t& value) const;
    // Copies of the output reports taken, oldest first, as written.
    std::vector<std::vector<std::uint8_t>> GetReceivedReports() const;
    void ClearReceivedReports();
    bool IsLampTestActive() const;

    // The byte 1 that a reply for command carries under SetWrongReplyCommand.
    static std::uint8_t WrongCommandFor(std::uint8_t command);

private:
    void Dispatch(const std::uint8_t* pData, std::size_t length);
    void HandleParamSet(std::uint8_t index, const std::uint8_t* pPayload, std::size_t length);
    void HandleLampTest(const std::uint8_t* pPayload, std::size_t length);
    void HandleServiceRegister(const std::uint8_t* pPayload, std::size_t length);
    void Reply(std::uint8_t command, std::uint8_t status, const std::uint8_t* pPayload = nullptr,
               std::size_t length = 0);
    void Emit(const SimReport& report);
    void EmitEvents(const std::vector<std::pair<std::uint8_t, std::uint16_t>>& events);
    void RunLevelTick(std::vector<std::pair<std::uint8_t, std::uint16_t>>& events);
    void RunSecondTick(std::vector<std::pair<std::uint8_t, std::uint16_t>>& events);
    void EmitDiagnostic();
    int GetReadoutTenthDb() const;

    mutable std::mutex m_Mutex;
    CSimSettings m_Settings;
    CSimLevelModel m_Level;

    std::uint64_t m_NowMs = 0;
    std::uint64_t m_NextLevelMs = LEVEL_PERIOD_MS;
    std::uint64_t m_NextSecondMs = ALIVE_PERIOD_MS;
    std::uint64_t m_NextDiagnosticMs = DIAGNOSTIC_PERIOD_MS;
    std::uint64_t m_LampTestEndMs = 0;

    int m_VuTenthDb = 0;
    int m_PeakTenthDb = 0;
    int m_AmbientLight = AMBIENT_LIGHT_START;
    std::uint16_t m_AliveCount = 0;
    bool m_bFilterPending = true;

    bool m_bAliveTicks = true;
    bool m_bEventReports = true;
    bool m_bReplies = true;
    bool m_bWrongReplyCommand = false;
    bool m_bStalled = false;
    std::uint32_t m_ReplyDelayMs = 0;

    std::deque<std::pair<std::uint64_t, SimReport>> m_DelayedReplies; // by due time
    std::deque<SimReport> m_Outbox;
    InputReportHandler m_Handler;
    std::deque<std::vector<std::uint8_t>> m_Received;
};

#endif // CSIMMETER_H
