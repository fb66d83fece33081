// Tests of the main window: connecting, the watchdog, the settings
// controls in both directions, the front panel and the diagnostic display,
// closing, and accessibility. The window talks to a simulated meter on a
// virtual HID device through the whole stack; the tests tick its two timers
// by hand.

#include "AppProtocol.h"
#include "MainWindow.h"
#include "MainWindowTestAccess.h"
#include "SimMeterDevice.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QImage>
#include <QMap>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Access = MainWindowTestAccess;
using QMapIntInt = QMap<int, int>;

namespace {

// The application's argument vector, which the window reads through
// QCoreApplication::arguments(): QApplication is built on this storage, so a
// test can change what the window sees.
class ApplicationArguments
{
public:
    // The pointer array holds the program's name, up to six arguments and the closing null
    // pointer: Set stops adding once s_Count + 1 reaches Capacity, so s_Count ends at 7 at most
    // and any further arguments are dropped without notice.
    static constexpr int Capacity = 8;

    // Must run before QApplication is built, because QApplication is handed the pointers from
    // Vector() and the count from Count(). Slot 0 is written only here; Set never overwrites it.
    static void Init(const char *pProgram)
    {
        s_Strings[0] = pProgram;
        // An empty list leaves the count at 1 and a null pointer in slot 1, so the application
        // starts out seeing the program's name alone.
        Set({});
    }
    // The program's name, then Arguments.
    static void Set(const QStringList &Arguments)
    {
        s_Count = 1;
        // Slot 0's pointer is taken again on each call, so a call to Set always starts from the
        // name that Init stored.
        s_Pointers[0] = s_Strings[0].data();
        for (const QString &Argument : Arguments) {
            // Checked before adding, so a slot is always left for the null pointer. For example,
            // at s_Count 6 the seventh entry is added; at s_Count 7 the loop stops.
            if (s_Count + 1 >= Capacity)
                break;
            // The strings live in static storage so the char pointers stay valid for as long as
            // QApplication holds the vector.
            s_Strings[s_Count] = Argument.toStdString();
            // The pointer is taken after the assignment, since assigning a new string may move its
            // buffer; data() on a non-const std::string gives the char pointer argv needs.
            s_Pointers[s_Count] = s_Strings[s_Count].data();
            ++s_Count;
        }
        // argv ends with a null pointer after the last argument, as the C convention expects.
        s_Pointers[s_Count] = nullptr;
    }
    // Returned by reference because QApplication takes its argument count as int &, and the count
    // must outlive the application.
    static int &Count() { return s_Count; }
    static char **Vector() { return s_Pointers.data(); }

private:
    // Inline statics give one shared copy for main and the tests, with no definition elsewhere.
    static inline std::array<std::string, Capacity> s_Strings;
    static inline std::array<char *, Capacity> s_Pointers{};
    static inline int s_Count = 0;
};

// Sets the arguments for a scope and puts the program's name alone back.
class ScopedArguments
{
public:
    // Must be built before the MainWindow under test, since the window reads the arguments as it
    // is constructed.
    explicit ScopedArguments(const QStringList &Arguments) { ApplicationArguments::Set(Arguments); }
    // Runs even when a QVERIFY or QFETCH returns early from a test, so later tests never see one
    // test's arguments.
    ~ScopedArguments() { ApplicationArguments::Set({}); }
    // Not copyable: a copy's destructor would reset the arguments while the original was still in
    // use.
    ScopedArguments(const ScopedArguments &) = delete;
    ScopedArguments &operator=(const ScopedArguments &) = delete;
};

// Events come from the simulated device asynchronously, so the tests poll with the QTRY macros up
// to this bound instead of waiting a fixed time.
constexpr int EventWaitMs = 5000;
// These texts are compared with the status bar's message; Red is compared with its style sheet
// after a failure.
const QString ConnectFailed = QStringLiteral("Could not connect to KM-90.");
const QString SettingsFailed = QStringLiteral("Failed to retrieve current settings.");
const QString Red = QStringLiteral("color: red;");

// A window whose real timers are stopped; the test ticks them.
std::unique_ptr<MainWindow> MakeWindow()
{
    // The window starts its real timers when it is constructed, so they are stopped at once; from
    // then on only the test's ticks drive connecting and the watchdog.
    auto pWindow = std::make_unique<MainWindow>();
    Access::StopTimers(*pWindow);
    return pWindow;
}

QString StatusMessage(MainWindow &Window)
{
    return Access::Ui(Window).statusbar->currentMessage();
}

QString StatusStyle(MainWindow &Window)
{
    return Access::Ui(Window).statusbar->styleSheet();
}

int CountRequests(const SimMeterDevice &Device, quint8 Command)
{
    // Counts every report written with Command since the device's record was last cleared.
    return static_cast<int>(Device.WrittenWithCommand(Command).size());
}

// The payload of a written report, as its length byte gives it.
QByteArray PayloadOf(const std::vector<quint8> &Report)
{
    // The length byte, not the report's size, bounds the payload. at() throws on a report too
    // short to hold that byte.
    const int Length = Report.at(SIM_POS_LENGTH);
    return QByteArray(reinterpret_cast<const char *>(Report.data()) + SIM_POS_PAYLOAD, Length);
}

QByteArray Bytes(std::initializer_list<int> Values)
{
    // Each int is truncated to one byte, so values such as 0xAA or 255 land as that single byte.
    QByteArray Result;
    for (int Value : Values)
        Result.append(static_cast<char>(Value));
    return Result;
}

QByteArray U16Bytes(int Value)
{
    // Low byte first: for example -50 becomes 0xFFCE as a quint16 and is written as CE then FF.
    const auto Raw = static_cast<quint16>(Value);
    return Bytes({Raw & 0xFF, Raw >> 8});
}

QString OnOff(bool bOn)
{
    return bOn ? QStringLiteral("on") : QStringLiteral("off");
}

// ---- the controls as text, and set from text, by a key -------------------

QString FilterButtons(Ui_MainWindow &Ui)
{
    // One letter for each checked radio button, in button order, so the text would show if more
    // than one were checked; "none" when none is.
    QString Checked;
    if (Ui.radioButton->isChecked())
        Checked += QLatin1Char('A');
    if (Ui.radioButton_2->isChecked())
        Checked += QLatin1Char('B');
    if (Ui.radioButton_3->isChecked())
        Checked += QLatin1Char('C');
    return Checked.isEmpty() ? QStringLiteral("none") : Checked;
}

QString Pair(const QAbstractSlider *pSlider, const QSpinBox *pSpinBox)
{
    return QStringLiteral("%1/%2").arg(pSlider->value()).arg(pSpinBox->value());
}

QString Enabled(const QWidget *pWidget)
{
    return pWidget->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled");
}

// Every control's value, for "nothing changed".
QString ControlValues(Ui_MainWindow &Ui)
{
    // The order of the fields is fixed, so two calls give equal strings exactly when every control
    // holds the same value.
    return QStringList{FilterButtons(Ui),
                       Pair(Ui.horizontalSliderMicCorrection, Ui.spinBox),
                       Pair(Ui.horizontalSliderGreenRedThreshold, Ui.spinBox_2),
                       QString::number(Ui.horizontalSliderBarResponseTime->value()),
                       OnOff(Ui.checkBoxAutoLightCorrection->isChecked()),
                       QString::number(Ui.verticalSliderIllumNumbers->value()),
                       QString::number(Ui.verticalSliderIllumBar->value()),
                       OnOff(Ui.groupBoxLimiterFunction->isChecked()),
                       QString::number(Ui.spinBoxSanctionTime->value()),
                       QString::number(Ui.spinBoxSanctionResetTime->value()),
                       OnOff(Ui.checkBoxSplReductionOnBar->isChecked())}
        .join(QLatin1Char(','));
}

QString ShownControl(Ui_MainWindow &Ui, const QString &Key)
{
    // The filter key also takes the unit label, so a fill is seen to change both the button and
    // the label.
    if (Key == "filter")
        return FilterButtons(Ui) + QLatin1Char('|') + Ui.labelFilter->text();
    if (Key == "mic")
        return Pair(Ui.horizontalSliderMicCorrection, Ui.spinBox);
    if (Key == "threshold")
        return Pair(Ui.horizontalSliderGreenRedThreshold, Ui.spinBox_2);
    if (Key == "response")
        return QString::number(Ui.horizontalSliderBarResponseTime->value());
    if (Key == "autolight")
        return OnOff(Ui.checkBoxAutoLightCorrection->isChecked());
    if (Key == "numbers")
        return QString::number(Ui.verticalSliderIllumNumbers->value());
    if (Key == "bar")
        return QString::number(Ui.verticalSliderIllumBar->value());
    // The limiter key joins the check state, whether the group is enabled and its title, since a
    // list without the limiter changes all three.
    if (Key == "limiter")
        return QStringList{OnOff(Ui.groupBoxLimiterFunction->isChecked()),
                           Enabled(Ui.groupBoxLimiterFunction), Ui.groupBoxLimiterFunction->title()}
            .join(QLatin1Char('|'));
    if (Key == "sanction")
        return QString::number(Ui.spinBoxSanctionTime->value());
    if (Key == "reset")
        return QString::number(Ui.spinBoxSanctionResetTime->value());
    if (Key == "spl")
        return OnOff(Ui.checkBoxSplReductionOnBar->isChecked()) + QLatin1Char('|')
            + Enabled(Ui.checkBoxSplReductionOnBar);
    // Any other key, such as "values", falls back to every control's value.
    return ControlValues(Ui);
}

// Puts the key's controls into the state Preset (the first field of the
// key's text) before a fill, so that the fill is seen to change them.
void PresetControl(Ui_MainWindow &Ui, const QString &Key, const QString &Preset)
{
    // Rows with an empty preset leave the form as it was built.
    if (Preset.isEmpty())
        return;
    // Both forms of the preset are computed; each key uses only the one it needs. toInt() gives 0
    // for texts such as "on" or "B".
    const bool bOn = Preset == "on";
    const int Number = Preset.toInt();
    if (Key == "filter") {
        QRadioButton *pButtons[] = {Ui.radioButton, Ui.radioButton_2, Ui.radioButton_3};
        // The letter is turned into a button by its distance from 'A': "B" gives 1 and so
        // radioButton_2. Only A, B and C are used as filter presets.
        pButtons[Preset.at(0).toLatin1() - 'A']->setChecked(true);
        // The label gets a text that no fill writes, so the expected label text can only match if
        // the fill wrote it.
        Ui.labelFilter->setText(QStringLiteral("preset"));
    } else if (Key == "mic") {
        Ui.horizontalSliderMicCorrection->setValue(Number);
    } else if (Key == "threshold") {
        Ui.horizontalSliderGreenRedThreshold->setValue(Number);
    } else if (Key == "response") {
        Ui.horizontalSliderBarResponseTime->setValue(Number);
    } else if (Key == "autolight") {
        Ui.checkBoxAutoLightCorrection->setChecked(bOn);
    } else if (Key == "numbers") {
        Ui.verticalSliderIllumNumbers->setValue(Number);
    } else if (Key == "bar") {
        Ui.verticalSliderIllumBar->setValue(Number);
    } else if (Key == "limiter") {
        Ui.groupBoxLimiterFunction->setChecked(bOn);
    } else if (Key == "sanction") {
        Ui.spinBoxSanctionTime->setValue(Number);
    } else if (Key == "reset") {
        Ui.spinBoxSanctionResetTime->setValue(Number);
    } else if (Key == "spl") {
        Ui.checkBoxSplReductionOnBar->setChecked(bOn);
    }
}

// ---- staging the meter's list ------------------------------------------------

// Replies to the list read carry Values (index -> raw record value) and end
// after ListLength records (-1: where the meter ends it).
SimMeterDevice::ReplyFilter ListFilter(const QMap<int, int> &Values, int ListLength)
{
    // Values and ListLength are captured by copy, so the filter outlives the QMap it was made
    // from. Replies to any command other than the list read pass as the meter made them.
    return [Values, ListLength](quint8 Command, quint8 Index, SimReport &Reply) {
        if (Command != CMD_PARAM_INFO)
            return true;
        // Index ListLength and every index after it get an empty reply, so the list ends there.
        // For example, with 11 the indices 0 to 10 arrive and index 11 ends the list; with -1 the
        // list ends where the meter ends it.
        if (ListLength >= 0 && Index >= ListLength)
            SimMeterDevice::MakeEmptyReply(Reply);
        else if (Values.contains(Index))
            SimMeterDevice::SetRecordValue(Reply, static_cast<quint16>(Values.value(Index)));
        return true;
    };
}

// Rejects (status 0) every reply to Command, from the index FromIndex on.
SimMeterDevice::ReplyFilter RejectFilter(quint8 RejectedCommand, int FromIndex = 0)
{
    // Only replies to RejectedCommand are changed. With FromIndex 5, indices 0 to 4 get through
    // and index 5 and later are rejected; the default of 0 rejects them all.
    return [RejectedCommand, FromIndex](quint8 Command, quint8 Index, SimReport &Reply) {
        if (Command == RejectedCommand && Index >= FromIndex)
            Reply[SIM_POS_STATUS] = SIM_STATUS_FAILED;
        return true;
    };
}

// ---- the controls that send ----------------------------------------------------

enum class Control {
    // One enumerator for each widget that sends something to the meter; UseControl turns it into
    // the matching user action.
    FilterA,
    FilterB,
    FilterC,
    MicSlider,
    MicSpinBox,
    ThresholdSlider,
    ThresholdSpinBox,
    ResponseSlider,
    AutoLight,
    IllumNumbers,
    IllumBar,
    Limiter,
    SanctionTime,
    SanctionResetTime,
    SplReduction,
    ServiceButton,
    Lamptest,
};

// Does what a user does with the control: a click, or a new value.
void UseControl(Ui_MainWindow &Ui, Control Which, int Value)
{
    // Value is used only by the sliders and spin boxes; for the buttons and check boxes a click is
    // the action and Value is ignored.
    switch (Which) {
    // A click on the button that is already checked still counts: the "A, already selected" row
    // expects a setting to be sent for it.
    case Control::FilterA: Ui.radioButton->click(); break;
    case Control::FilterB: Ui.radioButton_2->click(); break;
    case Control::FilterC: Ui.radioButton_3->click(); break;
    case Control::MicSlider: Ui.horizontalSliderMicCorrection->setValue(Value); break;
    case Control::MicSpinBox: Ui.spinBox->setValue(Value); break;
    case Control::ThresholdSlider: Ui.horizontalSliderGreenRedThreshold->setValue(Value); break;
    case Control::ThresholdSpinBox: Ui.spinBox_2->setValue(Value); break;
    case Control::ResponseSlider: Ui.horizontalSliderBarResponseTime->setValue(Value); break;
    case Control::AutoLight: Ui.checkBoxAutoLightCorrection->click(); break;
    case Control::IllumNumbers: Ui.verticalSliderIllumNumbers->setValue(Value); break;
    case Control::IllumBar: Ui.verticalSliderIllumBar->setValue(Value); break;
    // The group box's check box answers the space bar as a click.
    case Control::Limiter: QTest::keyClick(Ui.groupBoxLimiterFunction, Qt::Key_Space); break;
    case Control::SanctionTime: Ui.spinBoxSanctionTime->setValue(Value); break;
    case Control::SanctionResetTime: Ui.spinBoxSanctionResetTime->setValue(Value); break;
    case Control::SplReduction: Ui.checkBoxSplReductionOnBar->click(); break;
    // The service button takes no value; its row expects it to send 0xAA for index 0.
    case Control::ServiceButton: Ui.pushButtonSet_USA__DUMMY->click(); break;
    case Control::Lamptest: Ui.pushButtonLamptest->click(); break;
    }
}

// ---- the front panel and the diagnostic labels ---------------------------------

struct PanelState
{
    // The readout is kept as an image, so the digits and their colour are compared as painted, not
    // as a number.
    QImage Readout;
    QString ReadoutStyle;
    int Vu = 0;
    QString Filter;
    QString MicDetect;
    QString MicType;
    QString Peak;
    QString Ambient;

