/*
 * Simulates the meter's side of the report protocol, guarded by one mutex. WriteOutputReport logs
 * each output report and dispatches it to a reply. Advance moves simulated time forward and runs
 * the level, second and diagnostic ticks, which build event and diagnostic reports. Emit passes
 * each input report to the installed handler, or else to a bounded outbox that TakeInputReport(s)
 * drains. The handler runs with m_Mutex held, so it must not call the meter's locking methods.
 * Replies can be delayed, suppressed or given a wrong command; delayed ones wait in
 * m_DelayedReplies, ordered by due time, until Advance emits them.
 */
#include "CSimMeter.h"

#include "AppProtocol.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

using EventList = std::vector<std::pair<std::uint8_t, std::uint16_t>>;

constexpr std::size_t LAMPTEST_PAYLOAD_SIZE = 5; // guard, then the argument
constexpr int BAR_RESPONSE_STEPS = 20;           // response codes 0 to 19
constexpr int AMBIENT_LIGHT_MAX = 1023;
constexpr int AMBIENT_LIGHT_STEP = 10;
constexpr int MIC_DETECTOR_NOISE = 3;
constexpr std::uint16_t MIC_READING_MASK = 0x03FF;
constexpr std::uint8_t DIAG_FLAG_LAMPTEST = 0x01;
constexpr int READOUT_MAX_TENTH_DB = 0x7FFF; // bit 15 is the red flag
constexpr std::uint64_t MS_PER_SECOND = 1000;
constexpr std::uint8_t SERVICE_REGISTER_MARKER = 0;
constexpr std::uint8_t SERVICE_REGISTER_SW_VERSION = 1;
constexpr std::uint8_t SERVICE_REGISTER_HW_VERSION = 2;
constexpr std::uint8_t WRONG_COMMAND_FLIP = 0x80;
constexpr std::uint8_t WRONG_COMMAND_FLIP_ALTERNATE = 0x40;

// The value goes through unsigned before masking, so a negative value keeps its low byte: −1 gives
// 0xFF.
std::uint8_t low_byte(int value)
{
    return static_cast<std::uint8_t>(static_cast<unsigned>(value) & 0xFFu);
}

// Little-endian: 0x1234 at pos 4 writes 0x34, then 0x12, and returns 6.
std::size_t put_u16(std::uint8_t* pOut, std::size_t pos, std::uint16_t value)
{
    pOut[pos] = low_byte(value);
    pOut[pos + 1] = low_byte(value >> 8);
    return pos + 2;
}

// The low half goes first, so all four bytes come out little-endian; get_u32 reads them back the
// same way.
std::size_t put_u32(std::uint8_t* pOut, std::size_t pos, std::uint32_t value)
{
    pos = put_u16(pOut, pos, static_cast<std::uint16_t>(value & 0xFFFFu));
    return put_u16(pOut, pos, static_cast<std::uint16_t>(value >> 16));
}

std::uint32_t get_u32(const std::uint8_t* pIn)
{
    return static_cast<std::uint32_t>(pIn[0]) | (static_cast<std::uint32_t>(pIn[1]) << 8)
           | (static_cast<std::uint32_t>(pIn[2]) << 16) | (static_cast<std::uint32_t>(pIn[3]) << 24);
}

// Payload bytes a service command needs before the meter takes it; 0 for
// a command that is not a plain service command.
std::size_t service_value_size(std::uint8_t command)
{
    switch (command) {
    case CMD_48:
    case CMD_176:
    case CMD_177:
    case CMD_178:
    case CMD_179:
        return 1;
    case CMD_181:
    case CMD_183:
    case CMD_185:
        return 2;
    case CMD_180:
        return 3;
    default:
        return 0;
    }
}

