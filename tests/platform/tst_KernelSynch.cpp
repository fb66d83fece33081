// Events, waits, handles and the per-thread error.
#include "platform/Kernel.h"

#include <QElapsedTimer>
#include <QTest>

#include <thread>

class tst_KernelSynch : public QObject {
    Q_OBJECT

private slots:
    void resetModes_data();
    void resetModes();
    void autoResetReleasesOneWaiter();
    void waitTimesOut();
    void closedHandlesNameNothing();
    void lastErrorIsPerThread();
};

void tst_KernelSynch::resetModes_data()
{
    QTest::addColumn<bool>("manualReset");
    QTest::addColumn<bool>("initialState");

    QTest::newRow("automatic, created signalled") << false << true;
    QTest::newRow("automatic, set later") << false << false;
    QTest::newRow("manual, created signalled") << true << true;
    QTest::newRow("manual, set later") << true << false;
}

// An automatic-reset event is consumed by the wait that it satisfies; a
// manual-reset one stays signalled until ResetEvent.
void tst_KernelSynch::resetModes()
{
    QFETCH(bool, manualReset);
    QFETCH(bool, initialState);

    const HANDLE hEvent = CreateEventA(nullptr, manualReset, initialState, nullptr);
    QVERIFY(hEvent);
    if (!initialState) {
        QCOMPARE(WaitForSingleObject(hEvent, 0), WAIT_TIMEOUT);
        QVERIFY(SetEvent(hEvent));
    }
    QCOMPARE(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
    QCOMPARE(WaitForSingleObject(hEvent, 0), manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    QVERIFY(ResetEvent(hEvent));
    QCOMPARE(WaitForSingleObject(hEvent, 0), WAIT_TIMEOUT);
    QVERIFY(CloseHandle(hEvent));
}

// One SetEvent on an automatic-reset event lets exactly one of two
// waiting threads through, whichever order the threads start in.
void tst_KernelSynch::autoResetReleasesOneWaiter()
{
    const HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    QVERIFY(hEvent);
    DWORD results[2] = {};
    std::thread first([&] { results[0] = WaitForSingleObject(hEvent, 500); });
    std::thread second([&] { results[1] = WaitForSingleObject(hEvent, 500); });
    QVERIFY(SetEvent(hEvent));
    first.join();
    second.join();

    QCOMPARE(int(results[0] == WAIT_OBJECT_0) + int(results[1] == WAIT_OBJECT_0), 1);
    QCOMPARE(int(results[0] == WAIT_TIMEOUT) + int(results[1] == WAIT_TIMEOUT), 1);
    QVERIFY(CloseHandle(hEvent));
}

void tst_KernelSynch::waitTimesOut()
{
    const HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    QVERIFY(hEvent);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(WaitForSingleObjectEx(hEvent, 150, TRUE), WAIT_TIMEOUT);
    const qint64 elapsedMs = timer.elapsed();
    QVERIFY2(elapsedMs >= 150 && elapsedMs < 2000, qPrintable(QString::number(elapsedMs)));
    QVERIFY(CloseHandle(hEvent));
}

// A closed handle's value never comes back for a new object, so a stale
// copy of it fails instead of reaching someone else's object.
void tst_KernelSynch::closedHandlesNameNothing()
{
    const HANDLE hOld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    QVERIFY(hOld);
    QVERIFY(CloseHandle(hOld));
    const HANDLE hNew = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    QVERIFY(hNew);
    QVERIFY(hNew != hOld);

    SetLastError(ERROR_SUCCESS);
    QCOMPARE(SetEvent(hOld), FALSE);
    QCOMPARE(GetLastError(), ERROR_INVALID_HANDLE);
    QCOMPARE(WaitForSingleObject(hOld, 0), WAIT_FAILED);
    QCOMPARE(CloseHandle(hOld), FALSE);
    QCOMPARE(GetLastError(), ERROR_INVALID_HANDLE);
    QCOMPARE(WaitForSingleObject(hNew, 0), WAIT_TIMEOUT);
    QVERIFY(CloseHandle(hNew));
}

void tst_KernelSynch::lastErrorIsPerThread()
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD otherThreadsError = 0;
    std::thread other([&] {
        CloseHandle(INVALID_HANDLE_VALUE);
        otherThreadsError = GetLastError();
    });
    other.join();
    QCOMPARE(otherThreadsError, ERROR_INVALID_HANDLE);
    QCOMPARE(GetLastError(), ERROR_ACCESS_DENIED);
}

QTEST_APPLESS_MAIN(tst_KernelSynch)
#include "tst_KernelSynch.moc"
