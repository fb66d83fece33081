// Bad input from the meter under the connected window: the simulated
// meter's fault modes (no replies, replies for another command, a device
// that takes no report), replies turned into garbage, and garbage input
// reports arriving all the while. Every request must end with false within
// its time-outs, nothing may go to the meter but the requests made, a
// failed connect must say so, and once the meter behaves again the window
// connects, sends a setting and shows the readout as before.

#include "AppProtocol.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "SimMeterDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLCDNumber>
#include <QSlider>
#include <QStatusBar>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

using Access = MainWindowTestAccess;

namespace {

enum class Fault { NoReplies, WrongCommand, Stalled, GarbageReplies, GarbageInput };

// A request's exchange is bounded by 200 ms for the write and 1000 ms for
// the reply; the bounds here are loose around that.
constexpr qint64 RequestBoundMs = 2500;
constexpr qint64 WriteTimeoutFloorMs = 150;
constexpr qint64 ReplyTimeoutFloorMs = 900;
constexpr int QuietMs = 300;
constexpr int EventWaitMs = 5000;
constexpr std::uint32_t GarbageSequence = 90;

// What the window does on a connect tick while the meter is faulty: the
// identity request alone, then "Could not connect to KM-90." in red.
const QString ConnectFailed = QStringLiteral("Could not connect to KM-90.");

// Random bytes in a whole report, report id 0; never a reply that the
// request in Command would accept.
void Scramble(std::mt19937 &Random, SimReport &Report, quint8 Command)
{
    for (auto &Byte : Report)
        Byte = quint8(Random());
    Report[0] = 0;
    if (Report[SIM_POS_COMMAND] == Command && Report[SIM_POS_STATUS] == SIM_STATUS_OK)
        Report[SIM_POS_STATUS] = SIM_STATUS_FAILED;
}

// Garbage input reports, as fast as the device takes them, until stopped.
class GarbageSource
{
public:
    explicit GarbageSource(SimMeterDevice &Device)
        : m_Thread([this, &Device] {
              std::mt19937 Random(GarbageSequence);
              SimReport Report{};
              while (!m_bStop) {
                  Scramble(Random, Report, 0);
                  // Events, diagnostic reports and replies of any command.
                  const quint8 Kind = quint8(Random() % 3);
                  if (Kind == 0)
                      Report[SIM_POS_COMMAND] = SIM_CMD_ASYNC_EVENT;
                  else if (Kind == 1)
                      Report[SIM_POS_COMMAND] = SIM_CMD_ASYNC_DEBUG;
                  Device.Interface().InjectInputReport(Report.data(), Report.size());
                  m_Sent++;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    ~GarbageSource()
    {
        m_bStop = true;
        m_Thread.join();
    }
    long Sent() const { return m_Sent; }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<long> m_Sent{0};
    std::thread m_Thread;
};

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestBadInput : public QObject
{
    Q_OBJECT

private slots:
    void faultyMeter_data();
    void faultyMeter();
};

void TestBadInput::faultyMeter_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<qint64>("floorMs");
    QTest::addColumn<bool>("bReachesMeter");
    QTest::newRow("no replies") << Fault::NoReplies << ReplyTimeoutFloorMs << true;
    QTest::newRow("replies for another command") << Fault::WrongCommand << qint64(0) << true;
    QTest::newRow("device takes no report") << Fault::Stalled << WriteTimeoutFloorMs << false;
    QTest::newRow("garbage replies") << Fault::GarbageReplies << qint64(0) << true;
    // Garbage that reads as a reply ends a request at once, with false.
    QTest::newRow("garbage input, no replies") << Fault::GarbageInput << qint64(0) << true;
}

void TestBadInput::faultyMeter()
{
    QFETCH(Fault, fault);
    QFETCH(qint64, floorMs);
    QFETCH(bool, bReachesMeter);

    SimMeterDevice Device;
    auto pWindow = std::make_unique<MainWindow>();
    MainWindow &Window = *pWindow;
    Access::StopTimers(Window);
    Access::ConnectTick(Window);
    QVERIFY(Access::IsConnected(Window));
    CAppDataHandler &Handler = Access::Handler(Window);
    CAppParameterList &List = Access::Parameters(Window);
    Ui_MainWindow &Ui = Access::Ui(Window);

    std::mt19937 Random(GarbageSequence);
    std::unique_ptr<GarbageSource> pGarbage;
    switch (fault) {
    case Fault::NoReplies:
        Device.Meter().SetRepliesEnabled(false);
        break;
    case Fault::WrongCommand:
        Device.Meter().SetWrongReplyCommand(true);
        break;
    case Fault::Stalled:
        Device.Meter().SetStalled(true);
        Device.Interface().SetWriteMode(km90::platform::VirtualHidInterface::WriteMode::Stall);
        break;
    case Fault::GarbageReplies:
        Device.SetReplyFilter([&Random](quint8 Command, quint8, SimReport &Reply) {
            Scramble(Random, Reply, Command);
            return true;
        });
        break;
    case Fault::GarbageInput:
        Device.Meter().SetRepliesEnabled(false);
        pGarbage = std::make_unique<GarbageSource>(Device);
        break;
    }
    Device.ClearWritten();

    // Unasked, nothing goes to the meter, whatever comes from it.
    QTest::qWait(QuietMs);
    QVERIFY(Device.Written().empty());

    // Every request ends with false, within its time-outs.
    const struct {
        const char *pName;
        quint8 command;
        std::function<bool()> run;
    } Requests[] = {
        {"identity", CMD_SYSINFO, [&] { return Handler.ReadSystemInfo(); }},
        {"get", CMD_PARAM_GET, [&] { quint16 Value = 0; return Handler.GetParameter(List, PARAM_ILLUM_BAR, Value); }},
        {"set", CMD_PARAM_SET, [&] { return Handler.SetParameter(List, PARAM_ILLUM_BAR, 3); }},
        {"lamp test", CMD_LAMPTEST, [&] { return Handler.Lamptest(1); }},
    };
    std::vector<quint8> Asked;
    for (const auto &Request : Requests) {
        QElapsedTimer Clock;
        Clock.start();
        QVERIFY2(!Request.run(), Request.pName);
        const qint64 Took = Clock.elapsed();
        QVERIFY2(Took >= floorMs && Took < RequestBoundMs,
                 qPrintable(QStringLiteral("%1 took %2 ms").arg(Request.pName).arg(Took)));
        Asked.push_back(Request.command);
    }

    // A connect tick while the meter is faulty: the identity request, which
    // fails, and the failure on the status bar.
    Access::WatchdogTick(Window);
    Access::WatchdogTick(Window);
    QVERIFY(Access::IsReconnectRequested(Window));
    Access::ConnectTick(Window);
    QVERIFY(!Access::IsConnected(Window));
    QCOMPARE(Ui.statusbar->currentMessage(), ConnectFailed);
    Asked.push_back(CMD_SYSINFO);

    std::vector<quint8> Sent;
    for (const auto &[Command, Index] : Device.WrittenRequests())
        Sent.push_back(Command);
    QCOMPARE(Sent, bReachesMeter ? Asked : std::vector<quint8>());
    pGarbage.reset();

    // The meter behaves again: the window connects, sends a setting the
    // user changes and shows the readout.
    Device.SetReplyFilter({});
    Device.Meter().SetRepliesEnabled(true);
    Device.Meter().SetWrongReplyCommand(false);
    Device.Meter().SetStalled(false);
    Device.Interface().SetWriteMode(km90::platform::VirtualHidInterface::WriteMode::CompleteAtOnce);
    Device.Interface().ReleasePendingWrites(ERROR_GEN_FAILURE);
    Access::ConnectTick(Window);
    QVERIFY(Access::IsConnected(Window));
    Device.ClearWritten();
    Ui.verticalSliderIllumBar->setValue(Ui.verticalSliderIllumBar->value() == 5 ? 6 : 5);
    QCOMPARE(Device.WrittenWithCommand(CMD_PARAM_SET).size(), std::size_t(1));
    std::uint16_t Held = 0;
    QVERIFY(Device.Meter().GetSetting(PARAM_ILLUM_BAR, Held));
    QCOMPARE(int(Held), Ui.verticalSliderIllumBar->value());
    Device.InjectEvents({{EV_SPL_VALUE, 0x8000 | 945}});
    QTRY_COMPARE_WITH_TIMEOUT(Ui.lcdNumberDigits->intValue(), 94, EventWaitMs);
    pWindow.reset();
}

int main(int argc, char *argv[])
{
    QApplication Application(argc, argv);
    TestBadInput Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "TestBadInput.moc"