    // Compares every field; used to show that an alive event or an event of unknown type left the
    // whole panel as it was.
    bool operator==(const PanelState &Other) const
    {
        return Readout == Other.Readout && ReadoutStyle == Other.ReadoutStyle && Vu == Other.Vu
            && Filter == Other.Filter && MicDetect == Other.MicDetect && MicType == Other.MicType
            && Peak == Other.Peak && Ambient == Other.Ambient;
    }
};

PanelState Displayed(Ui_MainWindow &Ui)
{
    // grab() renders the LCD widget into a pixmap, which works whether or not the window is on
    // screen.
    return {Ui.lcdNumberDigits->grab().toImage(),     Ui.lcdNumberDigits->styleSheet(),
            Ui.progressBarVu->value(),                 Ui.labelFilter->text(),
            Ui.label_KAVRO_MIC_DETECT_ADC->text(),     Ui.label_MIC_DETECT->text(),
            Ui.label_MIC_AVERAGE_PEAK->text(),         Ui.label_AMBIENTLIGHT->text()};
}

QString ShownEvent(Ui_MainWindow &Ui, const QString &Key)
{
    if (Key == "vu")
        return QString::number(Ui.progressBarVu->value());
    if (Key == "filter")
        return Ui.labelFilter->text();
    if (Key == "micdetect")
        return Ui.label_KAVRO_MIC_DETECT_ADC->text();
    if (Key == "mictype")
        return Ui.label_MIC_DETECT->text();
    if (Key == "peak")
        return Ui.label_MIC_AVERAGE_PEAK->text();
    if (Key == "ambient")
        return Ui.label_AMBIENTLIGHT->text();
    // An unknown key gives an empty string, which matches no row's expected text.
    return QString();
}

} // namespace

