/*
 * Checks CSafeRingbuffer, a ring of fixed capacity guarded by a mutex. It offers Put, a Get that
 * waits up to a time-out on a condition that Put signals, Clear, a choice between dropping and
 * overwriting when full, and a high-water mark. CProbeRingbuffer reads the buffer's own fields
 * under the same mutex, so checks on indices and slots see a consistent state. RunOnThread runs a
 * producer or waker beside the waiting test thread and joins it when its handle is destroyed,
 * before the buffer it uses goes.
 */
#include "CAppReplyReport.h"
#include "CSafeRingbuffer.h"
#include "TestReports.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTest>

#include <atomic>
#include <memory>

namespace {

// One capacity is shared by the buffers and the index arithmetic of the tests.
constexpr quint16 Capacity = 100;

// Opens the buffer's state to the tests, each read under the buffer's mutex.
class CProbeRingbuffer : public CSafeRingbuffer<int, Capacity>
{
public:
    quint16 WriteIndex() { QMutexLocker Locker(&m_Mutex); return m_WriteIndex; }
    quint16 ReadIndex() { QMutexLocker Locker(&m_Mutex); return m_ReadIndex; }
    quint16 HighWater() { QMutexLocker Locker(&m_Mutex); return m_HighWater; }
    int Slot(int Index) { QMutexLocker Locker(&m_Mutex); return m_Buffer[Index]; }

    // Wakes a waiting Get although nothing was put, as a spurious wake-up does.
    void WakeWithoutPut() { QMutexLocker Locker(&m_Mutex); m_NotEmpty.wakeAll(); }
};

void PutRange(CProbeRingbuffer &Buffer, int First, int Count)
{
    for (int i = 0; i < Count; ++i)
        QVERIFY(Buffer.Put(First + i));
}

// Runs Work on a thread of its own until the returned object is destroyed.
std::unique_ptr<QThread, void (*)(QThread *)> RunOnThread(std::function<void()> Work)
{
    // The deleter waits for the thread before deleting it, so work that captures locals by
    // reference never outlives them.
    QThread *pThread = QThread::create(std::move(Work));
    pThread->start();
    return { pThread, [](QThread *p) { p->wait(); delete p; } };
}

} // namespace

class TestSafeRingbuffer : public QObject
{
    Q_OBJECT

private slots:
    void FullPolicies_data();
    void FullPolicies();
    void IndicesReset_data();
    void IndicesReset();
    void HighWater();
    void EntriesAreCopies();
    void GetOnEmptyTimesOut();
    void GetWokenByPut();
    void SpuriousWakeUpTakesNothing();
};

void TestSafeRingbuffer::FullPolicies_data()
{
    QTest::addColumn<bool>("dropWhenFull");
    QTest::addColumn<int>("firstKept");

    // When full, dropping keeps entries 1 to 100, while overwriting replaces entry 1 with entry
    // 101 and keeps 2 to 101.
    QTest::newRow("drop the new entry") << true << 1;
    QTest::newRow("overwrite the oldest") << false << 2;
}

void TestSafeRingbuffer::FullPolicies()
{
    QFETCH(bool, dropWhenFull);
    QFETCH(int, firstKept);

    CProbeRingbuffer Buffer;
    Buffer.SetDropWhenFull(dropWhenFull);
    PutRange(Buffer, 1, Capacity);
    // A full buffer reports false under both policies, and the high-water mark stops at the
    // capacity.
    QVERIFY(!Buffer.Put(Capacity + 1));
    QCOMPARE(Buffer.HighWater(), Capacity);

    for (int i = 0; i < Capacity; ++i) {
        int Entry = 0;
        QVERIFY(Buffer.Get(Entry, 0));
        QCOMPARE(Entry, firstKept + i);
    }
    int Entry = -1;
    // A Get on an empty buffer returns false and leaves the entry unchanged.
    QVERIFY(!Buffer.Get(Entry, 0));
    QCOMPARE(Entry, -1);
}

enum class Drain { Gets, Clear };
Q_DECLARE_METATYPE(Drain)

void TestSafeRingbuffer::IndicesReset_data()
{
    QTest::addColumn<int>("puts");
    QTest::addColumn<int>("getsBefore");
    QTest::addColumn<int>("putsAfter");
    QTest::addColumn<Drain>("drain");

    QTest::newRow("last get") << 3 << 0 << 0 << Drain::Gets;
    // 100 puts and 50 gets leave the read index at 50, and 30 more puts wrap the write index to
    // 30, so the reset happens mid-ring.
    QTest::newRow("last get after a wrap") << 100 << 50 << 30 << Drain::Gets;
    QTest::newRow("clear") << 3 << 0 << 0 << Drain::Clear;
    // 50 puts after 50 gets fill the ring again, so write and read indices are equal while the
    // buffer is full.
    QTest::newRow("clear when full after a wrap") << 100 << 50 << 50 << Drain::Clear;
    QTest::newRow("clear after a wrap") << 100 << 50 << 30 << Drain::Clear;
}

