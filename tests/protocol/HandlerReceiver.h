#pragma once

#include "CAppDataHandler.h"
#include "TestReports.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QThread>

// A receiver with the window's three slots, for CAppDataHandler::Init.
// It records what arrives and on which thread; the records are read under
// a lock so that a test may look at them from another thread.
class CHandlerReceiver : public QObject
{
    Q_OBJECT

public:
    // Attaches Handler to this receiver's slots.
    void Attach(CAppDataHandler &Handler, bool bDropWhenFull = true)
    {
        Handler.Init(this, SLOT(slot_DataAvailable(CAppDataHandler*,bool)),
                     SLOT(slot_pAsyncEvent(CAppDataHandler*,ev_event_t)),
                     SLOT(slot_pAsyncDebug(CAppDataHandler*,CAppReplyReport)), bDropWhenFull);
    }

    struct CCall
    {
        CAppDataHandler *pHandler = nullptr;
        QThread *pThread = nullptr;
    };

    QList<bool> DataAvailable() const { QMutexLocker Locker(&m_Mutex); return Unshared(m_DataAvailable); }
    QList<ev_event_t> Events() const { QMutexLocker Locker(&m_Mutex); return Unshared(m_Events); }
    QList<QByteArray> DebugReports() const { QMutexLocker Locker(&m_Mutex); return Unshared(m_DebugReports); }
    QList<CCall> Calls() const { QMutexLocker Locker(&m_Mutex); return Unshared(m_Calls); }

public slots:
    void slot_DataAvailable(CAppDataHandler *pAppDataHandler, bool Succes)
    {
        QMutexLocker Locker(&m_Mutex);
        m_DataAvailable.append(Succes);
        m_Calls.append({ pAppDataHandler, QThread::currentThread() });
    }
    void slot_pAsyncEvent(CAppDataHandler *pAppDataHandler, ev_event_t Event)
    {
        QMutexLocker Locker(&m_Mutex);
        m_Events.append(Event);
        m_Calls.append({ pAppDataHandler, QThread::currentThread() });
    }
    void slot_pAsyncDebug(CAppDataHandler *pAppDataHandler, CAppReplyReport Report)
    {
        QMutexLocker Locker(&m_Mutex);
        m_DebugReports.append(ReportBytes(Report));
        m_Calls.append({ pAppDataHandler, QThread::currentThread() });
    }

private:
    // A copy that shares no data with List. A shared copy would be a data
    // race once it leaves the lock: a slot that appends on another thread
    // reads the shared reference count without ordering (relaxed) and, on
    // finding it 1 again, grows the very block that this thread read.
    template <typename T>
    static QList<T> Unshared(const QList<T> &List) { return QList<T>(List.cbegin(), List.cend()); }

    mutable QMutex m_Mutex;
    QList<bool> m_DataAvailable;
    QList<ev_event_t> m_Events;
    QList<QByteArray> m_DebugReports;
    QList<CCall> m_Calls;
};