// The enum and the filter type must be declared as metatypes before QTest can put them in data
// columns and QFETCH can read them back.
Q_DECLARE_METATYPE(Control)
Q_DECLARE_METATYPE(SimMeterDevice::ReplyFilter)

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    // QtTest runs these private slots in order; each *_data slot supplies the rows for the slot of
    // the same name, which runs once for each row.
    void construction_data();
    void construction();
    void noMeterRetriesEveryConnectTick();
    void connectedShowsSoftwareVersion_data();
    void connectedShowsSoftwareVersion();
    void failedAttemptShowsFailure_data();
    void failedAttemptShowsFailure();
    void failedAttemptLeavesNoPipeBehind();
    void watchdogWithoutAliveTicksReconnects();
    void watchdogWithAliveTicksKeepsConnection();
    void debugOptionReadsServiceValue_data();
    void debugOptionReadsServiceValue();
    void controlSendsSetting_data();
    void controlSendsSetting();
    void controlSendsNothingWhileNotConnected_data();
    void controlSendsNothingWhileNotConnected();
    void fillSendsNothing_data();
    void fillSendsNothing();
    void refillAfterReconnect();
    void eventIsShown_data();
    void eventIsShown();
    void frontPanelLooksTheSameFromPaintCaches();
    void languageChangeRestoresTexts();
    void closingWhileConnectedStopsReadingFirst();
    void controlsAreAccessible_data();
    void controlsAreAccessible();
    void firstAttemptComesWithTheConnectTimer();
};

void TestMainWindow::construction_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("debug");

    // Only an argument that is exactly "-debug", anywhere after the program's name, turns on debug
    // mode; differences in case, a second dash, a prefix, a suffix, a missing dash or a trailing
    // blank all leave it off.
    QTest::newRow("none") << QStringList() << false;
    QTest::newRow("-debug") << QStringList{"-debug"} << true;
    QTest::newRow("-debug after another") << QStringList{"file", "-debug"} << true;
    QTest::newRow("-Debug") << QStringList{"-Debug"} << false;
    QTest::newRow("-DEBUG") << QStringList{"-DEBUG"} << false;
    QTest::newRow("--debug") << QStringList{"--debug"} << false;
    QTest::newRow("-debugger") << QStringList{"-debugger"} << false;
    QTest::newRow("x-debug") << QStringList{"x-debug"} << false;
    QTest::newRow("debug") << QStringList{"debug"} << false;
    QTest::newRow("-debug with a blank") << QStringList{"-debug "} << false;
}

void TestMainWindow::construction()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, debug);
    ScopedArguments Arguments(arguments);
    // A device is present so that any request sent before the first tick would show up as written
    // reports.
    SimMeterDevice Device;

    MainWindow Window;
    Access::StopTimers(Window);
    Ui_MainWindow &Ui = Access::Ui(Window);

    // isHidden is checked rather than isVisible because the window is never shown in this test.
    QCOMPARE(Ui.groupBoxDebug->isHidden(), !debug);
    QCOMPARE(Window.width(), 638);
    // Showing the debug group makes the window 100 pixels taller: 814 against 714.
    QCOMPARE(Window.height(), debug ? 814 : 714);
    // The window is centred on the available area of the primary screen, not on the whole screen.
    QCOMPARE(Window.frameGeometry().center(),
             QGuiApplication::primaryScreen()->availableGeometry().center());
    // Each tick is routed by timer id, so the two timers must have different ids.
    QVERIFY(Access::ConnectTimerId(Window) != Access::WatchdogTimerId(Window));
    // The form found the icon: the resources were registered before main.
    QVERIFY(!Window.windowIcon().isNull());

    // No attempt before the first connect tick.
    QVERIFY(Device.Written().empty());
    QVERIFY(!Access::IsConnected(Window));
    QCOMPARE(StatusMessage(Window), QString());
}

void TestMainWindow::noMeterRetriesEveryConnectTick()
{
    // No SimMeterDevice exists yet, so the first ticks find no meter.
    auto pWindow = MakeWindow();
    MainWindow &Window = *pWindow;

    Access::ConnectTick(Window);
    QCOMPARE(StatusMessage(Window), ConnectFailed);
    QCOMPARE(StatusStyle(Window), Red);
    QVERIFY(!Access::IsConnected(Window));

    // Not connected: the watchdog does nothing, and another timer's id
    // changes nothing.
    Access::WatchdogTick(Window);
    QVERIFY(!Access::IsReconnectRequested(Window));
    Access::Ui(Window).statusbar->clearMessage();
    // Timer ids are positive, so the sum of both ids plus one is larger than either and matches
    // neither timer; the empty message shows that no connect attempt was made.
    Access::Tick(Window, Access::ConnectTimerId(Window) + Access::WatchdogTimerId(Window) + 1);
    QCOMPARE(StatusMessage(Window), QString());

    Access::ConnectTick(Window);
    QCOMPARE(StatusMessage(Window), ConnectFailed);

    // The next tick finds a meter plugged in meanwhile.
    SimMeterDevice Device;
    Access::ConnectTick(Window);
    QVERIFY(Access::IsConnected(Window));
    QCOMPARE(StatusMessage(Window), QStringLiteral("Connected to KM-90. [sw-version 2.3]"));
    // A successful connect clears the red style that the earlier failures set.
    QCOMPARE(StatusStyle(Window), QString());
}

void TestMainWindow::connectedShowsSoftwareVersion_data()
{
    QTest::addColumn<int>("layoutVersion");
    QTest::addColumn<int>("versionByte");
    QTest::addColumn<QString>("shown");

    // The version byte is shown in tenths with one decimal: 23 gives 2.3, 7 gives 0.7, 255 gives
    // 25.5. The "other layout" row, 42 giving 4.2, shows that the layout byte does not change
    // this.
    QTest::newRow("23") << 0 << 23 << "2.3";
    QTest::newRow("7") << 0 << 7 << "0.7";
    QTest::newRow("0") << 0 << 0 << "0.0";
    QTest::newRow("255") << 0 << 255 << "25.5";
    QTest::newRow("other layout") << 5 << 42 << "4.2";
}

void TestMainWindow::connectedShowsSoftwareVersion()
{
    QFETCH(int, layoutVersion);
    QFETCH(int, versionByte);
    QFETCH(QString, shown);
    SimMeterDevice Device;
    // The lambda captures the fetched ints by copy and overwrites the first two payload bytes of
    // the identity reply only.
    Device.SetReplyFilter([=](quint8 Command, quint8, SimReport &Reply) {
        if (Command == CMD_SYSINFO) {
            Reply[SIM_POS_PAYLOAD] = static_cast<quint8>(layoutVersion);
            Reply[SIM_POS_PAYLOAD + 1] = static_cast<quint8>(versionByte);
        }
        return true;
    });
    auto pWindow = MakeWindow();
    // The status bar starts out red, so the check at the end shows that a successful connect
    // clears the style.
    Access::Ui(*pWindow).statusbar->setStyleSheet(Red);

    Access::ConnectTick(*pWindow);

    QVERIFY(Access::IsConnected(*pWindow));
    QVERIFY(!Access::IsReconnectRequested(*pWindow));
    QCOMPARE(StatusMessage(*pWindow), QStringLiteral("Connected to KM-90. [sw-version %1]").arg(shown));
    QCOMPARE(StatusStyle(*pWindow), QString());
    // Identity, then the list index by index to its empty end; without
    // -debug nothing more.
    const auto Requests = Device.WrittenRequests();
    // 14 reports: one identity request, then 13 list reads for indices 0 to 12, index 12 being the
    // empty reply that ends the list.
    QCOMPARE(Requests.size(), std::size_t{14});
    QCOMPARE(Requests.front(), std::make_pair(CMD_SYSINFO, quint8{0}));
    for (quint8 Index = 0; Index <= 12; ++Index)
        QCOMPARE(Requests.at(Index + 1), std::make_pair(CMD_PARAM_INFO, Index));

    // Connected and no reconnect asked for: a connect tick does nothing.
    Access::ConnectTick(*pWindow);
    // While connected and with no reconnect requested, a tick writes nothing, so the count stays
    // at 14.
    QCOMPARE(Device.WrittenRequests().size(), std::size_t{14});
}

