// The data handler's input dispatch and attachment, driven directly with
// hand-made reports: no pipe is needed for these.

#include "AppMetaTypes.h"
#include "CAppDataHandler.h"
#include "HandlerReceiver.h"
#include "TestReports.h"

#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>

namespace {

using EventList = QList<QPair<int, int>>;

// Neither the event nor the debug command, so the handler stores such a report as a reply.
constexpr quint8 SomeReplyCommand = 0x05;

EventList EventPairs(const QList<ev_event_t> &Events)
{
    EventList Pairs;
    for (const ev_event_t &Event : Events) {
        // Copies: the packed fields cannot be bound to references.
        const int Type = Event.type;
        const int Data = Event.data;
        Pairs.append({ Type, Data });
    }
    return Pairs;
}

QList<ev_event_t> SpiedEvents(const QSignalSpy &Spy)
{
    QList<ev_event_t> Events;
    // sig_AsyncEvent carries (handler, event), so the event is argument 1.
    for (const QList<QVariant> &Arguments : Spy)
        Events.append(qvariant_cast<ev_event_t>(Arguments.at(1)));
    return Events;
}

// Payload bytes 0x10, 0x11, ... up to Length bytes.
QByteArray CountingPayload(int Length)
{
    QByteArray Payload;
    for (int i = 0; i < Length; ++i)
        Payload.append(char(0x10 + i));
    return Payload;
}

// The events that the first Count * 3 payload bytes of CountingPayload hold.
EventList CountingEvents(int Count)
{
    EventList Events;
    for (int k = 0; k < Count; ++k) {
        // Each event takes three payload bytes: a type byte, then 16-bit data low byte first. For
        // k = 1, bytes 0x13, 0x14, 0x15 give type 0x13 and data 0x1514.
        const int First = 0x10 + 3 * k;
        Events.append({ First, (First + 1) | (First + 2) << 8 });
    }
    return Events;
}

// Takes every stored reply at once, oldest first.
QList<QByteArray> DrainReplies(CAppDataHandler &Handler)
{
    QList<QByteArray> Replies;
    for (;;) {
        CAppReplyReport Reply;
        // The loop ends at the first Receive that yields no reply.
        if (!Handler.Receive(Reply, 0))
            return Replies;
        Replies.append(ReportBytes(Reply));
    }
}

} // namespace

class TestAppDataHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void MetaObject();
    void EventReport_data();
    void EventReport();
    void DiagnosticReportWhole_data();
    void DiagnosticReportWhole();
    void ShortReportDropped_data();
    void ShortReportDropped();
    void ReplyStoredWhateverItSays();
    void ReplyBufferFull_data();
    void ReplyBufferFull();
    void InitTwiceConnectsOnce();
    void InitMovesToLastReceiver();
};

void TestAppDataHandler::initTestCase()
{
    RegisterAppMetaTypes();
}

void TestAppDataHandler::MetaObject()
{
    CAppDataHandler Handler;
    const QMetaObject *pMeta = Handler.metaObject();
    QCOMPARE(pMeta->className(), "CAppDataHandler");
    // The handler adds exactly three methods of its own. The loop below pins that all three are
    // signals, with these signatures, this order and these parameter names.
    QCOMPARE(pMeta->methodCount() - pMeta->methodOffset(), 3);

    const QList<QByteArray> Signatures = {
        "sig_DataAvailable(CAppDataHandler*,bool)",
        "sig_AsyncEvent(CAppDataHandler*,ev_event_t)",
        "sig_AsyncDebug(CAppDataHandler*,CAppReplyReport)",
    };
    const QList<QByteArray> SecondNames = { "Succes", "Event", "Report" };
    for (int i = 0; i < Signatures.size(); ++i) {
        const QMetaMethod Method = pMeta->method(pMeta->methodOffset() + i);
        QCOMPARE(Method.methodType(), QMetaMethod::Signal);
        QCOMPARE(Method.methodSignature(), Signatures.at(i));
        QCOMPARE(Method.parameterNames(), QList<QByteArray>({ "pAppDataHandler", SecondNames.at(i) }));
    }

    // Casting by the interface name must return the address of the CUsbHidPipeDataHandler base.
    void *pInterface = Handler.qt_metacast("CUsbHidPipeDataHandler");
    QCOMPARE(pInterface, static_cast<void *>(static_cast<CUsbHidPipeDataHandler *>(&Handler)));
}

void TestAppDataHandler::EventReport_data()
{
    QTest::addColumn<int>("reportLength");
    QTest::addColumn<int>("appLength");
    QTest::addColumn<EventList>("events");

    // Events are whole three-byte groups. A length of 9 gives three, 8 gives two with two bytes
    // ignored, and anything below 3 gives none.
    QTest::newRow("length 9: three events") << 65 << 9 << CountingEvents(3);
    QTest::newRow("length 8: two, remainder ignored") << 65 << 8 << CountingEvents(2);
    QTest::newRow("length 0") << 65 << 0 << EventList();
    QTest::newRow("length 1") << 65 << 1 << EventList();
    QTest::newRow("length 2") << 65 << 2 << EventList();
    // The claimed length is cut to the payload the report holds. 20 bytes leave 16 after the
    // 4-byte header, so 5 events; 65 bytes leave 61, so 20 events.
    QTest::newRow("claims 30 of 16 payload bytes") << 20 << 30 << CountingEvents(5);
    QTest::newRow("claims 255 of 61 payload bytes") << 65 << 255 << CountingEvents(20);
    // A header-only report has no payload, so a claimed 3 yields no event.
    QTest::newRow("header only, claims 3") << 4 << 3 << EventList();
}