// One event report of count events (at most SIM_MAX_EVENTS_PER_REPORT).
SimReport event_report(const EventList::value_type* pEvents, std::size_t count)
{
    // Each event is a code byte followed by a little-endian 16-bit value; the status byte and any
    // unused bytes stay zero from SimReport{}.
    SimReport report{};
    report[SIM_POS_COMMAND] = SIM_CMD_ASYNC_EVENT;
    report[SIM_POS_LENGTH] = static_cast<std::uint8_t>(count * SIM_EVENT_SIZE);
    std::size_t pos = SIM_POS_PAYLOAD;
    for (std::size_t i = 0; i < count; ++i) {
        report[pos] = pEvents[i].first;
        pos = put_u16(report.data(), pos + 1, pEvents[i].second);
    }
    return report;
}

} // namespace

CSimMeter::CSimMeter(Variant variant, std::uint32_t levelKey)
    : m_Settings(variant == Variant::WithLimiter)
    , m_Level(levelKey)
{
    // The bar starts at the model's first level, so it does not climb from 0 on the first ticks.
    m_VuTenthDb = m_Level.GetLevelTenthDb();
}

bool CSimMeter::AcceptsWrite() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return !m_bStalled;
}

bool CSimMeter::WriteOutputReport(const std::uint8_t* pData, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Refused while stalled. Otherwise each report is logged, dropping the oldest beyond
    // MAX_LOGGED_REPORTS, even when Dispatch then ignores it for its length.
    if (m_bStalled || (pData == nullptr && length != 0))
        return false;
    if (m_Received.size() >= MAX_LOGGED_REPORTS)
        m_Received.pop_front();
    m_Received.emplace_back(pData, pData + length);
    Dispatch(pData, length);
    return true;
}

void CSimMeter::Advance(std::uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::uint64_t endMs = m_NowMs + milliseconds;
    for (;;) {
        // Time jumps from one due moment to the next. If a delayed reply is due at 40 and the
        // level tick at 100, Advance(150) emits the reply at 40, runs the tick at 100 and ends at
        // 150 when nothing else falls due.
        std::uint64_t nextMs = std::min({m_NextLevelMs, m_NextSecondMs, m_NextDiagnosticMs});
        if (!m_DelayedReplies.empty())
            nextMs = std::min(nextMs, m_DelayedReplies.front().first);
        if (nextMs > endMs)
            break;
        m_NowMs = nextMs;

        // Replies due by now go out first, in due order, ahead of this moment's events.
        while (!m_DelayedReplies.empty() && m_DelayedReplies.front().first <= m_NowMs) {
            Emit(m_DelayedReplies.front().second);
            m_DelayedReplies.pop_front();
        }
        // Level and second ticks that fall on the same moment share one list, so their events are
        // packed into as few reports as possible.
        EventList events;
        if (m_NextLevelMs == m_NowMs) {
            RunLevelTick(events);
            m_NextLevelMs += LEVEL_PERIOD_MS;
        }
        if (m_NextSecondMs == m_NowMs) {
            RunSecondTick(events);
            m_NextSecondMs += ALIVE_PERIOD_MS;
        }
        // With event reports off, the ticks still run so that level, bar, peak and alive count
        // keep moving; the events they collected are discarded.
        if (m_bEventReports)
            EmitEvents(events);
        if (m_NextDiagnosticMs == m_NowMs) {
            if (m_bEventReports)
                EmitDiagnostic();
            // The diagnostic schedule advances even while reports are off, so enabling them again
            // does not release a burst of missed reports.
            m_NextDiagnosticMs += DIAGNOSTIC_PERIOD_MS;
        }
    }
    // Now ends exactly at endMs, even when no tick fell due inside the interval.
    m_NowMs = endMs;
}

bool CSimMeter::TakeInputReport(SimReport& report)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Outbox.empty())
        return false;
    report = m_Outbox.front();
    m_Outbox.pop_front();
    return true;
}

std::vector<SimReport> CSimMeter::TakeInputReports()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<SimReport> reports(m_Outbox.begin(), m_Outbox.end());
    m_Outbox.clear();
    return reports;
}