void TestMainWindow::failedAttemptShowsFailure_data()
{
    QTest::addColumn<SimMeterDevice::ReplyFilter>("filter");
    QTest::addColumn<QStringList>("messages");

    // A failed identity shows one message; a failure in the list shows the settings failure first
    // and then the connect failure.
    const QStringList Identity{ConnectFailed};
    const QStringList Settings{SettingsFailed, ConnectFailed};
    QTest::newRow("identity rejected") << RejectFilter(CMD_SYSINFO) << Identity;
    // A length byte of 15 in the identity reply makes the attempt fail just as a rejected identity
    // does.
    QTest::newRow("identity 15 bytes")
        << SimMeterDevice::ReplyFilter([](quint8 Command, quint8, SimReport &Reply) {
               if (Command == CMD_SYSINFO)
                   Reply[SIM_POS_LENGTH] = 15;
               return true;
           })
        << Identity;
    // Indices 0 to 4 are read, and index 5 is rejected part way through the list.
    QTest::newRow("list rejected at index 5") << RejectFilter(CMD_PARAM_INFO, 5) << Settings;
    // A length of 5 at index 3 fails the list after three records have already been read.
    QTest::newRow("record too short")
        << SimMeterDevice::ReplyFilter([](quint8 Command, quint8 Index, SimReport &Reply) {
               if (Command == CMD_PARAM_INFO && Index == 3)
                   Reply[SIM_POS_LENGTH] = 5;
               return true;
           })
        << Settings;
}

void TestMainWindow::failedAttemptShowsFailure()
{
    QFETCH(SimMeterDevice::ReplyFilter, filter);
    QFETCH(QStringList, messages);
    SimMeterDevice Device;
    Device.SetReplyFilter(filter);
    auto pWindow = MakeWindow();
    Ui_MainWindow &Ui = Access::Ui(*pWindow);
    // Taken before the attempt: a list that fails part way must leave every control as it was,
    // even for the records already read.
    const QString FormValues = ControlValues(Ui);
    // The spy records every message in order, including one that a later message replaces at once,
    // which currentMessage() alone would miss.
    QSignalSpy Messages(Ui.statusbar, &QStatusBar::messageChanged);

    Access::ConnectTick(*pWindow);

    QVERIFY(!Access::IsConnected(*pWindow));
    QStringList Shown;
    // The first argument of messageChanged is the new message text.
    for (const QList<QVariant> &Arguments : Messages)
        Shown << Arguments.at(0).toString();
    QCOMPARE(Shown, messages);
    QCOMPARE(StatusStyle(*pWindow), Red);
    QCOMPARE(ControlValues(Ui), FormValues);
    // A failed attempt must not write any setting back to the meter.
    QCOMPARE(CountRequests(Device, CMD_PARAM_SET), 0);

    // The device is still there: the next tick tries again.
    Device.SetReplyFilter({});
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));
    // Two identity requests: the failed attempt and the one that succeeded.
    QCOMPARE(CountRequests(Device, CMD_SYSINFO), 2);
}

// After an attempt that finds no device, the handler keeps no pointer to the
// pipe that the attempt destroyed: a request made through it fails cleanly.
void TestMainWindow::failedAttemptLeavesNoPipeBehind()
{
    SimMeterDevice Device;
    auto pWindow = MakeWindow();
    CAppDataHandler &Handler = Access::Handler(*pWindow);
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));
    // Connected first, so the handler holds a pipe that the next attempt will destroy.
    QVERIFY(Handler.GetPipe() != nullptr);

    QVERIFY(Device.Unplug());
    // A single watchdog tick asks for a reconnect, because no alive event has been seen since the
    // connect.
    Access::WatchdogTick(*pWindow);
    QVERIFY(Access::IsReconnectRequested(*pWindow));
    Access::ConnectTick(*pWindow);

    QVERIFY(!Access::IsConnected(*pWindow));
    QCOMPARE(StatusMessage(*pWindow), ConnectFailed);
    // After the failed attempt the handler's pipe is null, and the requests below return false
    // without touching the destroyed pipe.
    QCOMPARE(Handler.GetPipe(), nullptr);
    QVERIFY(!Handler.ReadSystemInfo());
    QVERIFY(!Handler.SetParameter(Access::Parameters(*pWindow), PARAM_ILLUM_BAR, 1));

    // Plugged in again: the next tick connects anew.
    QVERIFY(Device.Plug());
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));
    QVERIFY(Handler.GetPipe() != nullptr);
}

void TestMainWindow::watchdogWithoutAliveTicksReconnects()
{
    SimMeterDevice Device;
    // The meter still sends its level events but never an alive event, so the connection stays
    // busy without ever proving it is alive.
    Device.Meter().SetAliveTicksEnabled(false);
    auto pWindow = MakeWindow();
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));

    // A second cycle shows that the watchdog still works on a connection that was itself made by a
    // reconnect.
    for (int Cycle = 1; Cycle <= 2; ++Cycle) {
        // A second of the meter's time: levels but no alive event.
        QLabel *pMicType = Access::Ui(*pWindow).label_MIC_DETECT;
        // The label is cleared and then waited on until it is filled again, which proves that
        // events did arrive during the second; the reconnect is therefore caused by the missing
        // alive event and not by silence.
        pMicType->clear();
        Device.Meter().Advance(CSimMeter::ALIVE_PERIOD_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!pMicType->text().isEmpty(), EventWaitMs);
        Access::WatchdogTick(*pWindow);
        QVERIFY(Access::IsReconnectRequested(*pWindow));
        // The watchdog only asks for a reconnect; the identity count rises only with the next
        // connect tick: from 1 to 2 in the first cycle and from 2 to 3 in the second.
        QCOMPARE(CountRequests(Device, CMD_SYSINFO), Cycle);

        Access::ConnectTick(*pWindow);
        QVERIFY(Access::IsConnected(*pWindow));
        QVERIFY(!Access::IsReconnectRequested(*pWindow));
        QCOMPARE(CountRequests(Device, CMD_SYSINFO), Cycle + 1);
    }
}

void TestMainWindow::watchdogWithAliveTicksKeepsConnection()
{
    SimMeterDevice Device;
    auto pWindow = MakeWindow();
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));

    // In each cycle the meter runs one alive period and the test waits until the alive event is
    // seen; the watchdog tick then clears that flag without asking for a reconnect, and a connect
    // tick while connected sends nothing.
    for (int Tick = 0; Tick < 2; ++Tick) {
        Device.Meter().Advance(CSimMeter::ALIVE_PERIOD_MS);
        QTRY_VERIFY_WITH_TIMEOUT(Access::IsAliveSeen(*pWindow), EventWaitMs);
        Access::WatchdogTick(*pWindow);
        QVERIFY(!Access::IsAliveSeen(*pWindow));
        QVERIFY(!Access::IsReconnectRequested(*pWindow));
        Access::ConnectTick(*pWindow);
    }
    // Only the first connect's identity request was sent: neither cycle reconnected.
    QCOMPARE(CountRequests(Device, CMD_SYSINFO), 1);

    // A tick with no alive event since the last one asks for a reconnect.
    Access::WatchdogTick(*pWindow);
    QVERIFY(Access::IsReconnectRequested(*pWindow));
}

void TestMainWindow::debugOptionReadsServiceValue_data()
{
    QTest::addColumn<int>("getReply"); // -1: the meter's own, -2: rejected
    QTest::addColumn<QString>("shown");

    // The value is shown as upper-case hex of its low byte only, with no leading zero: 10 gives
    // "A", 0x01AB gives "AB", and a rejected read gives "--".
    QTest::newRow("the meter's AA") << -1 << "AA";
    QTest::newRow("10") << 10 << "A";
    QTest::newRow("0") << 0 << "0";
    QTest::newRow("low byte only") << 0x01AB << "AB";
    QTest::newRow("read rejected") << -2 << "--";
}

void TestMainWindow::debugOptionReadsServiceValue()
{
    QFETCH(int, getReply);
    QFETCH(QString, shown);
    // The arguments are set before the window is built, so the window makes the extra debug
    // requests during its connect.
    ScopedArguments Arguments({"-debug"});
    SimMeterDevice Device;
    Device.SetReplyFilter([getReply](quint8 Command, quint8, SimReport &Reply) {
        if (Command == CMD_PARAM_GET && getReply == -2)
            Reply[SIM_POS_STATUS] = SIM_STATUS_FAILED;
        else if (Command == CMD_PARAM_GET && getReply >= 0)
            SimMeterDevice::SetRecordValue(Reply, static_cast<quint16>(getReply));
        return true;
    });
    auto pWindow = MakeWindow();

    Access::ConnectTick(*pWindow);

    QVERIFY(Access::IsConnected(*pWindow));
    QCOMPARE(Access::Ui(*pWindow).label_USA__DUMMY->text(), shown);
    // After the list: command 184 with 0, then the read of setting 0.
    const auto Requests = Device.WrittenRequests();
    // 16 reports: the 14 of a plain connect followed by the two debug requests.
    QCOMPARE(Requests.size(), std::size_t{16});
    QCOMPARE(Requests.at(14), std::make_pair(CMD_184, quint8{0}));
    QCOMPARE(Requests.at(15), std::make_pair(CMD_PARAM_GET, PARAM_USA__DUMMY));
    const auto Command184 = Device.WrittenWithCommand(CMD_184);
    // The command 184 request carries one payload byte, 0.
    QCOMPARE(PayloadOf(Command184.at(0)), Bytes({0}));
    // The debug requests do not change the connect message, even when the read is rejected.
    QCOMPARE(StatusMessage(*pWindow), QStringLiteral("Connected to KM-90. [sw-version 2.3]"));
}