// Emptying the buffer, by its last Get or by Clear, restarts it at slot 0.
void TestSafeRingbuffer::IndicesReset()
{
    QFETCH(int, puts);
    QFETCH(int, getsBefore);
    QFETCH(int, putsAfter);
    QFETCH(Drain, drain);

    CProbeRingbuffer Buffer;
    PutRange(Buffer, 1, puts);
    int Entry = 0;
    for (int i = 0; i < getsBefore; ++i)
        QVERIFY(Buffer.Get(Entry, 0));
    PutRange(Buffer, 1000, putsAfter);
    // Makes sure the indices moved away from 0, so the reset checked below is real.
    QVERIFY(Buffer.WriteIndex() != 0 || Buffer.ReadIndex() != 0);

    if (drain == Drain::Clear) {
        Buffer.Clear();
    } else {
        for (int i = getsBefore; i < puts + putsAfter; ++i)
            QVERIFY(Buffer.Get(Entry, 0));
    }
    QCOMPARE(Buffer.WriteIndex(), quint16(0));
    QCOMPARE(Buffer.ReadIndex(), quint16(0));
    Entry = -1;
    QVERIFY(!Buffer.Get(Entry, 0));
    QCOMPARE(Entry, -1);

    QVERIFY(Buffer.Put(42));
    // The first put after emptying lands in slot 0.
    QCOMPARE(Buffer.Slot(0), 42);
    QVERIFY(Buffer.Get(Entry, 0));
    QCOMPARE(Entry, 42);
}

void TestSafeRingbuffer::HighWater()
{
    CProbeRingbuffer Buffer;
    int Entry = 0;
    PutRange(Buffer, 1, 3);
    for (int i = 0; i < 3; ++i)
        QVERIFY(Buffer.Get(Entry, 0));
    PutRange(Buffer, 1, 2);
    // Gets do not lower the mark: three were held once, so it stays 3 after the buffer emptied and
    // two were added.
    QCOMPARE(Buffer.HighWater(), quint16(3));

    PutRange(Buffer, 3, Capacity - 2);
    QVERIFY(!Buffer.Put(0));
    QCOMPARE(Buffer.HighWater(), Capacity);
    Buffer.Clear();
    // Clear empties the buffer but keeps the high-water mark.
    QCOMPARE(Buffer.HighWater(), Capacity);
}

void TestSafeRingbuffer::EntriesAreCopies()
{
    CSafeRingbuffer<CAppReplyReport, Capacity> Buffer;
    CAppReplyReport Reply = MakeReport(65, 2, QByteArray::fromHex("1234"));
    const QByteArray Sent = ReportBytes(Reply);
    QVERIFY(Buffer.Put(Reply));
    // Changing the original after Put must not change the stored entry, since the buffer keeps its
    // own copy.
    Reply.SetU8(0, 0xFF);

    CAppReplyReport Taken;
    QVERIFY(Buffer.Get(Taken, 0));
    QCOMPARE(ReportBytes(Taken), Sent);
}

void TestSafeRingbuffer::GetOnEmptyTimesOut()
{
    CProbeRingbuffer Buffer;
    int Entry = -1;
    QElapsedTimer Timer;

    Timer.start();
    QVERIFY(!Buffer.Get(Entry, 0));
    // A time-out of 0 returns at once.
    QVERIFY2(Timer.elapsed() < 500, "a time-out of 0 does not wait");

    Timer.start();
    QVERIFY(!Buffer.Get(Entry, 1000));
    const qint64 ElapsedMs = Timer.elapsed();
    // A 1000 ms time-out returns after about that long, with room for a slow scheduler.
    QVERIFY2(ElapsedMs >= 900 && ElapsedMs < 5000, qPrintable(QString::number(ElapsedMs)));
    QCOMPARE(Entry, -1);
}

void TestSafeRingbuffer::GetWokenByPut()
{
    CProbeRingbuffer Buffer;
    QElapsedTimer Timer;
    Timer.start();
    auto Producer = RunOnThread([&Buffer] {
        QThread::msleep(100);
        // The put comes 100 ms into a 10 s wait, so an early return proves that Put woke the
        // waiting Get.
        Buffer.Put(7);
    });

    int Entry = -1;
    QVERIFY(Buffer.Get(Entry, 10000));
    const qint64 ElapsedMs = Timer.elapsed();
    QCOMPARE(Entry, 7);
    QVERIFY2(ElapsedMs < 5000, qPrintable(QString::number(ElapsedMs)));
}

// Wake-ups without an entry neither take one nor stretch the time-out.
void TestSafeRingbuffer::SpuriousWakeUpTakesNothing()
{
    CProbeRingbuffer Buffer;
    std::atomic<bool> bStop { false };
    std::atomic<int> Wakes { 0 };
    // The wakes stop after 3 s, so that a Get that restarts its wait on each
    // of them still returns, too late.
    auto Waker = RunOnThread([&] {
        QElapsedTimer WakingTimer;
        WakingTimer.start();
        // Each pass wakes the waiting Get without an entry, about every 5 ms.
        while (!bStop && WakingTimer.elapsed() < 3000) {
            Buffer.WakeWithoutPut();
            ++Wakes;
            QThread::msleep(5);
        }
    });

    QElapsedTimer Timer;
    Timer.start();
    int Entry = -1;
    const bool bTaken = Buffer.Get(Entry, 1000);
    const qint64 ElapsedMs = Timer.elapsed();
    // Set before the join so that the waker ends at once instead of running its full 3 s.
    bStop = true;
    Waker.reset();

    QVERIFY(!bTaken);
    QCOMPARE(Entry, -1);
    // Checks that many wakes happened while Get was waiting, so the timing check below means
    // something.
    QVERIFY(Wakes > 10);
    QVERIFY2(ElapsedMs >= 900 && ElapsedMs < 2500, qPrintable(QString::number(ElapsedMs)));
}

QTEST_APPLESS_MAIN(TestSafeRingbuffer)
#include "tst_CSafeRingbuffer.moc"
