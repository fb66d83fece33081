// The real window end to end: MainWindow with its timers running for real,
// against km90-sim through the hidraw provider, as the program runs it.
// What only the window knows (the status bar, the readout, the VU bar) is
// read from its widgets; what reaches the meter from km90-sim's log. The
// functions run in order on one window and one simulated meter.

#include "MainWindow.h"
#include "SimProcess.h"

#include "platform/linux/HidrawProvider.h"

#include <QAbstractSlider>
#include <QElapsedTimer>
#include <QLCDNumber>
#include <QLabel>
#include <QProgressBar>
#include <QSet>
#include <QStatusBar>
#include <QtTest>

#include <memory>

namespace {

// Two connect ticks, then the identity and the settings read.
constexpr int ConnectWithinTwoTicksMs = 2 * MainWindow::ConnectTimerIntervalMs + 2000;
// A lost meter: a watchdog tick may still find the alive event from before
// the unplug, the next one asks for the reconnect, the connect tick after
// it runs the attempt.
constexpr int LostMeterMs = 2 * MainWindow::WatchdogTimerIntervalMs + MainWindow::ConnectTimerIntervalMs + 4000;
constexpr int SimLineTimeoutMs = 5000;
// Timers may fire a little early; the first attempt comes with the first
// connect tick, not before.
constexpr int EarliestConnectMs = MainWindow::ConnectTimerIntervalMs * 9 / 10;

constexpr int ReadoutSamples = 15;
constexpr int ReadoutSampleGapMs = 150;
// The window shows one of the last few values the meter sent (ten a
// second): it may lag the log by a moment, never by two seconds.
constexpr int RecentEvents = 20;
constexpr int MinDistinctReadouts = 3;

constexpr int TenthsPerDb = 10;
constexpr quint16 RedBit = 0x8000;
constexpr quint16 LevelMask = 0x7FFF;
constexpr int MinShownLevelTenths = 500;
constexpr int VuFloorDb = 50;
constexpr int VuDbPerPosition = 2;
constexpr int VuMaxPosition = 37;

const QString Connected = QStringLiteral("Connected to KM-90. [sw-version 2.3]");
const QString ConnectFailed = QStringLiteral("Could not connect to KM-90.");
const QString Red = QStringLiteral("color: red;");

struct Readout
{
    int value = 0;
    bool bRed = false;
    bool operator==(const Readout &Other) const { return value == Other.value && bRed == Other.bRed; }
};

// What the readout shows for a level event: no digits ("--", value 0)
// below 50 dB.
Readout ReadoutFor(quint16 Data)
{
    const int Level = Data & LevelMask;
    return {Level < MinShownLevelTenths ? 0 : Level / TenthsPerDb, (Data & RedBit) != 0};
}

int VuPositionFor(quint16 Data)
{
    const int Db = qint16(Data) / TenthsPerDb;
    return Db > VuFloorDb ? qMin((Db - VuFloorDb) / VuDbPerPosition + 1, VuMaxPosition) : 1;
}

// The data of the last Count events of EventName in the log.
QList<quint16> LastEvents(const QStringList &Lines, const QString &EventName, int Count)
{
    QList<quint16> Data;
    for (int i = Lines.size() - 1; i >= 0 && Data.size() < Count; --i) {
        const QList<quint16> InLine = SimProcess::EventData(Lines.at(i), EventName);
        for (int j = InLine.size() - 1; j >= 0 && Data.size() < Count; --j)
            Data.prepend(InLine.at(j));
    }
    return Data;
}

} // namespace

class tst_e2ewindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void connectsWithinTwoTicks();
    void readoutFollowsMeter();
    void settingReachesMeter_data();
    void settingReachesMeter();
    void unplugAndReplug();

