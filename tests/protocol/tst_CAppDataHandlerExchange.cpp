// The data handler over a pipe: the exchange against the simulated meter
// on a virtual device, and the signals as the read thread emits them.

#include "AppMetaTypes.h"
#include "AppProtocol.h"
#include "CAppDataHandler.h"
#include "MeterFixture.h"
#include "SimWire.h"
#include "TestReports.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTest>

#include <future>

namespace {

constexpr int DeliveryTimeoutMs = 5000;
// Long enough for the reply to miss the exchange's 1000 ms.
constexpr std::uint32_t LateReplyDelayMs = 1500;
constexpr std::uint32_t ClockTickMs = 10;

QList<QPair<int, int>> EventPairs(const QList<ev_event_t> &Events)
{
    QList<QPair<int, int>> Pairs;
    for (const ev_event_t &Event : Events) {
        const int Type = Event.type;
        const int Data = Event.data;
        Pairs.append({ Type, Data });
    }
    return Pairs;
}

// The same stream, read from a twin meter's own reports.
struct CTwinStream
{
    QList<QPair<int, int>> Events;
    QList<QByteArray> DebugReports;
};

CTwinStream TwinStream(std::uint32_t Milliseconds)
{
    CSimMeter Twin;
    Twin.Advance(Milliseconds);
    CTwinStream Stream;
    for (const SimReport &Report : Twin.TakeInputReports()) {
        const QByteArray Bytes(reinterpret_cast<const char *>(Report.data()), qsizetype(Report.size()));
        if (Report[SIM_POS_COMMAND] == SIM_CMD_ASYNC_DEBUG)
            Stream.DebugReports.append(Bytes);
        if (Report[SIM_POS_COMMAND] != SIM_CMD_ASYNC_EVENT)
            continue;
        for (std::size_t k = 0; k < Report[SIM_POS_LENGTH] / SIM_EVENT_SIZE; ++k) {
            const std::size_t Position = SIM_POS_PAYLOAD + k * SIM_EVENT_SIZE;
            Stream.Events.append({ Report[Position], Report[Position + 1] | Report[Position + 2] << 8 });
        }
    }
    return Stream;
}

// A thread with an event loop whose start is told through a lock that
// ThreadSanitizer sees: Debian's Qt is not built with it, so the event
// dispatcher that the thread creates before run() looks unsynchronised
// with the first event posted to it otherwise.
class CWorkerThread : public QThread
{
public:
    void StartAndWait()
    {
        start();
        m_Started.get_future().wait();
    }

protected:
    void run() override
    {
        m_Started.set_value();
        exec();
    }

private:
    std::promise<void> m_Started;
};

} // namespace

class TestAppDataHandlerExchange : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void TransactTakesTheReply();
    void LateReplyDiscardedByNextExchange();
    void StalledWriteFailsWithoutReplyWait();
    void QueuedDelivery_data();
    void QueuedDelivery();
};

void TestAppDataHandlerExchange::initTestCase()
{
    RegisterAppMetaTypes();
}

void TestAppDataHandlerExchange::TransactTakesTheReply()
{
    CMeterFixture Fixture;
    Fixture.AttachSimulator();
    QVERIFY(Fixture.Connect());

    CAppSendReport Request;
    Request = MakeReport(65, 3, QByteArray::fromHex("a1b2c3"), CMD_ECHO, 0);
    CAppReplyReport Reply;
    QVERIFY(Fixture.m_Handler.Transact(Request, Reply, CAppDataHandler::ReplyTimeoutMs));

    QCOMPARE(Fixture.Written(), QList<QByteArray>({ ReportBytes(Request) }));
    QCOMPARE(ReportBytes(Reply).left(7), QByteArray::fromHex("001f0103a1b2c3"));
    QTRY_COMPARE_WITH_TIMEOUT(Fixture.m_Receiver.DataAvailable(), QList<bool>({ true }), DeliveryTimeoutMs);
}

// A reply that comes after its request gave up waits in the buffer, unasked,
// until the next exchange empties the buffer before it writes.
void TestAppDataHandlerExchange::LateReplyDiscardedByNextExchange()
{
    CMeterFixture Fixture;
    Fixture.AttachSimulator();
    QVERIFY(Fixture.Connect());
    Fixture.m_pMeter->SetReplyDelay(LateReplyDelayMs);
    QVERIFY(Fixture.m_pAttachment->StartClock(ClockTickMs));

    QVERIFY(!Fixture.m_Handler.ReadSystemInfo());
    QTRY_COMPARE_WITH_TIMEOUT(Fixture.m_Receiver.DataAvailable(), QList<bool>({ true }), DeliveryTimeoutMs);
    Fixture.m_pAttachment->StopClock();
    Fixture.m_pMeter->SetReplyDelay(0);

    // Taken as the answer for index 0, the stored identity reply would end
    // the list read with failure.
    CAppParameterList List;
    QVERIFY(Fixture.m_Handler.ReadParameterList(List));
    QCOMPARE(List.size(), int(Fixture.m_pMeter->GetSettingCount()));
}