void TestMainWindow::controlSendsSetting_data()
{
    QTest::addColumn<Control>("control");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("payload");

    // The meter's defaults: filter A, limiter off, the check boxes off.
    const int Set = CMD_PARAM_SET;
    // The filter buttons map to codes A to 1, B to 0 and C to 2, all at index 1.
    QTest::newRow("A, already selected") << Control::FilterA << 0 << Set << 1 << Bytes({1});
    QTest::newRow("B") << Control::FilterB << 0 << Set << 1 << Bytes({0});
    QTest::newRow("C") << Control::FilterC << 0 << Set << 1 << Bytes({2});
    // The correction and threshold are sent in tenths as two bytes, low byte first: -5 becomes -50
    // and 65 becomes 650.
    QTest::newRow("correction slider") << Control::MicSlider << -5 << Set << 2 << U16Bytes(-50);
    QTest::newRow("correction spin box") << Control::MicSpinBox << 7 << Set << 2 << U16Bytes(70);
    QTest::newRow("threshold slider") << Control::ThresholdSlider << 65 << Set << 3 << U16Bytes(650);
    QTest::newRow("threshold spin box") << Control::ThresholdSpinBox << 118 << Set << 3 << U16Bytes(1180);
    // The response slider is inverted: the value sent is 19 minus the slider's value, so 4 gives
    // 15 and 19 gives 0.
    QTest::newRow("response time") << Control::ResponseSlider << 4 << Set << 4 << Bytes({15});
    QTest::newRow("response time fast end") << Control::ResponseSlider << 19 << Set << 4 << Bytes({0});
    // Each check box sends 1 when it is clicked on; the illumination and sanction values go out as
    // they are, in one byte.
    QTest::newRow("auto light on") << Control::AutoLight << 0 << Set << 5 << Bytes({1});
    QTest::newRow("digits") << Control::IllumNumbers << 42 << Set << 6 << Bytes({42});
    QTest::newRow("bar") << Control::IllumBar << 17 << Set << 7 << Bytes({17});
    QTest::newRow("limiter on") << Control::Limiter << 0 << Set << 8 << Bytes({1});
    QTest::newRow("sanction delay") << Control::SanctionTime << 25 << Set << 9 << Bytes({25});
    QTest::newRow("sanction reset") << Control::SanctionResetTime << 45 << Set << 10 << Bytes({45});
    QTest::newRow("SPL reduction on") << Control::SplReduction << 0 << Set << 11 << Bytes({1});
    QTest::newRow("service value") << Control::ServiceButton << 0 << Set << 0 << Bytes({0xAA});
    QByteArray Lamptest;
    // The guard value goes out low byte first in four bytes, followed by a single byte 1.
    for (int Shift = 0; Shift < 32; Shift += 8)
        Lamptest.append(static_cast<char>((LAMPTEST_GUARD >> Shift) & 0xFF));
    Lamptest.append(char{1});
    QTest::newRow("lamp test") << Control::Lamptest << 0 << int{CMD_LAMPTEST} << 0 << Lamptest;
}

void TestMainWindow::controlSendsSetting()
{
    QFETCH(Control, control);
    QFETCH(int, value);
    QFETCH(int, command);
    QFETCH(int, index);
    QFETCH(QByteArray, payload);
    SimMeterDevice Device;
    auto pWindow = MakeWindow();
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));
    // Cleared after the connect, so only the report caused by the control is counted.
    Device.ClearWritten();

    UseControl(Access::Ui(*pWindow), control, value);

    const auto Written = Device.Written();
    // Exactly one report, so a control that also wrote a second request would fail here.
    QCOMPARE(Written.size(), std::size_t{1});
    QCOMPARE(int{Written.at(0).at(SIM_POS_COMMAND)}, command);
    // In these requests the byte at the status position carries the setting's index.
    QCOMPARE(int{Written.at(0).at(SIM_POS_STATUS)}, index);
    QCOMPARE(PayloadOf(Written.at(0)), payload);
    // The meter took it.
    if (command == CMD_PARAM_SET) {
        quint16 Held = 0;
        QVERIFY(Device.Meter().GetSetting(static_cast<quint8>(index), Held));
        // The meter's stored value is encoded in the same width as the payload, so one-byte and
        // two-byte settings are both compared byte for byte.
        const QByteArray HeldBytes = payload.size() == 2 ? U16Bytes(Held) : Bytes({Held});
        QCOMPARE(HeldBytes, payload);
    } else {
        // The lamp test is not a setting, so the meter's lamp test state is checked instead.
        QVERIFY(Device.Meter().IsLampTestActive());
    }
}

void TestMainWindow::controlSendsNothingWhileNotConnected_data()
{
    // The same rows as the connected test, so every control is covered in both cases.
    controlSendsSetting_data();
}

void TestMainWindow::controlSendsNothingWhileNotConnected()
{
    QFETCH(Control, control);
    QFETCH(int, value);
    SimMeterDevice Device;
    auto pWindow = MakeWindow();
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));

    // A reconnect that fails at the identity leaves the device and its pipe
    // in place, but the window not connected.
    Device.SetReplyFilter(RejectFilter(CMD_SYSINFO));
    Access::WatchdogTick(*pWindow);
    Access::ConnectTick(*pWindow);
    QVERIFY(!Access::IsConnected(*pWindow));
    QVERIFY(Access::Handler(*pWindow).GetPipe() != nullptr);
    // With the filter removed the meter would accept a request, so an empty record shows that the
    // window sent none, not that the meter refused it.
    Device.SetReplyFilter({});
    Device.ClearWritten();

    UseControl(Access::Ui(*pWindow), control, value);

    QCOMPARE(Device.Written().size(), std::size_t{0});
}