void TestAppDataHandler::EventReport()
{
    QFETCH(int, reportLength);
    QFETCH(int, appLength);
    QFETCH(EventList, events);

    CAppDataHandler Handler;
    QSignalSpy EventSpy(&Handler, &CAppDataHandler::sig_AsyncEvent);
    QSignalSpy DataSpy(&Handler, &CAppDataHandler::sig_DataAvailable);
    // CountingPayload(reportLength) supplies more bytes than fit after the header, and MakeReport
    // cuts them at the report's end.
    CAppReplyReport Report = MakeReport(quint16(reportLength), quint8(appLength),
                                        CountingPayload(reportLength), CMD_ASYNC_EVENT);

    // An event report is consumed entirely: it raises no DataAvailable and leaves no stored reply.
    QVERIFY(Handler.HandleData(&Report));
    QCOMPARE(EventPairs(SpiedEvents(EventSpy)), events);
    for (const QList<QVariant> &Arguments : EventSpy)
        QCOMPARE(qvariant_cast<CAppDataHandler *>(Arguments.at(0)), &Handler);
    QCOMPARE(DataSpy.count(), 0);
    QVERIFY(DrainReplies(Handler).isEmpty());
}

void TestAppDataHandler::DiagnosticReportWhole_data()
{
    QTest::addColumn<int>("reportLength");
    QTest::addColumn<int>("appLength");

    // The diagnostic report is passed on whole whatever its length byte or status byte (0x7E
    // here). It must arrive byte for byte.
    QTest::newRow("65 bytes, length byte 0") << 65 << 0;
    QTest::newRow("65 bytes, length byte 200") << 65 << 200;
    QTest::newRow("9 bytes") << 9 << 5;
    QTest::newRow("header only") << 4 << 0;
}

void TestAppDataHandler::DiagnosticReportWhole()
{
    QFETCH(int, reportLength);
    QFETCH(int, appLength);

    CAppDataHandler Handler;
    QSignalSpy DebugSpy(&Handler, &CAppDataHandler::sig_AsyncDebug);
    QSignalSpy EventSpy(&Handler, &CAppDataHandler::sig_AsyncEvent);
    QSignalSpy DataSpy(&Handler, &CAppDataHandler::sig_DataAvailable);
    CAppReplyReport Report = MakeReport(quint16(reportLength), quint8(appLength),
                                        CountingPayload(reportLength), CMD_ASYNC_DEBUG, 0x7E);
    const QByteArray Sent = ReportBytes(Report);

    QVERIFY(Handler.HandleData(&Report));
    QCOMPARE(DebugSpy.count(), 1);
    QCOMPARE(qvariant_cast<CAppDataHandler *>(DebugSpy.at(0).at(0)), &Handler);
    QCOMPARE(ReportBytes(qvariant_cast<CAppReplyReport>(DebugSpy.at(0).at(1))), Sent);
    QCOMPARE(EventSpy.count(), 0);
    QCOMPARE(DataSpy.count(), 0);
    QVERIFY(DrainReplies(Handler).isEmpty());
}

void TestAppDataHandler::ShortReportDropped_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("report id only") << QByteArray(1, '\0');
    QTest::newRow("2 bytes, event command") << QByteArray::fromHex("00e0");
    QTest::newRow("3 bytes, diagnostic command") << QByteArray::fromHex("00ef01");
    QTest::newRow("3 bytes, reply") << QByteArray::fromHex("000501");
}

// A report without the whole 4-byte header has no command to go by: it is
// neither shown as an event nor taken by a waiting request as its reply.
void TestAppDataHandler::ShortReportDropped()
{
    QFETCH(QByteArray, bytes);

    CAppDataHandler Handler;
    QSignalSpy DebugSpy(&Handler, &CAppDataHandler::sig_AsyncDebug);
    QSignalSpy EventSpy(&Handler, &CAppDataHandler::sig_AsyncEvent);
    QSignalSpy DataSpy(&Handler, &CAppDataHandler::sig_DataAvailable);
    // A plain report of 1 to 3 bytes, too short to hold the header.
    CUsbHidReport Report;
    Report.SetLength(quint16(bytes.size()));
    std::copy(bytes.cbegin(), bytes.cend(), Report.GetData());

    QVERIFY(!Handler.HandleData(&Report));
    // A null report is rejected the same way.
    QVERIFY(!Handler.HandleData(nullptr));
    QCOMPARE(DebugSpy.count() + EventSpy.count() + DataSpy.count(), 0);
    QVERIFY(DrainReplies(Handler).isEmpty());
}

