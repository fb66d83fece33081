#pragma once

#include "CPaintCache.h"
#include "MainWindow.h"
#include "ui_MainWindow.h"

#include <QCoreApplication>
#include <QTimerEvent>

// The tests' way into MainWindow (a friend of it): its form, handler and
// flags, and its two timers, which a test stops and ticks by hand.
struct MainWindowTestAccess
{
    static Ui_MainWindow &Ui(MainWindow &Window) { return *Window.ui; }
    static CAppDataHandler &Handler(MainWindow &Window) { return Window.m_AppDataHandler; }
    static CAppParameterList &Parameters(MainWindow &Window) { return Window.m_ParameterList; }
    static bool IsConnected(const MainWindow &Window) { return Window.m_AppDataHandler.m_bConnected; }
    static bool IsAliveSeen(const MainWindow &Window) { return Window.m_bAliveSeen; }
    static bool IsReconnectRequested(const MainWindow &Window) { return Window.m_bReconnectRequested; }
    static int ConnectTimerId(const MainWindow &Window) { return Window.m_ConnectTimerId; }
    static int WatchdogTimerId(const MainWindow &Window) { return Window.m_WatchdogTimerId; }

    // Stops the real timers; the window keeps their ids for the ticks below.
    static void StopTimers(MainWindow &Window)
    {
        Window.killTimer(Window.m_ConnectTimerId);
        Window.killTimer(Window.m_WatchdogTimerId);
    }
    // Starts them again, as the constructor does.
    static void StartTimers(MainWindow &Window)
    {
        Window.m_ConnectTimerId = Window.startTimer(MainWindow::ConnectTimerIntervalMs);
        Window.m_WatchdogTimerId = Window.startTimer(MainWindow::WatchdogTimerIntervalMs);
    }
    static void Tick(MainWindow &Window, int TimerId)
    {
        QTimerEvent Event(TimerId);
        QCoreApplication::sendEvent(&Window, &Event);
    }
    static void ConnectTick(MainWindow &Window) { Tick(Window, Window.m_ConnectTimerId); }
    static void WatchdogTick(MainWindow &Window) { Tick(Window, Window.m_WatchdogTimerId); }

    // One meter event into the window's event slot, as the handler's queued
    // signal delivers it.
    static void ShowEvent(MainWindow &Window, quint8 Type, quint16 Data)
    {
        ev_event_t Event;
        Event.type = Type;
        Event.data = Data;
        Window.slot_pAsyncEvent(nullptr, Event);
    }
    // The front panel painted as it comes, without the paint caches.
    static void DropPaintCaches(MainWindow &Window)
    {
        Window.m_pVuBarCache.reset();
        Window.m_pReadoutCache.reset();
        Window.m_pFrontPanelCache.reset();
    }
};
