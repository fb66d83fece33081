// The pipe's read thread on virtual devices: starting and stopping, what
// reaches the handler, unplugging, cancelling and destroying while reading.
#include "CUsbHidPipe.h"
#include "UsbHidResult.h"
#include "UsbHidTestSupport.h"

#include "platform/DeviceNotify.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace usbhidtest;

namespace {

// Loose bound for a stop that has nothing to wait for.
constexpr qint64 PromptMs = 2000;
// How long a test watches for something that must not happen.
constexpr int QuietMs = 100;

// One meter on a hub, and a pipe opened on it.
struct Fixture {
    explicit Fixture(const VirtualHidInterfaceInfo &Info = {})
    {
        pInterface = Tree.AddHidDevice(Tree.AddHub(), MeterInfo(), Info);
        const std::string Path = pInterface->GetDevicePath();
        OpenResult = pPipe->Open(Path.c_str(), DevInfoOf(*pInterface));
    }

    // Waits until the read thread has its read pending on the device.
    bool WaitForRead() const { return pInterface->WaitForPendingReads(1, PatienceMs); }

    VirtualDeviceTree Tree;
    std::shared_ptr<VirtualHidInterface> pInterface;
    std::unique_ptr<CUsbHidPipe> pPipe = std::make_unique<CUsbHidPipe>();
    int OpenResult = -1;
};

// Spends a while in every HandleData and tells whether a call is under way.
// It waits by sleeping, so that nothing it does orders the owning thread's
// actions meanwhile before what the read thread does next.
class CSlowHandler : public CRecordingHandler
{
public:
    explicit CSlowHandler(int StayMs = 50) : m_StayMs(StayMs) {}

    bool HandleData(CUsbHidReport *pReport) override
    {
        m_bInside = true;
        m_bEntered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_StayMs));
        CRecordingHandler::HandleData(pReport);
        m_bInside = false;
        return true;
    }

    bool IsInside() const { return m_bInside; }
    bool WaitUntilEntered() const
    {
        QElapsedTimer Timer;
        Timer.start();
        while (!m_bEntered && Timer.elapsed() < PatienceMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_bEntered;
    }

private:
    const int m_StayMs;
    std::atomic<bool> m_bInside{false};
    std::atomic<bool> m_bEntered{false};
};

void Settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(QuietMs));
}

} // namespace

class TestUsbHidPipe : public QObject
{
    Q_OBJECT

private slots:
    void StartStopStart();
    void SecondStartRefused();
    void StartWithoutHandler();
    void BackToBackReports();
    void ZeroByteReadNotHandedOn();
    void FailedReadsDoNotStopReading_data();
    void FailedReadsDoNotStopReading();
    void UnplugWhileReading();
    void StopWhileReadPending();
    void NoHandleDataAfterStop_data();
    void NoHandleDataAfterStop();
    void DeviceChangesWhileReading();
    void LongDeviceReportsNotRead();
    void StoppedReaderKeepsTheNewest();
};

void TestUsbHidPipe::StartStopStart()
{
    Fixture F;
    QCOMPARE(F.OpenResult, int(USBHID_OK));
    // A pipe that never read stops at once, as often as asked.
    F.pPipe->StopReading();
    F.pPipe->StopReading();

    CRecordingHandler First;
    QVERIFY(F.pPipe->StartReading(&First));
    QVERIFY(F.WaitForRead());
    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 1));
    QVERIFY(First.WaitForReports(1));
    F.pPipe->StopReading();
    F.pPipe->StopReading();
    QCOMPARE(F.pInterface->GetPendingReadCount(), std::size_t(0));

    CRecordingHandler Second;
    Second.SetPipe(F.pPipe.get());
    QVERIFY(Second.StartReading());
    QVERIFY(F.WaitForRead());
    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 2));
    QVERIFY(Second.WaitForReports(1));
    QCOMPARE(quint8(Second.Reports().front()[1]), quint8(2));
    QCOMPARE(First.Count(), 1);
}

void TestUsbHidPipe::SecondStartRefused()
{
    Fixture F;
    CRecordingHandler First;
    CRecordingHandler Second;
    QVERIFY(F.pPipe->StartReading(&First));
    QVERIFY(!F.pPipe->StartReading(&Second));
    Second.SetPipe(F.pPipe.get());
    QVERIFY(!Second.StartReading());
    QCOMPARE(Second.GetPipe(), F.pPipe.get());

    QVERIFY(F.WaitForRead());
    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 1));
    QVERIFY(First.WaitForReports(1));
    // Still one read thread: the refused starts started nothing.
    QVERIFY(F.WaitForRead());
    QVERIFY(!F.pInterface->WaitForPendingReads(2, QuietMs));
    QCOMPARE(Second.Count(), 0);
}

void TestUsbHidPipe::StartWithoutHandler()
{
    Fixture F;
    QVERIFY(!F.pPipe->StartReading(nullptr));
    QVERIFY(!F.pInterface->WaitForPendingReads(1, QuietMs));

    CRecordingHandler NoPipe;
    QVERIFY(!NoPipe.StartReading());

    // Nothing was left behind that stops a proper start.
    CRecordingHandler Handler;
    QVERIFY(F.pPipe->StartReading(&Handler));
    QVERIFY(F.WaitForRead());
}

