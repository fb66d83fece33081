/*
 * Checks that the reply report and event types are registered as metatypes. Both must be found by
 * name, and registering twice must keep their ids. Default-constructed values must be all zeros, a
 * QVariant copy must hold its own buffer, and both types must cross threads through a queued
 * signal. CEmitter sends both values from whatever thread calls Emit. CReceiver records each
 * arrival together with the thread it ran on.
 */
#include "AppMetaTypes.h"
#include "CAppReplyReport.h"
#include "TestReports.h"
#include "ev_event_t.h"

#include <QThread>
#include <QVariant>
#include <QTest>

#include <memory>

// Emits by value from whatever thread calls Emit.
class CEmitter : public QObject
{
    Q_OBJECT

public:
    void Emit(const CAppReplyReport &Report, const ev_event_t &Event)
    {
        // Qt copies arguments through their metatypes for a queued connection, so registration
        // must come first.
        emit sig_Report(Report);
        emit sig_Event(Event);
    }

signals:
    void sig_Report(CAppReplyReport Report);
    void sig_Event(ev_event_t Event);
};

class CReceiver : public QObject
{
    Q_OBJECT

public:
    QList<QByteArray> m_Reports;
    QList<ev_event_t> m_Events;
    QList<QThread *> m_Threads;

public slots:
    void slot_Report(CAppReplyReport Report)
    {
        m_Reports.append(ReportBytes(Report));
        // Each slot appends its thread, so both deliveries can be located.
        m_Threads.append(QThread::currentThread());
    }
    void slot_Event(ev_event_t Event)
    {
        m_Events.append(Event);
        m_Threads.append(QThread::currentThread());
    }
};

class TestAppMetaTypes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void RegisteredByName();
    void DefaultValues();
    void VariantRoundTrip();
    void QueuedAcrossThreads();
};

void TestAppMetaTypes::initTestCase()
{
    // Runs once before every test function; the name lookups and the queued connection depend on
    // it.
    RegisterAppMetaTypes();
}

void TestAppMetaTypes::RegisteredByName()
{
    const int ReportId = QMetaType::fromName("CAppReplyReport").id();
    const int EventId = QMetaType::fromName("ev_event_t").id();
    QCOMPARE(ReportId, qMetaTypeId<CAppReplyReport>());
    QCOMPARE(EventId, qMetaTypeId<ev_event_t>());

    // A second registration must be harmless and leave the ids unchanged.
    RegisterAppMetaTypes();
    QCOMPARE(QMetaType::fromName("CAppReplyReport").id(), ReportId);
    QCOMPARE(QMetaType::fromName("ev_event_t").id(), EventId);
}

void TestAppMetaTypes::DefaultValues()
{
    const QMetaType ReportType = QMetaType::fromName("CAppReplyReport");
    void *pReport = ReportType.create();
    QCOMPARE(ReportBytes(*static_cast<CAppReplyReport *>(pReport)), QByteArray(1, '\0'));
    ReportType.destroy(pReport);

    const QMetaType EventType = QMetaType::fromName("ev_event_t");
    // A size of 3 means no padding between the one-byte type and the 16-bit data.
    QCOMPARE(EventType.sizeOf(), 3);
    void *pEvent = EventType.create();
    QCOMPARE(QByteArray(static_cast<const char *>(pEvent), 3), QByteArray(3, '\0'));
    EventType.destroy(pEvent);
}

void TestAppMetaTypes::VariantRoundTrip()
{
    const CAppReplyReport Report = MakeReport(65, 3, QByteArray::fromHex("010203"), CMD_ASYNC_DEBUG);
    const QVariant ReportVariant = QVariant::fromValue(Report);
    const CAppReplyReport ReportBack = ReportVariant.value<CAppReplyReport>();
    QCOMPARE(ReportBytes(ReportBack), ReportBytes(Report));
    // Different data pointers show the value taken out of the variant owns its own buffer.
    QVERIFY(ReportBack.GetData() != Report.GetData());

    ev_event_t Event;
    Event.type = 0x34;
    Event.data = 0x012C;
    const ev_event_t EventBack = QVariant::fromValue(Event).value<ev_event_t>();
    QCOMPARE(quint8(EventBack.type), quint8(0x34));
    QCOMPARE(quint16(EventBack.data), quint16(0x012C));
}

// The values reach a receiver on another thread intact, although the
// sender's copies are gone by then.
void TestAppMetaTypes::QueuedAcrossThreads()
{
    CEmitter Emitter;
    CReceiver Receiver;
    // The string-based connect resolves the argument types by name at run time.
    QVERIFY(connect(&Emitter, SIGNAL(sig_Report(CAppReplyReport)), &Receiver, SLOT(slot_Report(CAppReplyReport))));
    QVERIFY(connect(&Emitter, SIGNAL(sig_Event(ev_event_t)), &Receiver, SLOT(slot_Event(ev_event_t))));

    const CAppReplyReport Report = MakeReport(65, 6, QByteArray::fromHex("0A0B0C0D0E0F"), CMD_ASYNC_DEBUG);
    const QByteArray Sent = ReportBytes(Report);
    // The report is captured by value, and Event is local to the thread function. Both are gone
    // before the queued slots run, so the receiver sees Qt's copies.
    std::unique_ptr<QThread> pThread(QThread::create([&Emitter, Report] {
        ev_event_t Event;
        Event.type = 0x02;
        Event.data = 0xFF88;
        Emitter.Emit(Report, Event);
    }));
    pThread->start();
    QVERIFY(pThread->wait(5000));

    // QTRY_COMPARE spins the test thread's event loop until both queued calls have run.
    QTRY_COMPARE(Receiver.m_Threads.size(), 2);
    // Both slots ran on the test thread, where Emitter and Receiver live, not on the emitting
    // thread. This shows the connections were queued.
    QCOMPARE(Receiver.m_Threads, (QList<QThread *> { QThread::currentThread(), QThread::currentThread() }));
    QCOMPARE(Receiver.m_Reports, QList<QByteArray> { Sent });
    QCOMPARE(quint8(Receiver.m_Events[0].type), quint8(0x02));
    QCOMPARE(quint16(Receiver.m_Events[0].data), quint16(0xFF88));
}

QTEST_GUILESS_MAIN(TestAppMetaTypes)
#include "tst_AppMetaTypes.moc"
