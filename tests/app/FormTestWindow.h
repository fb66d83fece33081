#pragma once

#include "ui_MainWindow.h"

#include <QByteArray>
#include <QHash>
#include <QMainWindow>
#include <QVariant>

// Stand-in for the main window in the form's tests: a QMainWindow that is
// set up with Ui_MainWindow and declares the fifteen slots that the form
// connects by name, in the window's order. Each slot only records its call.
class FormTestWindow : public QMainWindow
{
    Q_OBJECT

public:
    // A non-empty presetObjectName is set before the form is set up.
    explicit FormTestWindow(const QString &presetObjectName = QString());

    Ui_MainWindow ui{};

    // How often the slot of this name (without its signature) ran.
    int calls(const QByteArray &slot) const { return m_calls.value(slot); }
    // Calls of all slots together.
    int totalCalls() const;
    // The argument of the slot's last call; invalid for a slot without one.
    QVariant lastArgument(const QByteArray &slot) const { return m_lastArgument.value(slot); }
    void resetCalls();

private slots:
    void on_spinBoxSanctionResetTime_valueChanged(int value) { record(__func__, value); }
    void on_spinBoxSanctionTime_valueChanged(int value) { record(__func__, value); }
    void on_groupBoxLimiterFunction_clicked(bool checked) { record(__func__, checked); }
    void on_checkBoxAutoLightCorrection_clicked(bool checked) { record(__func__, checked); }
    void on_pushButtonLamptest_clicked() { record(__func__, QVariant()); }
    void on_verticalSliderIllumBar_valueChanged(int value) { record(__func__, value); }
    void on_verticalSliderIllumNumbers_valueChanged(int value) { record(__func__, value); }
    void on_radioButton_3_clicked(bool checked) { record(__func__, checked); }
    void on_radioButton_2_clicked(bool checked) { record(__func__, checked); }
    void on_radioButton_clicked(bool checked) { record(__func__, checked); }
    void on_horizontalSliderMicCorrection_valueChanged(int value) { record(__func__, value); }
    void on_horizontalSliderGreenRedThreshold_valueChanged(int value) { record(__func__, value); }
    void on_horizontalSliderBarResponseTime_valueChanged(int value) { record(__func__, value); }
    void on_checkBoxSplReductionOnBar_clicked(bool checked) { record(__func__, checked); }
    void on_pushButtonSet_USA__DUMMY_clicked() { record(__func__, QVariant()); }

private:
    void record(const char *slot, const QVariant &argument);

    QHash<QByteArray, int> m_calls;
    QHash<QByteArray, QVariant> m_lastArgument;
};