void TestAppDataHandler::ReplyStoredWhateverItSays()
{
    CAppDataHandler Handler;
    QSignalSpy DataSpy(&Handler, &CAppDataHandler::sig_DataAvailable);
    // Replies are stored whatever their command, status or claimed length. This includes command
    // 0x00, a length byte beyond the report and a header-only report.
    const QList<CAppReplyReport> Replies = {
        MakeReport(65, 2, QByteArray::fromHex("3412"), SomeReplyCommand, 0),
        MakeReport(65, 250, QByteArray(), 0x7F, 0xFF),
        MakeReport(4, 9, QByteArray(), 0x00, STATUS_OK),
    };
    QList<QByteArray> Sent;
    // Iterates by value because HandleData takes a non-const pointer and Replies is const.
    for (CAppReplyReport Reply : Replies) {
        Sent.append(ReportBytes(Reply));
        QVERIFY(Handler.HandleData(&Reply));
    }

    QCOMPARE(DataSpy.count(), Replies.size());
    for (const QList<QVariant> &Arguments : DataSpy) {
        QCOMPARE(qvariant_cast<CAppDataHandler *>(Arguments.at(0)), &Handler);
        QCOMPARE(Arguments.at(1).toBool(), true);
    }
    // Stored replies come out in arrival order, byte for byte.
    QCOMPARE(DrainReplies(Handler), Sent);
}

void TestAppDataHandler::ReplyBufferFull_data()
{
    QTest::addColumn<bool>("dropWhenFull");
    QTest::addColumn<int>("firstKept");

    QTest::newRow("drop the new reply") << true << 0;
    QTest::newRow("overwrite the oldest") << false << 1;
}

void TestAppDataHandler::ReplyBufferFull()
{
    QFETCH(bool, dropWhenFull);
    QFETCH(int, firstKept);

    CAppDataHandler Handler;
    CHandlerReceiver Receiver;
    Receiver.Attach(Handler, dropWhenFull);
    QList<QByteArray> Sent;
    // Capacity + 1 replies are sent, each with i as its payload byte. The last one finds the
    // buffer full: HandleData returns false and sig_DataAvailable carries false.
    const int Capacity = CAppDataHandler::ReplyBufferCapacity;
    for (int i = 0; i <= Capacity; ++i) {
        CAppReplyReport Reply = MakeReport(65, 1, QByteArray(1, char(i)), SomeReplyCommand);
        Sent.append(ReportBytes(Reply));
        QCOMPARE(Handler.HandleData(&Reply), i < Capacity);
    }

    QList<bool> Expected(Capacity, true);
    Expected.append(false);
    QCOMPARE(Receiver.DataAvailable(), Expected);
    // When dropping, Sent[0] to Sent[Capacity - 1] remain. When overwriting, the oldest is
    // replaced, leaving Sent[1] to Sent[Capacity].
    QCOMPARE(DrainReplies(Handler), Sent.mid(firstKept, Capacity));
}

void TestAppDataHandler::InitTwiceConnectsOnce()
{
    CAppDataHandler Handler;
    CHandlerReceiver Receiver;
    Receiver.Attach(Handler);
    // Attaching the same receiver twice must not duplicate connections, so each signal arrives
    // once.
    Receiver.Attach(Handler);

    // Payload 01 2a 00 is one event: type 0x01, data 0x002A.
    CAppReplyReport Event = MakeReport(65, 3, QByteArray::fromHex("012a00"), CMD_ASYNC_EVENT);
    CAppReplyReport Debug = MakeReport(65, 0, QByteArray(), CMD_ASYNC_DEBUG);
    CAppReplyReport Reply = MakeReport(65, 0, QByteArray(), SomeReplyCommand);
    Handler.HandleData(&Event);
    Handler.HandleData(&Debug);
    Handler.HandleData(&Reply);

    QCOMPARE(EventPairs(Receiver.Events()), EventList({ { 0x01, 0x002A } }));
    QCOMPARE(Receiver.DebugReports().size(), 1);
    QCOMPARE(Receiver.DataAvailable(), QList<bool>({ true }));
}

void TestAppDataHandler::InitMovesToLastReceiver()
{
    CAppDataHandler Handler;
    CHandlerReceiver First;
    CHandlerReceiver Second;
    First.Attach(Handler);
    // Attaching a second receiver disconnects the first, which therefore sees no call at all.
    Second.Attach(Handler);

    // Two events: 34 01 00 gives (0x34, 0x0001), and 35 02 ff gives (0x35, 0xFF02).
    CAppReplyReport Event = MakeReport(65, 6, QByteArray::fromHex("3401003502ff"), CMD_ASYNC_EVENT);
    QVERIFY(Handler.HandleData(&Event));

    QVERIFY(First.Calls().isEmpty());
    QCOMPARE(EventPairs(Second.Events()), EventList({ { 0x34, 0x0001 }, { 0x35, 0xFF02 } }));
    // Every recorded call must carry this handler as its first argument.
    for (const CHandlerReceiver::CCall &Call : Second.Calls())
        QCOMPARE(Call.pHandler, &Handler);
}

QTEST_GUILESS_MAIN(TestAppDataHandler)
#include "tst_CAppDataHandler.moc"