void CSimMeter::SetInputReportHandler(InputReportHandler handler)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Handler = std::move(handler);
    // An empty handler sends later reports to the outbox again. Installing a handler first
    // delivers everything that waited there, oldest first.
    if (!m_Handler)
        return;
    for (const SimReport& report : m_Outbox)
        m_Handler(report);
    m_Outbox.clear();
}

void CSimMeter::SetAliveTicksEnabled(bool bEnabled)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bAliveTicks = bEnabled;
}

void CSimMeter::SetEventReportsEnabled(bool bEnabled)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bEventReports = bEnabled;
}

void CSimMeter::SetRepliesEnabled(bool bEnabled)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bReplies = bEnabled;
}

void CSimMeter::SetReplyDelay(std::uint32_t delayMs)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReplyDelayMs = delayMs;
}

void CSimMeter::SetWrongReplyCommand(bool bEnabled)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bWrongReplyCommand = bEnabled;
}

void CSimMeter::SetStalled(bool bStalled)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bStalled = bStalled;
}

std::uint64_t CSimMeter::GetTimeMs() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_NowMs;
}

std::size_t CSimMeter::GetSettingCount() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Settings.GetCount();
}

bool CSimMeter::GetSetting(std::uint8_t index, std::uint16_t& value) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Settings.GetValue(index, value);
}

std::vector<std::vector<std::uint8_t>> CSimMeter::GetReceivedReports() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return {m_Received.begin(), m_Received.end()};
}

void CSimMeter::ClearReceivedReports()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Received.clear();
}

bool CSimMeter::IsLampTestActive() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_NowMs < m_LampTestEndMs;
}

std::uint8_t CSimMeter::WrongCommandFor(std::uint8_t command)
{
    // Flips the top bit; if that lands on one of the two asynchronous report commands, bit 6 is
    // flipped instead, so the wrong reply still does not read as an event or diagnostic report.
    const auto flipped = static_cast<std::uint8_t>(command ^ WRONG_COMMAND_FLIP);
    if (flipped == SIM_CMD_ASYNC_EVENT || flipped == SIM_CMD_ASYNC_DEBUG)
        return static_cast<std::uint8_t>(command ^ WRONG_COMMAND_FLIP_ALTERNATE);
    return flipped;
}

void CSimMeter::Dispatch(const std::uint8_t* pData, std::size_t length)
{
    // Reports shorter than the header or longer than a report get no reply at all.
    if (length < SIM_HEADER_SIZE || length > SIM_REPORT_SIZE)
        return;
    const std::uint8_t command = pData[SIM_POS_COMMAND];
    if (command == SIM_CMD_ASYNC_EVENT || command == SIM_CMD_ASYNC_DEBUG)
        return; // a reply would read as an event or diagnostic report
    // The request's status byte carries the parameter index for the parameter commands.
    const std::uint8_t index = pData[SIM_POS_STATUS];
    const std::size_t payloadLength = pData[SIM_POS_LENGTH];
    // A declared payload longer than the bytes actually written gets FAILED with no payload.
    if (payloadLength > length - SIM_HEADER_SIZE) {
        Reply(command, SIM_STATUS_FAILED);
        return;
    }
    const std::uint8_t* pPayload = pData + SIM_POS_PAYLOAD;

    switch (command) {
    case CMD_SYSINFO: {
        // The serial number goes little-endian into bytes 4 and 5, and the year as an offset from
        // YEAR_BASE; byte 3 stays 0.
        std::uint8_t identity[IDENTITY_SIZE] = {};
        identity[0] = LAYOUT_VERSION;
        identity[1] = SW_VERSION;
        identity[2] = HW_VERSION;
        put_u16(identity, 4, SERIAL_NUMBER);
        identity[6] = SERIAL_BATCH;
        identity[7] = static_cast<std::uint8_t>(PRODUCTION_YEAR - YEAR_BASE);
        Reply(command, SIM_STATUS_OK, identity, sizeof identity);
        return;
    }
    case CMD_PARAM_INFO: {
        std::uint8_t record[SIM_MAX_PAYLOAD] = {};
        // Only the length that BuildRecord returns is replied, and Reply clamps it to
        // SIM_MAX_PAYLOAD anyway.
        const std::size_t recordLength = m_Settings.BuildRecord(index, record, sizeof record);
        Reply(command, SIM_STATUS_OK, record, recordLength);
        return;
    }
    case CMD_PARAM_GET: {
        std::uint16_t value = 0;
        if (!m_Settings.GetValue(index, value)) {
            Reply(command, SIM_STATUS_FAILED);
            return;
        }
        std::uint8_t bytes[2];
        put_u16(bytes, 0, value);
        Reply(command, SIM_STATUS_OK, bytes, sizeof bytes);
        return;
    }
    case CMD_PARAM_SET:
        HandleParamSet(index, pPayload, payloadLength);
        return;
    case CMD_ECHO:
        Reply(command, SIM_STATUS_OK, pPayload, payloadLength);
        return;
    case CMD_LAMPTEST:
        HandleLampTest(pPayload, payloadLength);
        return;
    case CMD_184:
        HandleServiceRegister(pPayload, payloadLength);
        return;
    default:
        break;
    }
    // A listed service command succeeds once enough payload has come: CMD_180 fails with 2 bytes
    // and succeeds with 3. Every other unhandled command gets FAILED.
    const std::size_t needed = service_value_size(command);
    const bool bTaken = needed != 0 && payloadLength >= needed;
    Reply(command, bTaken ? SIM_STATUS_OK : SIM_STATUS_FAILED);
}

