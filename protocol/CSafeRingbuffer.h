#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>
#include <QtCore/qtsan_impl.h>
#include <QtGlobal>

#include <array>

// A fixed-capacity first-in, first-out queue guarded by its own mutex: one
// thread puts, another gets with a time-out.
//
// Entries are stored and handed out by assignment, so slots and the callers'
// values are independent copies. Every operation may be called from any
// thread; no thread may be inside an operation when the buffer is destroyed.
template <typename T, quint16 Capacity>
class CSafeRingbuffer
{
    static_assert(Capacity > 0, "a ring buffer needs at least one slot");

public:
    CSafeRingbuffer() = default;
    virtual ~CSafeRingbuffer() = default;
    CSafeRingbuffer(const CSafeRingbuffer &) = delete;
    CSafeRingbuffer &operator=(const CSafeRingbuffer &) = delete;

    // What Put does when the buffer is full: true drops the new entry (the
    // initial policy), false overwrites the oldest.
    void SetDropWhenFull(bool bDropWhenFull)
    {
        QMutexLocker Locker(&m_Mutex);
        m_bDropWhenFull = bDropWhenFull;
    }

    // Returns true when Entry went into a free slot; false when the buffer
    // was full (Entry dropped, or stored over the oldest entry). Wakes every
    // waiting Get in either case.
    bool Put(const T &Entry)
    {
        QMutexLocker Locker(&m_Mutex);
        bool bStored = false;
        if (m_Count < Capacity) {
            m_Buffer[m_WriteIndex] = Entry;
            m_WriteIndex = Next(m_WriteIndex);
            ++m_Count;
            m_HighWater = qMax(m_HighWater, m_Count);
            bStored = true;
        } else if (!m_bDropWhenFull) {
            m_Buffer[m_WriteIndex] = Entry;
            m_WriteIndex = Next(m_WriteIndex);
            m_ReadIndex = Next(m_ReadIndex);
        }
        m_NotEmpty.wakeAll();
        return bStored;
    }

    // Takes the oldest entry into Out, waiting at most TimeoutMs in all for
    // one to arrive (0: no wait). Returns false, with Out unchanged, when
    // none came in time.
    bool Get(T &Out, quint32 TimeoutMs)
    {
        QMutexLocker Locker(&m_Mutex);
        const QDeadlineTimer Deadline(qint64(TimeoutMs), Qt::PreciseTimer);
        while (m_Count == 0) {
            if (Deadline.hasExpired())
                return false;
            WaitNotEmpty(Deadline);
        }
        Out = m_Buffer[m_ReadIndex];
        m_ReadIndex = Next(m_ReadIndex);
        if (--m_Count == 0) {
            m_ReadIndex = 0;
            m_WriteIndex = 0;
        }
        m_NotFull.wakeAll();
        return true;
    }

    // Empties the buffer. The slots keep their contents until overwritten,
    // the high-water mark keeps its value, and no waiter is woken.
    void Clear()
    {
        QMutexLocker Locker(&m_Mutex);
        m_Count = 0;
        m_WriteIndex = 0;
        m_ReadIndex = 0;
    }

protected:
    // Waits on m_NotEmpty; the caller holds m_Mutex.
    void WaitNotEmpty(const QDeadlineTimer &Deadline)
    {
#ifdef QT_BUILDING_UNDER_TSAN
        // Qt's inline mutex code tells ThreadSanitizer of every lock and
        // unlock, but the library that releases and retakes the mutex inside
        // the wait is not built with it. Tell it of those two here.
        QtTsan::mutexPreUnlock(&m_Mutex, 0u);
        QtTsan::mutexPostUnlock(&m_Mutex, 0u);
#endif
        m_NotEmpty.wait(&m_Mutex, Deadline);
#ifdef QT_BUILDING_UNDER_TSAN
        QtTsan::mutexPreLock(&m_Mutex, 0u);
        QtTsan::mutexPostLock(&m_Mutex, 0u, 0);
#endif
    }

    static quint16 Next(quint16 Index) { return Index + 1 == Capacity ? 0 : quint16(Index + 1); }

    // Guarded by m_Mutex.
    std::array<T, Capacity> m_Buffer {};
    quint16 m_Count = 0;
    quint16 m_WriteIndex = 0;
    quint16 m_ReadIndex = 0;
    quint16 m_HighWater = 0;
    bool m_bDropWhenFull = true;

    QMutex m_Mutex;
    QWaitCondition m_NotEmpty;
    QWaitCondition m_NotFull;
};