private:
    template <typename Widget>
    Widget *Find(const char *pName)
    {
        return m_pWindow->findChild<Widget *>(QLatin1String(pName));
    }
    QString Status() { return Find<QStatusBar>("statusbar")->currentMessage(); }
    QString StatusStyle() { return Find<QStatusBar>("statusbar")->styleSheet(); }
    // Samples the readout and the VU bar against the meter's recent events;
    // the readouts seen are added to pSeen.
    void CheckFrontPanel(QSet<int> *pSeen);

    SimProcess m_Sim;
    std::unique_ptr<MainWindow> m_pWindow;
    QElapsedTimer m_SinceStart;
};

void tst_e2ewindow::initTestCase()
{
    QVERIFY(m_Sim.Start());
    qputenv("KM90_SYSFS_ROOT", m_Sim.SysRoot().toLocal8Bit());
    qputenv("KM90_DEV_ROOT", m_Sim.DevRoot().toLocal8Bit());
    QVERIFY(km90::platform::StartHidrawProvider());
    qunsetenv("KM90_SYSFS_ROOT");
    qunsetenv("KM90_DEV_ROOT");

    m_pWindow = std::make_unique<MainWindow>();
    m_SinceStart.start();
    m_pWindow->show();
}

void tst_e2ewindow::cleanupTestCase()
{
    if (m_pWindow)
        m_pWindow->close();
    m_pWindow.reset();
    km90::platform::StopHidrawProvider();
}

void tst_e2ewindow::connectsWithinTwoTicks()
{
    QTRY_COMPARE_WITH_TIMEOUT(Status(), Connected, ConnectWithinTwoTicksMs);
    QCOMPARE(StatusStyle(), QString());
    QVERIFY2(m_SinceStart.elapsed() >= EarliestConnectMs, qPrintable(QString::number(m_SinceStart.elapsed())));
    // The meter saw the identity asked for and its whole list read.
    QVERIFY(m_Sim.WaitForConnection(SimLineTimeoutMs) >= 0);
}

void tst_e2ewindow::CheckFrontPanel(QSet<int> *pSeen)
{
    auto *pReadout = Find<QLCDNumber>("lcdNumberDigits");
    auto *pVu = Find<QProgressBar>("progressBarVu");
    QVERIFY(pReadout && pVu);
    const Readout Shown{pReadout->intValue(), pReadout->styleSheet().contains(QLatin1String("red"))};
    const int VuShown = pVu->value();
    m_Sim.Collect();

    QList<Readout> Expected;
    for (quint16 Data : LastEvents(m_Sim.Lines(), QStringLiteral("spl-value"), RecentEvents))
        Expected << ReadoutFor(Data);
    QList<int> ExpectedVu;
    for (quint16 Data : LastEvents(m_Sim.Lines(), QStringLiteral("spl-vubar"), RecentEvents))
        ExpectedVu << VuPositionFor(Data);
    QVERIFY2(Expected.contains(Shown),
             qPrintable(QStringLiteral("readout %1%2 is none of the meter's last %3 levels")
                            .arg(Shown.value)
                            .arg(Shown.bRed ? " (red)" : "")
                            .arg(RecentEvents)));
    QVERIFY2(ExpectedVu.contains(VuShown),
             qPrintable(QStringLiteral("VU position %1 follows none of the meter's last %2 VU levels")
                            .arg(VuShown)
                            .arg(RecentEvents)));
    if (pSeen)
        pSeen->insert(Shown.value);
}

// Every sample of the readout (digits and colour) and of the VU bar is one
// of the values the meter sent last, and the readout moves with the level.
void tst_e2ewindow::readoutFollowsMeter()
{
    QSet<int> Seen;
    for (int i = 0; i < ReadoutSamples; ++i) {
        QTest::qWait(ReadoutSampleGapMs);
        CheckFrontPanel(&Seen);
        if (QTest::currentTestFailed())
            return;
    }
    QVERIFY2(Seen.size() >= MinDistinctReadouts, qPrintable(QString::number(Seen.size())));
}