void TestMainWindow::fillSendsNothing_data()
{
    QTest::addColumn<bool>("withLimiter");
    QTest::addColumn<QMapIntInt>("values");
    QTest::addColumn<int>("listLength");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("shown");

    // Every row made by Row uses the meter variant with the limiter and a list that runs to the
    // meter's own end.
    const auto Row = [](const char *pName, QMapIntInt Values, const char *pKey, const char *pPreset,
                        const char *pShown) {
        QTest::newRow(pName) << true << Values << -1 << pKey << pPreset << pShown;
    };
    // Filter codes 1, 0 and 2 select A, B and C. Each preset is a different button, so the fill is
    // seen to move the selection.
    Row("filter A", {{1, 1}}, "filter", "B", "A|dB(A)");
    Row("filter B", {{1, 0}}, "filter", "A", "B|dB");
    Row("filter C", {{1, 2}}, "filter", "B", "C|dB(C)");
    // Code 3 leaves the preset button selected and shows the label dB(?).
    Row("filter code 3 keeps the button", {{1, 3}}, "filter", "B", "B|dB(?)");
    // Only the low byte counts: 0x0102 reads as 2 and so selects C.
    Row("filter ignores the high byte", {{1, 0x0102}}, "filter", "A", "C|dB(C)");
    // The correction is shown in whole steps of ten, truncated toward zero and clamped: -35 gives
    // -3, 5 gives 0, and 200 gives 20, which is clamped to 12.
    Row("correction -120", {{2, -120}}, "mic", "4", "-12/-12");
    Row("correction -35 truncates", {{2, -35}}, "mic", "0", "-3/-3");
    Row("correction 35 truncates", {{2, 35}}, "mic", "0", "3/3");
    Row("correction 5 to 0", {{2, 5}}, "mic", "4", "0/0");
    Row("correction 200 clamps", {{2, 200}}, "mic", "0", "12/12");
    // The threshold is divided by ten and held between 60 and 120: 905 gives 90, 300 gives 60, and
    // 65535 is clamped to 120.
    Row("threshold 905", {{3, 905}}, "threshold", "70", "90/90");
    Row("threshold 65535 clamps", {{3, 65535}}, "threshold", "70", "120/120");
    Row("threshold 300 clamps", {{3, 300}}, "threshold", "70", "60/60");
    // The slider shows 19 minus the stored value: 0 gives 19 and 19 gives 0. A value of 25 would
    // give -6, which is clamped to 0.
    Row("response 0 is the slow end", {{4, 0}}, "response", "7", "19");
    Row("response 19 is the fast end", {{4, 19}}, "response", "7", "0");
    Row("response 25 clamps", {{4, 25}}, "response", "7", "0");
    // The low byte 0x05 is 5, which gives 19 - 5 = 14.
    Row("response ignores the high byte", {{4, 0x0105}}, "response", "7", "14");
    // Only the low byte counts: 256 has a zero low byte and so reads as off, while any non-zero
    // low byte, such as 2, reads as on.
    Row("auto light 256 is off", {{5, 256}}, "autolight", "on", "off");
    Row("auto light 2 is on", {{5, 2}}, "autolight", "off", "on");
    // The digits slider stops at 99; the bar reads only the low byte, so 0x0114 gives 0x14, which
    // is 20.
    Row("digits 200 clamps", {{6, 200}}, "numbers", "1", "99");
    Row("bar ignores the high byte", {{7, 0x0114}}, "bar", "1", "20");
    Row("limiter on", {{8, 1}}, "limiter", "off", "on|enabled|Limiter function");
    // 0x0100 has a zero low byte, so the limiter is unchecked though the whole value is not zero.
    Row("limiter ignores the high byte", {{8, 0x0100}}, "limiter", "on", "off|enabled|Limiter function");
    // The sanction delay is held at 10 or above and the reset time at 60 or below, so 5 gives 10
    // and 70 gives 60.
    Row("sanction delay 5 clamps", {{9, 5}}, "sanction", "20", "10");
    Row("sanction reset 70 clamps", {{10, 70}}, "reset", "20", "60");
    Row("SPL reduction on", {{11, 1}}, "spl", "off", "on|enabled");

    // The variant without the limiter: the limiter group ends unchecked and disabled, with "(not
    // supported)" added to its title, while the SPL check box keeps its preset state but is
    // disabled.
    QTest::newRow("eight records: limiter") << false << QMapIntInt() << -1 << "limiter" << "on"
                                            << "off|disabled|Limiter function (not supported)";
    QTest::newRow("eight records: SPL kept") << false << QMapIntInt() << -1 << "spl" << "on"
                                             << "on|disabled";
    // A list of 11 records, indices 0 to 10, holds the limiter at index 8 but not the SPL setting
    // at index 11.
    QTest::newRow("ends before SPL: limiter") << true << QMapIntInt() << 11 << "limiter" << "off"
                                              << "off|enabled|Limiter function";
    QTest::newRow("ends before SPL: SPL kept") << true << QMapIntInt() << 11 << "spl" << "on"
                                               << "on|disabled";
    QTest::newRow("empty list: limiter") << true << QMapIntInt() << 0 << "limiter" << "on"
                                         << "off|disabled|Limiter function (not supported)";
    QTest::newRow("empty list: SPL kept") << true << QMapIntInt() << 0 << "spl" << "on" << "on|disabled";
    // A list that is empty, or that holds only index 0, changes no control's value.
    QTest::newRow("empty list: no value changes") << true << QMapIntInt() << 0 << "values" << ""
                                                  << "unchanged";
    QTest::newRow("only index 0: no value changes") << true << QMapIntInt() << 1 << "values" << ""
                                                    << "unchanged";
}

// Filling the controls from the meter's list sends nothing back, however the
// controls clamp or truncate the meter's values; the list keeps them as read.
void TestMainWindow::fillSendsNothing()
{
    QFETCH(bool, withLimiter);
    QFETCH(QMapIntInt, values);
    QFETCH(int, listLength);
    QFETCH(QString, key);
    QFETCH(QString, preset);
    QFETCH(QString, shown);
    // The meter variant decides how many records the list has when ListLength is -1.
    SimMeterDevice Device(withLimiter ? CSimMeter::Variant::WithLimiter
                                      : CSimMeter::Variant::WithoutLimiter);
    Device.SetReplyFilter(ListFilter(values, listLength));
    auto pWindow = MakeWindow();
    Ui_MainWindow &Ui = Access::Ui(*pWindow);
    // The preset is applied before Before is taken, so "unchanged" rows compare against the preset
    // form.
    PresetControl(Ui, key, preset);
    const QString Before = ControlValues(Ui);

    Access::ConnectTick(*pWindow);

    QVERIFY(Access::IsConnected(*pWindow));
    if (shown == "unchanged")
        QCOMPARE(ControlValues(Ui), Before);
    else
        QCOMPARE(ShownControl(Ui, key), shown);
    // Only identity and list reads may be sent: no get and no set, whatever the fill did to the
    // controls.
    for (const auto &[Command, Index] : Device.WrittenRequests())
        QVERIFY2(Command == CMD_SYSINFO || Command == CMD_PARAM_INFO,
                 qPrintable(QStringLiteral("sent command %1 for index %2").arg(Command).arg(Index)));
    const CAppParameterList &List = Access::Parameters(*pWindow);
    // The list keeps the raw values as read, not what the controls show: 200 stays 200 for the
    // correction though its slider shows 12.
    for (auto It = values.cbegin(); It != values.cend(); ++It)
        QCOMPARE(List.at(It.key()).m_Value, static_cast<quint16>(It.value()));
    // The meter's own settings are as before the connection.
    const CSimMeter Untouched(withLimiter ? CSimMeter::Variant::WithLimiter
                                          : CSimMeter::Variant::WithoutLimiter);
    for (quint8 Index = 0; Index < Device.Meter().GetSettingCount(); ++Index) {
        quint16 Held = 0;
        quint16 Default = 0;
        QVERIFY(Device.Meter().GetSetting(Index, Held));
        QVERIFY(Untouched.GetSetting(Index, Default));
        QCOMPARE(Held, Default);
    }
}

// A reconnection fills the controls again: options that the new list lacks
// are disabled again, and a filter code outside A, B and C leaves the
// selected button selected.
void TestMainWindow::refillAfterReconnect()
{
    SimMeterDevice Device;
    // The first list selects filter C and turns the limiter on, so the second fill has something
    // to undo.
    Device.SetReplyFilter(ListFilter({{PARAM_INPUT_FILTER, 2}, {PARAM_LIMITER_FUNCTION, 1}}, -1));
    auto pWindow = MakeWindow();
    Ui_MainWindow &Ui = Access::Ui(*pWindow);
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));
    QCOMPARE(ShownControl(Ui, "filter"), QStringLiteral("C|dB(C)"));
    QCOMPARE(ShownControl(Ui, "limiter"), QStringLiteral("on|enabled|Limiter function"));
    QCOMPARE(ShownControl(Ui, "spl"), QStringLiteral("off|enabled"));

    // The second list carries filter code 3 and stops after 8 records, indices 0 to 7, so it holds
    // neither the limiter at index 8 nor the SPL setting at index 11.
    Device.SetReplyFilter(ListFilter({{PARAM_INPUT_FILTER, 3}}, 8));
    // No alive event has been seen, so one watchdog tick is enough to ask for the reconnect that
    // the connect tick then makes.
    Access::WatchdogTick(*pWindow);
    Access::ConnectTick(*pWindow);

    QVERIFY(Access::IsConnected(*pWindow));
    // Code 3 leaves button C selected from the first list, while the label changes to dB(?).
    QCOMPARE(ShownControl(Ui, "filter"), QStringLiteral("C|dB(?)"));
    QCOMPARE(ShownControl(Ui, "limiter"),
             QStringLiteral("off|disabled|Limiter function (not supported)"));
    QCOMPARE(ShownControl(Ui, "spl"), QStringLiteral("off|disabled"));
    // Neither fill wrote anything back to the meter.
    QCOMPARE(CountRequests(Device, CMD_PARAM_SET), 0);
}

