/*
 * Shows a level meter's readings over USB HID and writes its settings back to it. A connect timer
 * tries to find the meter while no link is up or a reconnect was requested. On connect it reads
 * the identity record and the settings list, filling the controls with m_bFillingControls set so
 * that their change handlers send nothing. Asynchronous events from the data handler then drive
 * the readout, the VU bar and the labels. A watchdog timer requests a reconnect when no alive
 * event arrived between two of its ticks, and three paint caches cover the front panel, the
 * readout and the VU bar.
 */
#include "MainWindow.h"

#include "CPaintCache.h"
#include "ui_MainWindow.h"

#include "AppProtocol.h"
#include "CUsbHidDevice.h"
#include "CUsbHidPipe.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLCDNumber>
#include <QProgressBar>
#include <QRect>
#include <QScreen>
#include <QStringList>
#include <QTimerEvent>
#include <QWidget>

namespace {

const QString DebugOption = QStringLiteral("-debug");
const QString FailureStyleSheet = QStringLiteral("color: red;");
const QString RedReadoutStyleSheet = QStringLiteral("QLCDNumber{color: red;}");
const QString NoReadoutText = QStringLiteral("--");
const QString NoStyleSheet;

constexpr int TenthsPerDb = 10;
constexpr int VersionDigitBase = 10;
constexpr int HexBase = 16;
constexpr quint16 LowByteMask = 0x00FF;

// The service value that the debug group's button writes into setting 0.
constexpr int ServiceMarkerValue = 0xAA;
// The service command 184's value with -debug, and the lamp test's argument.
constexpr quint8 Command184Value = 0;
constexpr quint8 LamptestOnArgument = 1;

// Weighting-filter codes of the input filter setting and the filter event.
constexpr quint8 FilterCodeA = 1;
constexpr quint8 FilterCodeB = 0;
constexpr quint8 FilterCodeC = 2;

// Byte 1 of the identity record: the software version as tens and units.
constexpr int SwVersionByte = 1;

// Readout event: bit 15 red, bits 0-14 the level in tenths of a dB, shown
// from MinShownLevelTenths on.
constexpr quint16 ReadoutRedBit = 0x8000;
constexpr quint16 ReadoutLevelMask = 0x7FFF;
constexpr int MinShownLevelTenths = 500;

// VU bar: position 1 up to VuFloorDb, one more every VuDbPerPosition dB,
// VuMaxPosition at most.
constexpr int VuFloorDb = 50;
constexpr int VuDbPerPosition = 2;
constexpr int VuMinPosition = 1;
constexpr int VuMaxPosition = 37;

// Microphone events: bit 15 a microphone of the meter's own make, bits 0-9
// the reading.
constexpr quint16 MicOwnMakeBit = 0x8000;
constexpr quint16 MicReadingMask = 0x03FF;

// Readouts kept by the readout's paint cache: those of the last few levels.
constexpr int ReadoutCacheKeys = 4;

// Everything a progress bar's look depends on beyond its geometry, style,
// palette, font and value.
QString ProgressBarKey(const QProgressBar *pBar)
{
    // Each field is followed by a space, and the text and style sheet are separated by a newline,
    // so that adjacent fields stay apart in the key.
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7 ")
               .arg(pBar->minimum())
               .arg(pBar->maximum())
               .arg(int(pBar->isTextVisible()))
               .arg(int(pBar->alignment()))
               .arg(int(pBar->orientation()))
               .arg(int(pBar->invertedAppearance()))
               .arg(int(pBar->textDirection()))
           + pBar->text() + QLatin1Char('\n') + pBar->styleSheet();
}

bool HasDebugOption()
{
    // Re-read from the application's arguments on every call; it decides both the debug group's
    // visibility and the service steps on connect.
    return QCoreApplication::arguments().contains(DebugOption, Qt::CaseSensitive);
}

int LowByte(quint16 Value)
{
    // For example, 0x1234 gives 0x34.
    return Value & LowByteMask;
}

// Setting a style sheet re-polishes the widget even when the sheet is the
// same one: at the meter's event rate that took most of slot_pAsyncEvent's
// time, and a quarter of each connect tick's, for nothing anyone sees.
void SetStyleSheet(QWidget *pWidget, const QString &Sheet)
{
    if (pWidget->styleSheet() != Sheet)
        pWidget->setStyleSheet(Sheet);
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui_MainWindow>())
{
    ui->setupUi(this);
    // The front panel paints from pixels kept where it looks as it did
    // before: the panel itself, the last readouts, the VU bar's positions.
    m_ReadoutText = QString::number(ui->lcdNumberDigits->intValue());
    m_ReadoutValue = ui->lcdNumberDigits->value();
    // The panel's own look is kept once and copied back afterwards; the readout keeps its last few
    // levels, and the VU bar learns its fill positions.
    m_pFrontPanelCache = std::make_unique<CPaintCache>(ui->frameFrontPanel);
    m_pReadoutCache = std::make_unique<CPaintCache>(ui->lcdNumberDigits, [this] { return ReadoutKey(); },
                                                    ReadoutCacheKeys);
    QProgressBar *pVuBar = ui->progressBarVu;
    m_pVuBarCache = std::make_unique<CPaintCache>(pVuBar, [pVuBar] { return ProgressBarKey(pVuBar); },
                                                  [pVuBar] { return pVuBar->value(); });
    // Refresh runs on every value change and compares the new state with the one last put on
    // screen.
    connect(pVuBar, &QProgressBar::valueChanged, m_pVuBarCache.get(), &CPaintCache::Refresh);

    if (!HasDebugOption()) {
        ui->groupBoxDebug->hide();
        QRect Geometry = geometry();
        // The hidden group's height is taken off the bottom, and the top edge stays where it is.
        Geometry.setBottom(Geometry.bottom() - DebugGroupHeightPx);
        setGeometry(Geometry);
    }

    // The frame geometry is centred, so the window decoration is included; with no primary screen
    // the position is left unchanged.
    QRect Frame = frameGeometry();
    if (const QScreen *pScreen = QGuiApplication::primaryScreen())
        Frame.moveCenter(pScreen->availableGeometry().center());
    move(Frame.topLeft());

    m_ConnectTimerId = startTimer(ConnectTimerIntervalMs);
    m_WatchdogTimerId = startTimer(WatchdogTimerIntervalMs);
}

MainWindow::~MainWindow()
{
    // The caches go first, while their widgets still exist, so each can give back the opaque
    // attribute it set.
    m_pVuBarCache.reset();
    m_pReadoutCache.reset();
    m_pFrontPanelCache.reset();
    ui.reset();
    // No input report may reach the handler once it is gone.
    ClearDevices();
}

void MainWindow::timerEvent(QTimerEvent *pEvent)
{
    // Tries only while disconnected or after the watchdog asked for a reconnect, so a live link is
    // not reopened on every tick.
    if (pEvent->timerId() == m_ConnectTimerId
        && (!m_AppDataHandler.m_bConnected || m_bReconnectRequested)) {
        if (ConnectToDevice()) {
            // For example, byte value 23 shows as version 2.3.
            const int Version = m_AppDataHandler.m_SystemInfo.m_Data[SwVersionByte];
            ui->statusbar->showMessage(tr("Connected to KM-90. [sw-version %1.%2]")
                                           .arg(Version / VersionDigitBase)
                                           .arg(Version % VersionDigitBase),
                                       0);
            SetStyleSheet(ui->statusbar, NoStyleSheet);
        } else {
            ui->statusbar->showMessage(tr("Could not connect to KM-90."), 0);
            SetStyleSheet(ui->statusbar, FailureStyleSheet);
        }
    }

    // The first tick without an alive event clears the flag; the next one finds it still clear and
    // requests a reconnect, which the connect timer then carries out.
    if (pEvent->timerId() == m_WatchdogTimerId && m_AppDataHandler.m_bConnected) {
        if (m_bAliveSeen)
            m_bAliveSeen = false;
        else
            m_bReconnectRequested = true;
    }
}

void MainWindow::closeEvent(QCloseEvent *pEvent)
{
    pEvent->accept();
}

void MainWindow::changeEvent(QEvent *pEvent)
{
    QMainWindow::changeEvent(pEvent);
    if (pEvent->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

bool MainWindow::ConnectToDevice()
{
    m_UsbHidManager.SetFilter(MeterVendorId, MeterProductId, QString(), QString());
    // Drops the handler's pipe and the old device list before the new search, so no stale pipe
    // stays attached.
    ClearDevices();
    m_UsbHidManager.FindDevices();

    // No meter found: the link is marked down, so the next connect tick tries again.
    if (static_cast<quint8>(m_UsbHidManager.GetDeviceCount()) == 0) {
        m_AppDataHandler.m_bConnected = false;
        return false;
    }

    m_AppDataHandler.Init(this, SLOT(slot_DataAvailable(CAppDataHandler*,bool)),
                          SLOT(slot_pAsyncEvent(CAppDataHandler*,ev_event_t)),
                          SLOT(slot_pAsyncDebug(CAppDataHandler*,CAppReplyReport)), true);
    // The first pipe of the first device found is used.
    m_AppDataHandler.SetPipe(m_UsbHidManager.GetDevice(0)->GetPipe(0));
    m_AppDataHandler.StartReading();

    // Marked connected before the reads, since ReadSystemInfo and ReadSettings refuse to run
    // otherwise.
    m_AppDataHandler.m_bConnected = true;
    m_bReconnectRequested = false;

    // If either read fails, the link is marked down and the connect timer retries.
    if (!ReadSystemInfo() || !ReadSettings()) {
        m_AppDataHandler.m_bConnected = false;
        return false;
    }

    if (HasDebugOption()) {
        m_AppDataHandler.SendCommand184(Command184Value);
        quint16 Value = 0;
        // A failed read shows a mark, not a value the meter never sent.
        if (m_AppDataHandler.GetParameter(m_ParameterList, PARAM_USA__DUMMY, Value))
            ui->label_USA__DUMMY->setText(QString::number(LowByte(Value), HexBase).toUpper());
        else
            ui->label_USA__DUMMY->setText(NoReadoutText);
    }

    return m_AppDataHandler.m_bConnected;
}

bool MainWindow::ReadSystemInfo()
{
    if (!m_AppDataHandler.m_bConnected)
        return false;
    return m_AppDataHandler.ReadSystemInfo();
}

bool MainWindow::ReadSettings()
{
    if (!m_AppDataHandler.m_bConnected)
        return false;

    if (!m_AppDataHandler.ReadParameterList(m_ParameterList)) {
        ui->statusbar->showMessage(tr("Failed to retrieve current settings."), 0);
        SetStyleSheet(ui->statusbar, FailureStyleSheet);
        return false;
    }

    // Both limiter controls start disabled, and only entries present in the list enable them
    // again.
    ui->groupBoxLimiterFunction->setEnabled(false);
    ui->checkBoxSplReductionOnBar->setEnabled(false);
    bool bLimiterSupported = false;

    // Set while filling, so the change handlers below, through MaySend, send nothing back to the
    // meter.
    m_bFillingControls = true;
    // Entry 0 is skipped; each later index is matched directly against the parameter numbers.
    for (int i = 1; i < m_ParameterList.size(); ++i) {
        const quint16 Value = m_ParameterList.at(i).m_Value;
        const int Lo = LowByte(Value);
        switch (i) {
        case PARAM_INPUT_FILTER:
            ui->radioButton->setChecked(Lo == FilterCodeA);
            ui->radioButton_2->setChecked(Lo == FilterCodeB);
            ui->radioButton_3->setChecked(Lo == FilterCodeC);
            ShowFilterUnit(static_cast<quint8>(Lo));
            break;
        case PARAM_MIC_CORRECTION:
            // Mic correction is read as signed tenths of a dB; for example, 0xFFEC is -20 tenths,
            // and the slider shows -2.
            ui->horizontalSliderMicCorrection->setValue(static_cast<qint16>(Value) / TenthsPerDb);
            break;
        case PARAM_GREEN_RED_THRESHOLD:
            ui->horizontalSliderGreenRedThreshold->setValue(Value / TenthsPerDb);
            break;
        case PARAM_BAR_RESPONSE_TIME:
            // The slider runs the other way; for example, with maximum 10 a stored 3 shows as 7,
            // and the change handler subtracts again.
            ui->horizontalSliderBarResponseTime->setValue(
                ui->horizontalSliderBarResponseTime->maximum() - Lo);
            break;
        case PARAM_AUTO_LIGHT_CORRECTION:
            ui->checkBoxAutoLightCorrection->setChecked(Lo != 0);
            break;
        case PARAM_ILLUM_NUMBERS:
            ui->verticalSliderIllumNumbers->setValue(Lo);
            break;
        case PARAM_ILLUM_BAR:
            ui->verticalSliderIllumBar->setValue(Lo);
            break;
        case PARAM_LIMITER_FUNCTION:
            ui->groupBoxLimiterFunction->setEnabled(true);
            ui->groupBoxLimiterFunction->setChecked(Lo != 0);
            bLimiterSupported = true;
            break;
        case PARAM_SANCTION_TIME:
            ui->spinBoxSanctionTime->setValue(Lo);
            break;
        case PARAM_SANCTION_RESET_TIME:
            ui->spinBoxSanctionResetTime->setValue(Lo);
            break;
        case PARAM_SPL_REDUCTION_ON_BAR:
            ui->checkBoxSplReductionOnBar->setEnabled(true);
            ui->checkBoxSplReductionOnBar->setChecked(Lo != 0);
            break;
        default:
            break;
        }
    }
    m_bFillingControls = false;

    // Enabled state and title follow whether the list held the limiter entry at all.
    if (bLimiterSupported) {
        ui->groupBoxLimiterFunction->setEnabled(true);
        ui->groupBoxLimiterFunction->setTitle(tr("Limiter function"));
    } else {
        ui->groupBoxLimiterFunction->setChecked(false);
        ui->groupBoxLimiterFunction->setEnabled(false);
        ui->groupBoxLimiterFunction->setTitle(tr("Limiter function (not supported)"));
    }
    return true;
}

void MainWindow::ShowFilterUnit(quint8 Code)
{
    // Codes from both the settings list and the filter event end up here; an unknown code shows a
    // question mark rather than a wrong unit.
    switch (Code) {
    case FilterCodeA:
        ui->labelFilter->setText(tr("dB(A)"));
        break;
    case FilterCodeB:
        ui->labelFilter->setText(tr("dB"));
        break;
    case FilterCodeC:
        ui->labelFilter->setText(tr("dB(C)"));
        break;
    default:
        ui->labelFilter->setText(tr("dB(?)"));
        break;
    }
}

void MainWindow::ClearDevices()
{
    // The pipe is detached from the handler before the devices are cleared, so the handler holds
    // no pipe of a cleared device.
    m_AppDataHandler.SetPipe(nullptr);
    m_UsbHidManager.Clear();
}

bool MainWindow::MaySend() const
{
    // False while disconnected and while ReadSettings fills the controls, so programmatic changes
    // are not echoed to the meter.
    return m_AppDataHandler.m_bConnected && !m_bFillingControls;
}

void MainWindow::ShowReadout(const QString &Text)
{
    // Text and value are recorded together, so ReadoutKey can tell that the display still shows
    // what was recorded.
    ui->lcdNumberDigits->display(Text);
    m_ReadoutText = Text;
    m_ReadoutValue = ui->lcdNumberDigits->value();
}

QString MainWindow::ReadoutKey() const
{
    const QLCDNumber *pReadout = ui->lcdNumberDigits;
    // A value differing from the recorded one means the display changed by some other path and its
    // text is unknown; the empty key makes the cache neither keep nor use pixels.
    if (pReadout->value() != m_ReadoutValue)
        return QString();
    // The display settings come first, then the text and style sheet, so a red 62 and a plain 62
    // are kept as two looks.
    return QStringLiteral("%1 %2 %3 %4 ")
               .arg(pReadout->digitCount())
               .arg(int(pReadout->mode()))
               .arg(int(pReadout->segmentStyle()))
               .arg(int(pReadout->smallDecimalPoint()))
           + m_ReadoutText + QLatin1Char('\n') + pReadout->styleSheet();
}

void MainWindow::SendSetting(int Index, int Value)
{
    if (MaySend())
        m_AppDataHandler.SetParameter(m_ParameterList, Index, Value);
}

void MainWindow::on_spinBoxSanctionResetTime_valueChanged(int)
{
    SendSetting(PARAM_SANCTION_RESET_TIME, ui->spinBoxSanctionResetTime->value());
}

void MainWindow::on_spinBoxSanctionTime_valueChanged(int)
{
    SendSetting(PARAM_SANCTION_TIME, ui->spinBoxSanctionTime->value());
}

void MainWindow::on_groupBoxLimiterFunction_clicked(bool checked)
{
    SendSetting(PARAM_LIMITER_FUNCTION, checked ? 1 : 0);
}

void MainWindow::on_checkBoxAutoLightCorrection_clicked(bool checked)
{
    SendSetting(PARAM_AUTO_LIGHT_CORRECTION, checked ? 1 : 0);
}

void MainWindow::on_pushButtonLamptest_clicked()
{
    if (MaySend())
        m_AppDataHandler.Lamptest(LamptestOnArgument);
}

void MainWindow::on_verticalSliderIllumBar_valueChanged(int value)
{
    SendSetting(PARAM_ILLUM_BAR, value);
}

void MainWindow::on_verticalSliderIllumNumbers_valueChanged(int value)
{
    SendSetting(PARAM_ILLUM_NUMBERS, value);
}

void MainWindow::on_radioButton_3_clicked(bool)
{
    SendSetting(PARAM_INPUT_FILTER, FilterCodeC);
}

void MainWindow::on_radioButton_2_clicked(bool)
{
    SendSetting(PARAM_INPUT_FILTER, FilterCodeB);
}

void MainWindow::on_radioButton_clicked(bool)
{
    SendSetting(PARAM_INPUT_FILTER, FilterCodeA);
}

void MainWindow::on_horizontalSliderMicCorrection_valueChanged(int value)
{
    // The slider is in whole dB and is sent in tenths; for example, -2 sends -20.
    SendSetting(PARAM_MIC_CORRECTION, value * TenthsPerDb);
}

void MainWindow::on_horizontalSliderGreenRedThreshold_valueChanged(int value)
{
    SendSetting(PARAM_GREEN_RED_THRESHOLD, value * TenthsPerDb);
}

void MainWindow::on_horizontalSliderBarResponseTime_valueChanged(int value)
{
    // Inverted back; for example, with maximum 10, slider 7 sends 3.
    SendSetting(PARAM_BAR_RESPONSE_TIME, ui->horizontalSliderBarResponseTime->maximum() - value);
}

void MainWindow::slot_DataAvailable(CAppDataHandler *, bool)
{
}

void MainWindow::slot_pAsyncEvent(CAppDataHandler *, ev_event_t Event)
{
    switch (Event.type) {
    case EV_SYS_ALIVE:
        // Cleared again by the next watchdog tick in timerEvent.
        m_bAliveSeen = true;
        break;
    case EV_SPL_VALUE: {
        // Through SetStyleSheet, the sheet is replaced only when the red bit flips.
        SetStyleSheet(ui->lcdNumberDigits,
                      (Event.data & ReadoutRedBit) ? RedReadoutStyleSheet : NoStyleSheet);
        // For example, 0x81F4 is red with a level of 500 tenths and shows 50; any level below 500
        // tenths shows the dash mark.
        const int Level = Event.data & ReadoutLevelMask;
        if (Level < MinShownLevelTenths)
            ShowReadout(NoReadoutText);
        else
            ShowReadout(QStringLiteral("%1").arg(Level / TenthsPerDb));
        break;
    }
    case EV_SPL_VUBAR: {
        // Signed tenths. For example, 700 is 70 dB, giving position (70-50)/2+1 = 11; 50 dB or
        // less gives 1, and 122 dB or more is capped at 37.
        const int Db = static_cast<qint16>(Event.data) / TenthsPerDb;
        int Position = VuMinPosition;
        if (Db > VuFloorDb)
            Position = qMin((Db - VuFloorDb) / VuDbPerPosition + 1, VuMaxPosition);
        ui->progressBarVu->setValue(Position);
        break;
    }
    case EV_SPL_FILTER:
        ShowFilterUnit(static_cast<quint8>(LowByte(Event.data)));
        break;
    case EV_MIC_MICDETECTOR:
        // Bits 0-9 give the number and bit 15 picks the suffix; for example, 0x8123 shows 291
        // followed by the own-make text.
        ui->label_KAVRO_MIC_DETECT_ADC->setText(
            QString::number(Event.data & MicReadingMask)
            + ((Event.data & MicOwnMakeBit) ? tr(" Kavro mic!") : tr(" No mic or unknown mic.")));
        break;
    case EV_MIC_MICTYPE:
        ui->label_MIC_DETECT->setText(
            QString::number(Event.data & MicReadingMask)
            + ((Event.data & MicOwnMakeBit) ? tr(" Kavro mic!") : tr(" Unknown mic.")));
        break;
    case EV_MIC_AVERAGE_PEAK:
        // Read as signed 16-bit, so 0xFFFF shows -1.
        ui->label_MIC_AVERAGE_PEAK->setText(QString::number(static_cast<qint16>(Event.data)));
        break;
    case EV_AMBIENTLIGHT:
        ui->label_AMBIENTLIGHT->setText(QString::number(static_cast<qint16>(Event.data)));
        break;
    default:
        break;
    }
}

void MainWindow::slot_pAsyncDebug(CAppDataHandler *, CAppReplyReport)
{
}

void MainWindow::on_checkBoxSplReductionOnBar_clicked(bool checked)
{
    SendSetting(PARAM_SPL_REDUCTION_ON_BAR, checked ? 1 : 0);
}

void MainWindow::on_pushButtonSet_USA__DUMMY_clicked()
{
    // Goes through SendSetting, so nothing is sent while disconnected or while the controls are
    // being filled.
    SendSetting(PARAM_USA__DUMMY, ServiceMarkerValue);
}
