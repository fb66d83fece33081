#pragma once

#include "CAppDataHandler.h"
#include "CAppParameterList.h"
#include "CAppReplyReport.h"
#include "CUsbHidManager.h"
#include "ev_event_t.h"

#include <QMainWindow>
#include <QtGlobal>

#include <memory>

class CPaintCache;
class QCloseEvent;
class QEvent;
class QTimerEvent;
class Ui_MainWindow;

// The program's only window: the meter's front panel and settings.
//
// It owns the device manager, the meter protocol's handler and the meter's
// list of settings, and connects to the KM-90 on its own: every connect tick
// (ConnectTimerIntervalMs) it attaches to the first meter found while no
// connection stands or the watchdog asked for a new one; every watchdog
// tick (WatchdogTimerIntervalMs) it asks for a new connection when the
// meter sent no alive event since the last tick. Each attempt's outcome is
// shown on the status bar.
//
// Everything here runs on the GUI thread; the handler's signals, emitted on
// the pipe's read thread, arrive as queued calls. Requests to the meter
// block the GUI thread for their exchange.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr int ConnectTimerIntervalMs = 2000;
    static constexpr int WatchdogTimerIntervalMs = 3000;
    // Taken off the form's height when the debug group is hidden.
    static constexpr int DebugGroupHeightPx = 100;
    static constexpr quint16 MeterVendorId = 0x7A3C;
    static constexpr quint16 MeterProductId = 0x0011;

    // Builds the window from the form, hides the debug group unless the
    // application was started with "-debug", centres the window on the
    // primary screen and starts both timers. Attempts no connection.
    explicit MainWindow(QWidget *parent = nullptr);
    // Stops the pipe's reading before the handler and the manager go.
    ~MainWindow() override;

    MainWindow(const MainWindow &) = delete;
    MainWindow &operator=(const MainWindow &) = delete;

protected:
    void timerEvent(QTimerEvent *pEvent) override;
    void closeEvent(QCloseEvent *pEvent) override;
    void changeEvent(QEvent *pEvent) override;

private:
    // The connect routine: finds the meter, attaches the handler, reads the
    // identity and the settings. Returns the connected state.
    bool ConnectToDevice();
    // False while not connected, else the identity request's result.
    bool ReadSystemInfo();
    // Reads the meter's settings and fills the controls from them without
    // sending anything back. False while not connected or when the read
    // fails (then the status bar says so and no control changes).
    bool ReadSettings();
    // Sets the filter unit label for a weighting code (1 A, 0 B, 2 C).
    void ShowFilterUnit(quint8 Code);
    // Forgets the handler's pipe, then destroys every device with its pipes
    // (waiting for their read threads), so no pointer to a gone pipe stays.
    void ClearDevices();
    // Sends one setting while connected and not filling the controls; the
    // result is ignored.
    void SendSetting(int Index, int Value);
    // Whether the controls may send: connected and not being filled.
    bool MaySend() const;
    // Shows Text on the readout and notes it for the readout's paint cache.
    void ShowReadout(const QString &Text);
    // What the readout shows, for its paint cache; empty when it was changed
    // other than through ShowReadout.
    QString ReadoutKey() const;

    std::unique_ptr<Ui_MainWindow> ui;
    CUsbHidManager m_UsbHidManager;
    CAppDataHandler m_AppDataHandler;
    CAppParameterList m_ParameterList;
    int m_ConnectTimerId = 0;
    bool m_bAliveSeen = false;
    bool m_bReconnectRequested = false;
    int m_WatchdogTimerId = 0;
    // Set while ReadSettings fills the controls: value changes then come
    // from the meter and are not sent back to it.
    bool m_bFillingControls = false;
    // The readout's digits as last shown (QLCDNumber does not tell them),
    // and its value then.
    QString m_ReadoutText;
    double m_ReadoutValue = 0;
    // The front panel, the readout and the VU bar painted from pixels kept
    // (CPaintCache); they go before the widgets.
    std::unique_ptr<CPaintCache> m_pFrontPanelCache;
    std::unique_ptr<CPaintCache> m_pReadoutCache;
    std::unique_ptr<CPaintCache> m_pVuBarCache;

    // The tests read the state above and drive the timers through this.
    friend struct MainWindowTestAccess;

private slots:
    void on_spinBoxSanctionResetTime_valueChanged(int);
    void on_spinBoxSanctionTime_valueChanged(int);
    void on_groupBoxLimiterFunction_clicked(bool checked);
    void on_checkBoxAutoLightCorrection_clicked(bool checked);
    void on_pushButtonLamptest_clicked();
    void on_verticalSliderIllumBar_valueChanged(int value);
    void on_verticalSliderIllumNumbers_valueChanged(int value);
    void on_radioButton_3_clicked(bool checked);
    void on_radioButton_2_clicked(bool checked);
    void on_radioButton_clicked(bool checked);
    void on_horizontalSliderMicCorrection_valueChanged(int value);
    void on_horizontalSliderGreenRedThreshold_valueChanged(int value);
    void on_horizontalSliderBarResponseTime_valueChanged(int value);
    void slot_DataAvailable(CAppDataHandler *pAppDataHandler, bool Succes);
    void slot_pAsyncEvent(CAppDataHandler *pAppDataHandler, ev_event_t Event);
    void slot_pAsyncDebug(CAppDataHandler *pAppDataHandler, CAppReplyReport Report);
    void on_checkBoxSplReductionOnBar_clicked(bool checked);
    void on_pushButtonSet_USA__DUMMY_clicked();
};