void TestUsbHidPipe::BackToBackReports()
{
    Fixture F;
    CRecordingHandler Handler;
    QVERIFY(F.pPipe->StartReading(&Handler));
    QVERIFY(F.WaitForRead());
    const std::vector<BYTE> FirstReport = NumberedReport(MeterReportBytes, 0x10);
    const std::vector<BYTE> SecondReport = NumberedReport(MeterReportBytes, 0x80);
    F.pInterface->InjectInputReport(FirstReport);
    F.pInterface->InjectInputReport(SecondReport);

    QVERIFY(Handler.WaitForReports(2));
    const QList<QByteArray> Reports = Handler.Reports();
    QCOMPARE(Reports.size(), 2);
    QCOMPARE(Reports.at(0), Bytes(FirstReport));
    QCOMPARE(Reports.at(1), Bytes(SecondReport));
    QCOMPARE(Handler.Objects().at(0), Handler.Objects().at(1));
}

void TestUsbHidPipe::ZeroByteReadNotHandedOn()
{
    Fixture F;
    CRecordingHandler Handler;
    QVERIFY(F.pPipe->StartReading(&Handler));
    QVERIFY(F.WaitForRead());
    const std::vector<BYTE> Report = NumberedReport(MeterReportBytes, 5);
    F.pInterface->InjectInputReport(std::vector<BYTE>());
    F.pInterface->InjectInputReport(Report);

    QVERIFY(Handler.WaitForReports(1));
    // Reading went on: the next read is pending, and only the real report
    // was handed on.
    QVERIFY(F.WaitForRead());
    QCOMPARE(Handler.Reports(), QList<QByteArray>{Bytes(Report)});
}

void TestUsbHidPipe::FailedReadsDoNotStopReading_data()
{
    QTest::addColumn<int>("pauseMs");
    QTest::newRow("back to back") << 0;
    QTest::newRow("after a pause") << 50;
}

// A read that completes with 0 bytes or with an error, as soon as the
// device has it pending, is followed by the next read. Each round first
// reads once on a meter of its own, then on a meter with short reports
// ends two reads so, at once, and reads on. Rounds repeat because the
// completion races the read loop's own ReadFileEx call.
void TestUsbHidPipe::FailedReadsDoNotStopReading()
{
    QFETCH(int, pauseMs);
    constexpr int Rounds = 50;
    constexpr quint16 ShortReport = 9;
    const auto Pause = [pauseMs] { std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs)); };

    for (int Round = 0; Round < Rounds; ++Round) {
        {
            Fixture F;
            Pause();
            CRecordingHandler Handler;
            QVERIFY(F.pPipe->StartReading(&Handler));
            QVERIFY(F.WaitForRead());
            F.pPipe->StopReading();
        }

        VirtualHidInterfaceInfo Info;
        Info.inputReportByteLength = ShortReport;
        Fixture F(Info);
        QCOMPARE(F.OpenResult, int(USBHID_OK));
        Pause();
        CRecordingHandler Handler;
        QVERIFY(F.pPipe->StartReading(&Handler));
        QVERIFY(F.WaitForRead());
        QVERIFY(F.pInterface->InjectInputReport(nullptr, 0) > 0);
        QVERIFY2(F.WaitForRead(), qPrintable(QString("round %1: no read after a 0-byte read").arg(Round)));
        QVERIFY(F.pInterface->InjectReadError(ERROR_GEN_FAILURE) > 0);
        QVERIFY2(F.WaitForRead(), qPrintable(QString("round %1: no read after a failed read").arg(Round)));

        const std::vector<BYTE> Report = NumberedReport(ShortReport, BYTE(Round));
        F.pInterface->InjectInputReport(Report);
        QVERIFY(Handler.WaitForReports(1));
        QCOMPARE(Handler.Reports(), QList<QByteArray>{Bytes(Report)});
    }
}

void TestUsbHidPipe::UnplugWhileReading()
{
    Fixture F;
    CRecordingHandler Handler;
    QVERIFY(F.pPipe->StartReading(&Handler));
    QVERIFY(F.WaitForRead());

    QVERIFY(F.pInterface->Unplug());
    QVERIFY(F.pInterface->Plug());
    // The pipe's handles died with the unplug: the thread has no read out
    // and nothing reaches the handler.
    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 1));
    Settle();
    QCOMPARE(F.pInterface->GetPendingReadCount(), std::size_t(0));
    QCOMPARE(Handler.Count(), 0);

    QElapsedTimer Timer;
    Timer.start();
    F.pPipe->StopReading();
    QVERIFY(Timer.elapsed() < PromptMs);
}