void TestMainWindow::eventIsShown_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("data");
    QTest::addColumn<int>("before"); // data of an event of the same type first; -1 none
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("shown");

    // The top bit of the readout's data marks a red readout; the rest is in tenths of a dB, with
    // the tenths dropped: 945 gives 94.
    const int Red = 0x8000;
    QTest::newRow("readout red 94.5") << int{EV_SPL_VALUE} << (Red | 945) << 700 << "readout" << "94|red";
    // Values below 500 show "--"; 500 is the first that shows digits. 0x7FFF, which is 32767,
    // shows 3276.
    QTest::newRow("readout 49.9") << int{EV_SPL_VALUE} << 499 << 700 << "readout" << "--|";
    QTest::newRow("readout 50.0") << int{EV_SPL_VALUE} << 500 << 700 << "readout" << "50|";
    QTest::newRow("readout red 49.9") << int{EV_SPL_VALUE} << (Red | 499) << 700 << "readout" << "--|red";
    QTest::newRow("readout 1000 dB") << int{EV_SPL_VALUE} << 10000 << 700 << "readout" << "1000|";
    QTest::newRow("readout largest") << int{EV_SPL_VALUE} << 0x7FFF << 700 << "readout" << "3276|";
    // A red readout first and then a plain one: the red style must be cleared again.
    QTest::newRow("readout colour back") << int{EV_SPL_VALUE} << 700 << (Red | 700) << "readout" << "70|";

    // The data is read as signed tenths of a dB: 0xFFFF is -0.1 and 0x8000 is -3276.8. Everything
    // up to 51.9 dB shows 1, 52.0 dB is the first step up, and from 122.0 dB on the bar stays at
    // 37.
    QTest::newRow("vu 50.0 dB") << int{EV_SPL_VUBAR} << 500 << 1000 << "vu" << "1";
    QTest::newRow("vu 51.9 dB") << int{EV_SPL_VUBAR} << 519 << 1000 << "vu" << "1";
    QTest::newRow("vu -0.1 dB") << int{EV_SPL_VUBAR} << 0xFFFF << 1000 << "vu" << "1";
    QTest::newRow("vu -3276.8 dB") << int{EV_SPL_VUBAR} << 0x8000 << 1000 << "vu" << "1";
    QTest::newRow("vu 52.0 dB") << int{EV_SPL_VUBAR} << 520 << 1000 << "vu" << "2";
    QTest::newRow("vu 121.9 dB") << int{EV_SPL_VUBAR} << 1219 << 1000 << "vu" << "36";
    QTest::newRow("vu 122.0 dB") << int{EV_SPL_VUBAR} << 1220 << 1000 << "vu" << "37";
    QTest::newRow("vu 3276.7 dB") << int{EV_SPL_VUBAR} << 0x7FFF << 1000 << "vu" << "37";

    QTest::newRow("filter A") << int{EV_SPL_FILTER} << 1 << 2 << "filter" << "dB(A)";
    QTest::newRow("filter B") << int{EV_SPL_FILTER} << 0 << 2 << "filter" << "dB";
    // The high byte is ignored, so 0x0102 shows dB(C).
    QTest::newRow("filter C, high byte 1") << int{EV_SPL_FILTER} << 0x0102 << 1 << "filter" << "dB(C)";
    QTest::newRow("filter code 3") << int{EV_SPL_FILTER} << 3 << 1 << "filter" << "dB(?)";

    // The top bit marks the meter's own make of microphone; the micdetect number is the low ten
    // bits, so 0x7C00 shows 0.
    QTest::newRow("mic detector, own make") << int{EV_MIC_MICDETECTOR} << (0x8000 | 291) << 5
                                            << "micdetect" << "291 Kavro mic!";
    QTest::newRow("mic detector, other") << int{EV_MIC_MICDETECTOR} << 291 << 5 << "micdetect"
                                         << "291 No mic or unknown mic.";
    QTest::newRow("mic detector, bits 10-14 only") << int{EV_MIC_MICDETECTOR} << 0x7C00 << 5
                                                   << "micdetect" << "0 No mic or unknown mic.";
    QTest::newRow("mic type, other") << int{EV_MIC_MICTYPE} << 291 << 5 << "mictype" << "291 Unknown mic.";
    // The mic type also shows only the low ten bits: 0x7FFF gives 1023.
    QTest::newRow("mic type, own make") << int{EV_MIC_MICTYPE} << (0x8000 | 0x7FFF) << 5 << "mictype"
                                        << "1023 Kavro mic!";
    // These values are shown as signed 16-bit numbers, so 0xFFFF gives -1.
    QTest::newRow("average peak -1") << int{EV_MIC_AVERAGE_PEAK} << 0xFFFF << 5 << "peak" << "-1";
    QTest::newRow("average peak 1234") << int{EV_MIC_AVERAGE_PEAK} << 1234 << 5 << "peak" << "1234";
    QTest::newRow("ambient light -1") << int{EV_AMBIENTLIGHT} << 0xFFFF << 5 << "ambient" << "-1";
    QTest::newRow("ambient light 300") << int{EV_AMBIENTLIGHT} << 300 << 5 << "ambient" << "300";

    // An alive event changes nothing on the panel, whatever data it carries.
    QTest::newRow("alive") << int{EV_SYS_ALIVE} << 0 << -1 << "alive" << "";
    QTest::newRow("alive, any data") << int{EV_SYS_ALIVE} << 0xFFFF << -1 << "alive" << "";

    // addRow formats the number into the row's name; each of these types must leave the panel
    // unchanged.
    for (int Unknown : {0, 2, 55, 255})
        QTest::addRow("type %d changes nothing", Unknown) << Unknown << 0x1234 << -1 << "nothing" << "";
}

void TestMainWindow::eventIsShown()
{
    QFETCH(int, type);
    QFETCH(int, data);
    QFETCH(int, before);
    QFETCH(QString, key);
    QFETCH(QString, shown);
    SimMeterDevice Device;
    auto pWindow = MakeWindow();
    Ui_MainWindow &Ui = Access::Ui(*pWindow);
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));

    std::vector<std::pair<quint8, quint16>> Events;
    // A negative before value means no earlier event; otherwise the same type is sent first, so
    // the row's event must change what that one showed.
    if (before >= 0)
        Events.emplace_back(static_cast<quint8>(type), static_cast<quint16>(before));
    Events.emplace_back(static_cast<quint8>(type), static_cast<quint16>(data));
    // An alive event last: once it is seen, the events before it are shown.
    if (type != EV_SYS_ALIVE)
        Events.emplace_back(EV_SYS_ALIVE, 0);
    const PanelState Before = Displayed(Ui);
    // The flag is clear after the connect, so the wait below can pass only on the injected alive
    // event.
    QVERIFY(!Access::IsAliveSeen(*pWindow));
    // A count of zero would mean no report was injected at all.
    QVERIFY(Device.InjectEvents(Events) > 0);
    QTRY_VERIFY_WITH_TIMEOUT(Access::IsAliveSeen(*pWindow), EventWaitMs);

    if (key == "readout") {
        const QStringList Fields = shown.split(QLatin1Char('|'));
        // A red readout is shown through this exact style sheet; otherwise the style sheet is
        // empty.
        QCOMPARE(Ui.lcdNumberDigits->styleSheet(),
                 Fields.at(1) == "red" ? QStringLiteral("QLCDNumber{color: red;}") : QString());
        // What the readout shows, compared with itself showing the text.
        const QImage Shown = Ui.lcdNumberDigits->grab().toImage();
        Ui.lcdNumberDigits->display(Fields.at(0));
        QCOMPARE(Shown, Ui.lcdNumberDigits->grab().toImage());
        Ui.lcdNumberDigits->display(QStringLiteral("88"));
        QVERIFY(Shown != Ui.lcdNumberDigits->grab().toImage());
    } else if (key == "nothing" || key == "alive") {
        // Alive events and unknown types must leave every part of the panel, the readout image
        // included, exactly as it was.
        QVERIFY(Displayed(Ui) == Before);
    } else {
        QCOMPARE(ShownEvent(Ui, key), shown);
    }
}

// The front panel painted through the paint caches looks as it does painted
// as it comes, in every state of a run of events: readouts and bar positions
// first shown and shown again, "--", the red readout and back, a new filter
// label, and a readout changed other than through the event slot.
void TestMainWindow::frontPanelLooksTheSameFromPaintCaches()
{
    struct Step
    {
        quint8 type;
        quint16 data;
    };
    constexpr quint16 Red = 0x8000;
    // The steps repeat earlier values so that the caches are hit, go below 50.0 dB for "--", turn
    // red and back, change the filter label, and send bar levels beyond both ends of the bar.
    const std::vector<Step> Steps = {
        {EV_SPL_VALUE, 876},       {EV_SPL_VUBAR, 876},       {EV_SPL_VALUE, 881},      {EV_SPL_VUBAR, 905},
        {EV_SPL_VALUE, 876},       {EV_SPL_VUBAR, 876},       {EV_SPL_VALUE, 400},      {EV_SPL_VALUE, Red | 1023},
        {EV_SPL_VUBAR, 1023},      {EV_SPL_VALUE, Red | 1023}, {EV_SPL_VALUE, 881},     {EV_SPL_FILTER, 2},
        {EV_SPL_VALUE, Red | 400}, {EV_SPL_VUBAR, 300},       {EV_SPL_VALUE, 876},      {EV_SPL_VUBAR, 1300},
        {EV_SPL_FILTER, 1},        {EV_SPL_VALUE, 881},       {EV_SPL_VUBAR, 905},
    };
    auto pCached = MakeWindow();
    auto pPlain = MakeWindow();
    // With its caches dropped, the second window paints everything as it comes and serves as the
    // reference.
    Access::DropPaintCaches(*pPlain);
    // Both windows must be shown and exposed, since the comparison grabs what is on the screen.
    pCached->show();
    pPlain->show();
    QVERIFY(QTest::qWaitForWindowExposed(pCached.get()));
    QVERIFY(QTest::qWaitForWindowExposed(pPlain.get()));
    // What the backing store holds: what the user sees.
    const auto Shown = [](MainWindow &Window) {
        // Three rounds of posting and processing, so that updates posted while painting are
        // painted too before the grab.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        // grabWindow reads the screen area of the window, not the widget's own rendering, so a
        // stale cache would show in it.
        return Window.screen()->grabWindow(Window.winId()).toImage();
    };
    // The windows must already match before any event.
    QCOMPARE(Shown(*pCached), Shown(*pPlain));
    for (std::size_t i = 0; i < Steps.size(); ++i) {
        for (MainWindow *pWindow : {pCached.get(), pPlain.get()})
            Access::ShowEvent(*pWindow, Steps[i].type, Steps[i].data);
        // Compared after every step; the step number in the message tells which state differed.
        QVERIFY2(Shown(*pCached) == Shown(*pPlain), qPrintable(QStringLiteral("step %1").arg(i)));
    }
    for (MainWindow *pWindow : {pCached.get(), pPlain.get()})
        Access::Ui(*pWindow).lcdNumberDigits->display(QStringLiteral("0"));
    QVERIFY(Shown(*pCached) == Shown(*pPlain));
    for (MainWindow *pWindow : {pCached.get(), pPlain.get()})
        Access::ShowEvent(*pWindow, EV_SPL_VALUE, 400);
    QVERIFY(Shown(*pCached) == Shown(*pPlain));
}

