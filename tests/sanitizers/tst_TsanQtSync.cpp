// What the thread build's stand-ins for Qt's hand-offs order must pass
// without a report: a report ends this test (halt_on_error) and fails the
// run. Without them ThreadSanitizer cannot see these orderings.

#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {

// A thread that runs its event loop itself, as Qt D-Bus's connection
// thread does, and writes Value in it.
class CLoopThread : public QThread
{
public:
    int Value = 0;

protected:
    void run() override
    {
        QTimer::singleShot(0, [this] {
            Value = 42;
            quit();
        });
        exec();
    }
};

} // namespace

class tst_TsanQtSync : public QObject
{
    Q_OBJECT

private slots:
    void loopWorkSeenAfterWait();
    void endedThreadDestroyedAfterWait();
};

// Memory of ours written in a thread's event loop is the waiter's to read
// once QThread::wait says the thread has ended, also when the thread ended
// before the wait began (then Qt's wait takes only its futex lock).
void tst_TsanQtSync::loopWorkSeenAfterWait()
{
    CLoopThread Thread;
    Thread.start();
    QTRY_VERIFY_WITH_TIMEOUT(Thread.isFinished(), 10000);
    QVERIFY(Thread.wait(QDeadlineTimer(10000)));
    QCOMPARE(Thread.Value, 42);
}

// A QThread of Qt's own (a function's) that ended before the wait is
// destroyed after it, with the wait condition that its end woke: Qt's
// destructor runs, not one of ours.
void tst_TsanQtSync::endedThreadDestroyedAfterWait()
{
    int Value = 0;
    std::unique_ptr<QThread> pThread(QThread::create([&Value] { Value = 42; }));
    pThread->start();
    QTRY_VERIFY_WITH_TIMEOUT(pThread->isFinished(), 10000);
    QVERIFY(pThread->wait(QDeadlineTimer(10000)));
    QCOMPARE(Value, 42);
    pThread.reset();
}

QTEST_GUILESS_MAIN(tst_TsanQtSync)
#include "tst_TsanQtSync.moc"