void tst_e2ewindow::settingReachesMeter_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("filterLabel");

    // The meter starts with the A filter, a correction of 0 dB and the
    // ambient light correction off.
    QTest::newRow("Ansi C weighted") << "radioButton_3" << int(Qt::Key_Space)
                                     << "km90-sim: got param-set index 1 payload [02]"
                                     << "km90-sim: sent param-set status 1 payload [02 00]" << "dB(C)";
    QTest::newRow("microphone correction one step down")
        << "horizontalSliderMicCorrection" << int(Qt::Key_Left) << "km90-sim: got param-set index 2 payload [f6 ff]"
        << "km90-sim: sent param-set status 1 payload [f6 ff]" << QString();
    QTest::newRow("auto ambient light correction on")
        << "checkBoxAutoLightCorrection" << int(Qt::Key_Space) << "km90-sim: got param-set index 5 payload [01]"
        << "km90-sim: sent param-set status 1 payload [01 00]" << QString();
}

// A change of a control by the user reaches the meter, which takes it; a
// new filter comes back in the meter's filter event.
void tst_e2ewindow::settingReachesMeter()
{
    QFETCH(QString, control);
    QFETCH(int, key);
    QFETCH(QString, request);
    QFETCH(QString, reply);
    QFETCH(QString, filterLabel);

    QCOMPARE(Status(), Connected);
    QWidget *pControl = m_pWindow->findChild<QWidget *>(control);
    QVERIFY(pControl);
    m_Sim.Collect();
    const int From = m_Sim.Lines().size();
    QTest::keyClick(pControl, Qt::Key(key));

    const int Request = m_Sim.WaitFor(SimProcess::Exactly(request), SimLineTimeoutMs, From);
    QVERIFY2(Request >= 0, qPrintable(request));
    const int Reply =
        m_Sim.WaitFor(SimProcess::StartsWith(QStringLiteral("km90-sim: sent param-set ")), SimLineTimeoutMs, Request);
    QVERIFY2(Reply >= 0, "no reply");
    QCOMPARE(m_Sim.Lines().at(Reply), reply);
    // Nothing else was set, before or with it.
    const auto IsSet = SimProcess::StartsWith(QStringLiteral("km90-sim: got param-set "));
    QCOMPARE(m_Sim.Find(IsSet, From), Request);
    QCOMPARE(m_Sim.Find(IsSet, Request + 1), -1);
    if (!filterLabel.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>("labelFilter")->text(), filterLabel, SimLineTimeoutMs);
}

// Unplugged, the meter sends no alive events: the watchdog has the window
// reconnect, which finds no meter. Plugged in again, the next connect tick
// connects anew and the front panel follows the meter again.
void tst_e2ewindow::unplugAndReplug()
{
    QCOMPARE(Status(), Connected);
    m_Sim.Collect();
    QVERIFY(m_Sim.ToggleAttachment());
    const int Unplugged = m_Sim.WaitFor(SimProcess::Exactly(QStringLiteral("km90-sim: unplugged")),
                                        SimLineTimeoutMs, m_Sim.Lines().size());
    QVERIFY(Unplugged >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(Status(), ConnectFailed, LostMeterMs);
    QCOMPARE(StatusStyle(), Red);

    QVERIFY(m_Sim.ToggleAttachment());
    const int Plugged = m_Sim.WaitFor(SimProcess::StartsWith(QStringLiteral("km90-sim: plugged in as ")),
                                      SimLineTimeoutMs, Unplugged);
    QVERIFY(Plugged >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(Status(), Connected, ConnectWithinTwoTicksMs);
    QCOMPARE(StatusStyle(), QString());
    QVERIFY(m_Sim.WaitForConnection(SimLineTimeoutMs, Plugged) >= 0);
    // Level events come every 100 ms; give the window some of them.
    QTest::qWait(4 * ReadoutSampleGapMs);
    CheckFrontPanel(nullptr);
}

QTEST_MAIN(tst_e2ewindow)
#include "tst_e2ewindow.moc"