void TestMainWindow::languageChangeRestoresTexts()
{
    SimMeterDevice Device;
    auto pWindow = MakeWindow();
    Ui_MainWindow &Ui = Access::Ui(*pWindow);
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));
    // The label is given a value first, so the language change is seen to replace it.
    QVERIFY(Device.InjectEvents({{EV_AMBIENTLIGHT, 321}}) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(Ui.label_AMBIENTLIGHT->text(), QStringLiteral("321"), EventWaitMs);
    QCOMPARE(Ui.groupBoxLimiterFunction->title(), QStringLiteral("Limiter function"));

    // The event is sent directly and handled at once, so no event loop is needed before the
    // checks.
    QEvent LanguageChange(QEvent::LanguageChange);
    QCoreApplication::sendEvent(pWindow.get(), &LanguageChange);

    // The label and the limiter title go back to the form's own texts, dropping both the value
    // shown and the title the fill had set.
    QCOMPARE(Ui.label_AMBIENTLIGHT->text(), QStringLiteral("AMBIENTLIGHT"));
    QCOMPARE(Ui.groupBoxLimiterFunction->title(), QStringLiteral("Limiter"));
    QCOMPARE(pWindow->windowTitle(), QStringLiteral("KAVRO KM-90 configuration"));
}

// The device list is cleared, stopping the read thread and closing the
// device, before the handler is destroyed; the meter keeps sending
// meanwhile.
void TestMainWindow::closingWhileConnectedStopsReadingFirst()
{
    SimMeterDevice Device;
    auto pWindow = MakeWindow();
    Access::ConnectTick(*pWindow);
    QVERIFY(Access::IsConnected(*pWindow));
    QVERIFY(Device.Interface().GetOpenHandleCount() > 0);

    // Both start at 1000, so a result of 0 can only come from the slot having run.
    std::size_t HandlesLeft = 1000;
    std::size_t ReadsLeft = 1000;
    // Runs as the handler is destroyed and records how many device handles and pending reads are
    // still open at that moment.
    QObject::connect(&Access::Handler(*pWindow), &QObject::destroyed, [&] {
        HandlesLeft = Device.Interface().GetOpenHandleCount();
        ReadsLeft = Device.Interface().GetPendingReadCount();
    });
    std::atomic<bool> bStop{false};
    // The sender keeps injecting events every millisecond until after the window is gone, so the
    // window closes while reads are still arriving.
    std::thread Sender([&] {
        while (!bStop.load()) {
            Device.InjectEvents({{EV_SPL_VALUE, 700}, {EV_SYS_ALIVE, 0}});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Waits until events are being read, so the close happens with a read in progress.
    QTRY_VERIFY_WITH_TIMEOUT(Access::IsAliveSeen(*pWindow), EventWaitMs);

    // close() returns true when the window accepted the close; reset() then destroys the window
    // together with its handler.
    QVERIFY(pWindow->close());
    pWindow.reset();
    // The sender is stopped only after the window is destroyed, so the meter keeps sending through
    // the whole teardown.
    bStop.store(true);
    Sender.join();

    QCOMPARE(HandlesLeft, std::size_t{0});
    QCOMPARE(ReadsLeft, std::size_t{0});
    // Once the device is closed, an injection delivers no report.
    QCOMPARE(Device.InjectEvents({{EV_SYS_ALIVE, 0}}), std::size_t{0});
}

void TestMainWindow::controlsAreAccessible_data()
{
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");

    // Rows with an empty name skip the name check and test only the role.
    QTest::newRow("correction slider") << "horizontalSliderMicCorrection" << int{QAccessible::Slider} << "";
    QTest::newRow("digits slider") << "verticalSliderIllumNumbers" << int{QAccessible::Slider} << "Numbers";
    QTest::newRow("bar slider") << "verticalSliderIllumBar" << int{QAccessible::Slider} << "VU meter";
    QTest::newRow("sanction delay") << "spinBoxSanctionTime" << int{QAccessible::SpinBox}
                                    << "Sanction delay time";
    QTest::newRow("lamp test") << "pushButtonLamptest" << int{QAccessible::Button} << "Lamp test";
    QTest::newRow("service button") << "pushButtonSet_USA__DUMMY" << int{QAccessible::Button} << "set to AA";
    QTest::newRow("auto light") << "checkBoxAutoLightCorrection" << int{QAccessible::CheckBox}
                                << "Auto ambient light correction";
    QTest::newRow("filter A") << "radioButton" << int{QAccessible::RadioButton} << "Ansi A weighted";
    QTest::newRow("VU bar") << "progressBarVu" << int{QAccessible::ProgressBar} << "";
}

void TestMainWindow::controlsAreAccessible()
{
    QFETCH(QString, objectName);
    QFETCH(int, role);
    QFETCH(QString, name);
    auto pWindow = MakeWindow();
    // The widget is looked up by its object name from the form; a missing name fails here rather
    // than crashing below.
    auto *pWidget = pWindow->findChild<QWidget *>(objectName);
    QVERIFY(pWidget);

    QAccessibleInterface *pInterface = QAccessible::queryAccessibleInterface(pWidget);
    QVERIFY(pInterface);
    // An interface that is not valid would give no useful role or text.
    QVERIFY(pInterface->isValid());
    QCOMPARE(static_cast<int>(pInterface->role()), role);
    if (!name.isEmpty())
        QCOMPARE(pInterface->text(QAccessible::Name), name);
    // Sliders must also give a value interface that follows a change made through the widget and
    // reports the slider's maximum.
    if (auto *pSlider = qobject_cast<QAbstractSlider *>(pWidget)) {
        QAccessibleValueInterface *pValue = pInterface->valueInterface();
        QVERIFY(pValue);
        // Three steps above the minimum, so the check cannot pass just because the slider happens
        // to sit at its minimum.
        pSlider->setValue(pSlider->minimum() + 3);
        QCOMPARE(pValue->currentValue().toInt(), pSlider->minimum() + 3);
        QCOMPARE(pValue->maximumValue().toInt(), pSlider->maximum());
    }
}

// The one test on the real timers: the first attempt comes with the first
// connect tick, about two seconds after construction, not before.
void TestMainWindow::firstAttemptComesWithTheConnectTimer()
{
    SimMeterDevice Device;
    QElapsedTimer Clock;
    Clock.start();
    // Built without MakeWindow, so the window's own timers keep running.
    MainWindow Window;
    QVERIFY(!Access::IsConnected(Window));

    // The 10000 ms bound is loose around the connect interval; the check after it shows that the
    // attempt was not made before the timer.
    QTRY_VERIFY_WITH_TIMEOUT(Access::IsConnected(Window), 10000);
    // At least half the connect interval must pass between construction and the connection.
    QVERIFY(Clock.elapsed() >= MainWindow::ConnectTimerIntervalMs / 2);
    QCOMPARE(StatusMessage(Window), QStringLiteral("Connected to KM-90. [sw-version 2.3]"));
}

int main(int argc, char *argv[])
{
    // The stored name and the static vector must exist before QApplication is built from them.
    ApplicationArguments::Init(argv[0]);
    // The application sees the vector that the tests change, while qExec below still parses the
    // real argc and argv for the test runner's own options.
    QApplication Application(ApplicationArguments::Count(), ApplicationArguments::Vector());
    TestMainWindow Test;
    // Records this source file's directory, which QFINDTESTDATA uses to find test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&Test, argc, argv);
}

#include "TestMainWindow.moc"