void CSimMeter::HandleParamSet(std::uint8_t index, const std::uint8_t* pPayload,
                               std::size_t length)
{
    // The filter number is taken before the set, so only an actual change marks the filter event
    // for the next level tick.
    const int filterBefore = m_Settings.GetNumber(PARAM_INPUT_FILTER);
    std::uint16_t value = 0;
    // The reply carries the value as the settings hold it, read back after the set.
    if (!m_Settings.SetFromPayload(index, pPayload, length) || !m_Settings.GetValue(index, value)) {
        Reply(CMD_PARAM_SET, SIM_STATUS_FAILED);
        return;
    }
    if (m_Settings.GetNumber(PARAM_INPUT_FILTER) != filterBefore)
        m_bFilterPending = true;
    std::uint8_t bytes[2];
    put_u16(bytes, 0, value);
    Reply(CMD_PARAM_SET, SIM_STATUS_OK, bytes, sizeof bytes);
}

void CSimMeter::HandleLampTest(const std::uint8_t* pPayload, std::size_t length)
{
    // Needs the 4-byte little-endian guard and then an on/off byte. A nonzero byte runs the test
    // for LAMPTEST_DURATION_MS from now, and zero ends it at once, because IsLampTestActive checks
    // now < end.
    if (length < LAMPTEST_PAYLOAD_SIZE || get_u32(pPayload) != LAMPTEST_GUARD) {
        Reply(CMD_LAMPTEST, SIM_STATUS_FAILED);
        return;
    }
    m_LampTestEndMs = pPayload[4] != 0 ? m_NowMs + LAMPTEST_DURATION_MS : m_NowMs;
    Reply(CMD_LAMPTEST, SIM_STATUS_OK);
}

void CSimMeter::HandleServiceRegister(const std::uint8_t* pPayload, std::size_t length)
{
    if (length < 1) {
        Reply(CMD_184, SIM_STATUS_FAILED);
        return;
    }
    int value = 0;
    // Selectors 0, 1 and 2 pick a value; any other selector stores 0. The result goes into a
    // setting rather than into the reply.
    switch (pPayload[0]) {
    case SERVICE_REGISTER_MARKER:
        value = SERVICE_MARKER;
        break;
    case SERVICE_REGISTER_SW_VERSION:
        value = SW_VERSION;
        break;
    case SERVICE_REGISTER_HW_VERSION:
        value = HW_VERSION;
        break;
    default:
        break;
    }
    m_Settings.SetValue(PARAM_USA__DUMMY, value);
    Reply(CMD_184, SIM_STATUS_OK);
}

