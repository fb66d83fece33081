// The paced stream's timing: which report falls due when, how a sender
// that was held up catches up, and the levels it sends.

#include "CSimStream.h"

#include <QTest>

#include <vector>

using Clock = CSimStream::Clock;
using Us = std::chrono::microseconds;

namespace {

// The indices taken at each of the times given, microseconds after the
// start, for a stream of count at rate.
std::vector<std::vector<int>> Taken(std::uint32_t count, std::uint32_t rate, const std::vector<int>& timesUs,
                                    CSimStream* pStream = nullptr)
{
    CSimStream local(count, rate);
    CSimStream& stream = pStream ? *pStream : local;
    const Clock::time_point start{};
    stream.Start(start);
    std::vector<std::vector<int>> taken;
    for (const int us : timesUs) {
        std::vector<int> now;
        std::uint32_t index = 0;
        while (stream.TakeDue(start + Us(us), index))
            now.push_back(int(index));
        taken.push_back(now);
    }
    return taken;
}

} // namespace

using Steps = std::vector<std::vector<int>>;
Q_DECLARE_METATYPE(Steps)

class TestSimStream : public QObject
{
    Q_OBJECT

private slots:
    void timing_data();
    void timing();
    void endsWithTheLast();
    void levelsRamp();
};

void TestSimStream::timing_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<std::vector<int>>("timesUs");
    QTest::addColumn<Steps>("taken");

    // 1000 a second: report i due at i ms.
    QTest::newRow("on time") << 1000 << std::vector<int>{0, 500, 1000, 1999, 2000}
                             << Steps{{0}, {}, {1}, {}, {2}};
    QTest::newRow("late by less than 1 ms: on schedule") << 1000 << std::vector<int>{0, 1800, 2000, 3000}
                                                         << Steps{{0}, {1}, {2}, {3}};
    // 10,000 a second: what fell due in the last 1 ms goes at once.
    QTest::newRow("caught up at once") << 10000 << std::vector<int>{0, 950, 1000}
                                       << Steps{{0}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {10}};
    // Held up until 10 ms: reports 2 and 3 go at once (the last 1 ms's
    // worth), the rest slips by 7 ms: report 4 is due at 11 ms.
    QTest::newRow("held up: the rest slips") << 1000 << std::vector<int>{1000, 10000, 10999, 11000, 12000}
                                             << Steps{{0, 1}, {2, 3}, {}, {4}, {5}};
}

void TestSimStream::timing()
{
    QFETCH(int, rate);
    QFETCH(std::vector<int>, timesUs);
    QFETCH(Steps, taken);
    QCOMPARE(Taken(100, std::uint32_t(rate), timesUs), taken);
}

void TestSimStream::endsWithTheLast()
{
    CSimStream stream(3, 1000);
    QVERIFY(!stream.IsRunning());
    QCOMPARE(stream.NextDue(), Clock::time_point::max());
    QCOMPARE(Taken(3, 1000, {2000, 3000, 4000}, &stream), (Steps{{0, 1}, {2}, {}}));
    QVERIFY(!stream.IsRunning());
    QCOMPARE(stream.NextDue(), Clock::time_point::max());
    // Started again, it sends all of it again.
    QCOMPARE(Taken(3, 1000, {0, 2000}, &stream), (Steps{{0}, {1, 2}}));
}

void TestSimStream::levelsRamp()
{
    QCOMPARE(CSimStream::LevelFor(0), 500);
    QCOMPARE(CSimStream::LevelFor(699), 1199);
    QCOMPARE(CSimStream::LevelFor(700), 500);
}

QTEST_APPLESS_MAIN(TestSimStream)
#include "tst_simstream.moc"