// The pending read is cancelled and has ended before the read loop frees
// its report: a report arriving afterwards is written nowhere (ASan).
void TestUsbHidPipe::StopWhileReadPending()
{
    Fixture F;
    CRecordingHandler Handler;
    QVERIFY(F.pPipe->StartReading(&Handler));
    QVERIFY(F.WaitForRead());

    F.pPipe->StopReading();
    QCOMPARE(F.pInterface->GetPendingReadCount(), std::size_t(0));
    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 1));
    Settle();
    QCOMPARE(Handler.Count(), 0);
}

void TestUsbHidPipe::NoHandleDataAfterStop_data()
{
    QTest::addColumn<bool>("destroy");
    QTest::newRow("StopReading") << false;
    QTest::newRow("destroying the pipe") << true;
}

// Stopping while HandleData runs waits for it; nothing is handed on after.
void TestUsbHidPipe::NoHandleDataAfterStop()
{
    QFETCH(bool, destroy);

    Fixture F;
    CSlowHandler Handler;
    QVERIFY(F.pPipe->StartReading(&Handler));
    QVERIFY(F.WaitForRead());
    for (BYTE i = 1; i <= 3; ++i)
        F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, i));
    QVERIFY(Handler.WaitUntilEntered());

    if (destroy)
        F.pPipe.reset();
    else
        F.pPipe->StopReading();
    QVERIFY(!Handler.IsInside());
    const int Count = Handler.Count();
    QVERIFY(Count >= 1);

    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 4));
    Settle();
    QCOMPARE(Handler.Count(), Count);
}

// A device change closes and reopens the interface while the read thread
// is inside HandleData; the loop then stalls on its old handle and reads
// again only once restarted. The test waits by sleeping and leaves the
// handler alone meanwhile, so that under ThreadSanitizer nothing orders the
// reopen before the loop's next read: a loop that read the handle the
// owning thread rewrites would show as a race.
void TestUsbHidPipe::DeviceChangesWhileReading()
{
    constexpr int StayMs = 300;
    Fixture F;
    CSlowHandler Handler(StayMs);
    QVERIFY(F.pPipe->StartReading(&Handler));
    QVERIFY(F.WaitForRead());
    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 1));
    QVERIFY(Handler.WaitUntilEntered());

    QVERIFY(F.pInterface->Unplug());
    QCOMPARE(F.pPipe->HandleDeviceChange(DBT_DEVICEREMOVECOMPLETE), int(USBHID_ERR_DISCONNECTED));
    QVERIFY(F.pInterface->Plug());
    QCOMPARE(F.pPipe->HandleDeviceChange(DBT_DEVICEARRIVAL), int(USBHID_REOPENED));
    std::this_thread::sleep_for(std::chrono::milliseconds(StayMs + QuietMs));
    QCOMPARE(F.pInterface->GetPendingReadCount(), std::size_t(0));
    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 2));
    Settle();
    QCOMPARE(Handler.Count(), 1);
    QVERIFY(!Handler.IsInside());

    F.pPipe->StopReading();
    QVERIFY(F.pPipe->StartReading(&Handler));
    QVERIFY(Handler.WaitForReports(2));
    QCOMPARE(quint8(Handler.Reports().at(1)[1]), quint8(2));
}

// Reports longer than a report object: the read stays within the loop's
// 256-byte report, which the device refuses, so nothing is handed on.
void TestUsbHidPipe::LongDeviceReportsNotRead()
{
    VirtualHidInterfaceInfo Info;
    Info.inputReportByteLength = 300;
    Fixture F(Info);
    QCOMPARE(F.OpenResult, int(USBHID_OK));
    CRecordingHandler Handler;
    QVERIFY(F.pPipe->StartReading(&Handler));
    F.pInterface->InjectInputReport(NumberedReport(300, 1));
    Settle();
    QCOMPARE(Handler.Count(), 0);
}

// While the handler does not return, reports wait in the interface's input
// buffers, 200 as the pipe asked; beyond them the oldest are dropped, and
// counted. Once it returns, the newest 200 follow in order.
void TestUsbHidPipe::StoppedReaderKeepsTheNewest()
{
    constexpr int Buffers = 200;
    constexpr int Extra = 50;
    CGateHandler Handler;
    Fixture F;
    const GateOpener Opener{Handler};
    QCOMPARE(F.OpenResult, int(USBHID_OK));
    QVERIFY(F.pPipe->StartReading(&Handler));
    QVERIFY(F.WaitForRead());
    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 0));
    QVERIFY(Handler.WaitForReports(1));

    for (int i = 1; i <= Buffers + Extra; ++i)
        F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, BYTE(i)));
    QCOMPARE(F.pInterface->GetDroppedInputReportCount(), std::size_t(Extra));
    Handler.Open();

    QVERIFY(Handler.WaitForReports(1 + Buffers));
    Settle();
    const QList<QByteArray> Reports = Handler.Reports();
    QCOMPARE(Reports.size(), 1 + Buffers);
    for (int i = 1; i <= Buffers; ++i)
        QCOMPARE(int(quint8(Reports.at(i)[1])), Extra + i);
    QCOMPARE(F.pInterface->GetDroppedInputReportCount(), std::size_t(Extra));
}

QTEST_GUILESS_MAIN(TestUsbHidPipe)
#include "tst_CUsbHidPipe.moc"