void CSimMeter::Reply(std::uint8_t command, std::uint8_t status, const std::uint8_t* pPayload,
                      std::size_t length)
{
    // With replies off, nothing is emitted or delayed.
    if (!m_bReplies)
        return;
    SimReport report{};
    length = std::min(length, SIM_MAX_PAYLOAD);
    report[SIM_POS_COMMAND] = m_bWrongReplyCommand ? WrongCommandFor(command) : command;
    report[SIM_POS_STATUS] = status;
    report[SIM_POS_LENGTH] = static_cast<std::uint8_t>(length);
    if (length != 0)
        std::memcpy(report.data() + SIM_POS_PAYLOAD, pPayload, length);
    if (m_ReplyDelayMs == 0) {
        Emit(report);
        return;
    }
    const std::uint64_t dueMs = m_NowMs + m_ReplyDelayMs;
    // upper_bound inserts after entries with the same due time, so replies with equal delays go
    // out in request order. The delay in force at reply time applies, and later changes to it do
    // not move queued replies.
    auto it = std::upper_bound(m_DelayedReplies.begin(), m_DelayedReplies.end(), dueMs,
                               [](std::uint64_t due, const auto& entry) { return due < entry.first; });
    m_DelayedReplies.insert(it, {dueMs, report});
}

void CSimMeter::Emit(const SimReport& report)
{
    if (m_Handler) {
        m_Handler(report);
        return;
    }
    // Without a handler the outbox keeps the newest MAX_QUEUED_REPORTS reports and drops the
    // oldest.
    if (m_Outbox.size() >= MAX_QUEUED_REPORTS)
        m_Outbox.pop_front();
    m_Outbox.push_back(report);
}

void CSimMeter::EmitEvents(const EventList& events)
{
    // Events are split into reports of at most SIM_MAX_EVENTS_PER_REPORT; with a limit of 5, 7
    // events would go out as 5 and then 2. An empty list emits nothing.
    for (std::size_t first = 0; first < events.size(); first += SIM_MAX_EVENTS_PER_REPORT) {
        const std::size_t count = std::min(SIM_MAX_EVENTS_PER_REPORT, events.size() - first);
        Emit(event_report(events.data() + first, count));
    }
}

SimReport CSimMeter::MakeLevelReport(int tenthDb) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Builds a report for any given level without touching the meter's state. The clamp to
    // 0..0x7FFF keeps bit 15 free for the red flag, and the bar event carries the same level.
    const int level = std::clamp(tenthDb, 0, READOUT_MAX_TENTH_DB);
    auto readout = static_cast<std::uint16_t>(level);
    if (level >= m_Settings.GetNumber(PARAM_GREEN_RED_THRESHOLD))
        readout |= READOUT_RED_BIT;
    const EventList::value_type events[] = {{EV_SPL_VALUE, readout},
                                            {EV_SPL_VUBAR, static_cast<std::uint16_t>(level)}};
    return event_report(events, std::size(events));
}