void TestAppDataHandlerExchange::StalledWriteFailsWithoutReplyWait()
{
    CMeterFixture Fixture;
    Fixture.AttachSimulator();
    QVERIFY(Fixture.Connect());

    // An unasked reply, stored before the exchange.
    const QByteArray Stray = MakeInput(CMD_SYSINFO, STATUS_OK, 0);
    Fixture.m_pInterface->InjectInputReport(Stray.constData(), std::size_t(Stray.size()));
    QTRY_COMPARE_WITH_TIMEOUT(Fixture.m_Receiver.DataAvailable(), QList<bool>({ true }), DeliveryTimeoutMs);

    Fixture.m_pAttachment->SetStalled(true);
    CAppSendReport Request;
    Request = MakeReport(65, 0, QByteArray(), CMD_SYSINFO, 0);
    CAppReplyReport Reply;
    QElapsedTimer Timer;
    Timer.start();
    QVERIFY(!Fixture.m_Handler.Transact(Request, Reply, CAppDataHandler::ReplyTimeoutMs));
    const qint64 ElapsedMs = Timer.elapsed();

    QVERIFY2(ElapsedMs >= 150, qPrintable(QString::number(ElapsedMs)));
    QVERIFY2(ElapsedMs < 1000, qPrintable(QString::number(ElapsedMs)));
    QVERIFY(Fixture.m_pMeter->GetReceivedReports().empty());
    QVERIFY(!Fixture.m_Handler.Receive(Reply, 0));
}

void TestAppDataHandlerExchange::QueuedDelivery_data()
{
    QTest::addColumn<bool>("receiverOnWorker");

    QTest::newRow("receiver on the test's thread") << false;
    QTest::newRow("receiver on a worker thread") << true;
}

// Events and diagnostic reports cross from the read thread to the
// receiver's thread as copies, in the meter's order.
void TestAppDataHandlerExchange::QueuedDelivery()
{
    QFETCH(bool, receiverOnWorker);

    CWorkerThread Worker;
    CMeterFixture Fixture;
    Fixture.AttachSimulator();
    // Ends the reading before the receiver's thread, and that thread before
    // the receiver goes.
    struct CStop
    {
        CMeterFixture &Fixture;
        CWorkerThread &Worker;
        ~CStop()
        {
            Fixture.m_Manager.Clear();
            Worker.quit();
            Worker.wait();
        }
    } Stop { Fixture, Worker };
    if (receiverOnWorker) {
        Worker.StartAndWait();
        Fixture.m_Receiver.moveToThread(&Worker);
    }
    QThread *pReceiverThread = receiverOnWorker ? &Worker : QThread::currentThread();
    QVERIFY(Fixture.Connect());

    const std::uint32_t Span = CSimMeter::DIAGNOSTIC_PERIOD_MS;
    const CTwinStream Expected = TwinStream(Span);
    QVERIFY(!Expected.Events.isEmpty());
    QVERIFY(!Expected.DebugReports.isEmpty());
    // At the meter's own pace, so that the device's input buffers of the
    // read handle never overflow.
    for (std::uint32_t Time = 0; Time < Span; Time += CSimMeter::LEVEL_PERIOD_MS) {
        Fixture.m_pAttachment->Advance(CSimMeter::LEVEL_PERIOD_MS);
        QVERIFY(Fixture.m_pInterface->WaitForPendingReads(1, DeliveryTimeoutMs));
    }

    QTRY_COMPARE_WITH_TIMEOUT(Fixture.m_Receiver.Events().size(), Expected.Events.size(), DeliveryTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(Fixture.m_Receiver.DebugReports().size(), Expected.DebugReports.size(),
                              DeliveryTimeoutMs);
    QCOMPARE(EventPairs(Fixture.m_Receiver.Events()), Expected.Events);
    QCOMPARE(Fixture.m_Receiver.DebugReports(), Expected.DebugReports);
    for (const CHandlerReceiver::CCall &Call : Fixture.m_Receiver.Calls()) {
        QCOMPARE(Call.pHandler, &Fixture.m_Handler);
        QCOMPARE(Call.pThread, pReceiverThread);
    }
}

QTEST_GUILESS_MAIN(TestAppDataHandlerExchange)
#include "tst_CAppDataHandlerExchange.moc"