void CSimMeter::RunLevelTick(EventList& events)
{
    m_Level.Step();
    const int readout = GetReadoutTenthDb();
    const int response = std::clamp(m_Settings.GetNumber(PARAM_BAR_RESPONSE_TIME), 0,
                                    BAR_RESPONSE_STEPS - 1);
    // The bar moves (20 − response)/20 of the way to the readout, with the division truncating.
    // With response 15, bar 700 and readout 800 it moves to 700 + 100·5/20 = 725; response 0 jumps
    // straight to the readout, and 19 moves a twentieth.
    m_VuTenthDb += (readout - m_VuTenthDb) * (BAR_RESPONSE_STEPS - response) / BAR_RESPONSE_STEPS;
    // The peak is kept for the second tick, which reports it and resets it to 0.
    m_PeakTenthDb = std::max(m_PeakTenthDb, readout);
    if (!m_bEventReports)
        return; // the filter event stays due

    auto data = static_cast<std::uint16_t>(readout);
    if (readout >= m_Settings.GetNumber(PARAM_GREEN_RED_THRESHOLD))
        data |= READOUT_RED_BIT;
    events.emplace_back(EV_SPL_VALUE, data);
    events.emplace_back(EV_SPL_VUBAR, static_cast<std::uint16_t>(m_VuTenthDb));
    if (m_bFilterPending) {
        events.emplace_back(EV_SPL_FILTER,
                            static_cast<std::uint16_t>(m_Settings.GetNumber(PARAM_INPUT_FILTER)));
        m_bFilterPending = false;
    }
}

void CSimMeter::RunSecondTick(EventList& events)
{
    // The alive count advances every second, even while alive events are off.
    ++m_AliveCount;
    if (m_bAliveTicks)
        events.emplace_back(EV_SYS_ALIVE, m_AliveCount);

    // Draws come from the level model, so each second's detector and light noise also shifts the
    // level sequence that follows. Readings are masked to ten bits before the own-make bit is
    // added.
    const int detector = MIC_DETECTOR_READING
                         + m_Level.NextInRange(-MIC_DETECTOR_NOISE, MIC_DETECTOR_NOISE);
    events.emplace_back(EV_MIC_MICDETECTOR,
                        static_cast<std::uint16_t>(MIC_OWN_MAKE_BIT | (detector & MIC_READING_MASK)));
    events.emplace_back(EV_MIC_MICTYPE,
                        static_cast<std::uint16_t>(MIC_OWN_MAKE_BIT | (MIC_TYPE_READING & MIC_READING_MASK)));
    events.emplace_back(EV_MIC_AVERAGE_PEAK, static_cast<std::uint16_t>(m_PeakTenthDb));
    m_PeakTenthDb = 0;

    // Ambient light is its own random walk of ±10 per second, clamped to 0..1023.
    m_AmbientLight = std::clamp(m_AmbientLight
                                    + m_Level.NextInRange(-AMBIENT_LIGHT_STEP, AMBIENT_LIGHT_STEP),
                                0, AMBIENT_LIGHT_MAX);
    events.emplace_back(EV_AMBIENTLIGHT, static_cast<std::uint16_t>(m_AmbientLight));
}

void CSimMeter::EmitDiagnostic()
{
    SimReport report{};
    report[SIM_POS_COMMAND] = SIM_CMD_ASYNC_DEBUG;
    std::uint8_t* pPayload = report.data() + SIM_POS_PAYLOAD;
    // Payload layout: whole seconds as u32, then readout, bar and alive count as u16 each, then
    // the flag byte, so its length is 4+2+2+2+1 = 11.
    std::size_t pos = put_u32(pPayload, 0, static_cast<std::uint32_t>(m_NowMs / MS_PER_SECOND));
    pos = put_u16(pPayload, pos, static_cast<std::uint16_t>(GetReadoutTenthDb()));
    pos = put_u16(pPayload, pos, static_cast<std::uint16_t>(m_VuTenthDb));
    pos = put_u16(pPayload, pos, m_AliveCount);
    pPayload[pos++] = m_NowMs < m_LampTestEndMs ? DIAG_FLAG_LAMPTEST : 0;
    report[SIM_POS_LENGTH] = static_cast<std::uint8_t>(pos);
    Emit(report);
}

int CSimMeter::GetReadoutTenthDb() const
{
    // Readout is the model level plus the microphone correction, clamped: level 750 with a
    // correction of −30 gives 720.
    const int readout = m_Level.GetLevelTenthDb() + m_Settings.GetNumber(PARAM_MIC_CORRECTION);
    return std::clamp(readout, 0, READOUT_MAX_TENTH_DB);
}
