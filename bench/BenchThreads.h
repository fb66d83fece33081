// The pipe's read thread as /proc shows it: its task folder and its
// voluntary context switches (each sleep it goes into after waking).
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

// Qt names a QThread after its class, cut to the kernel's 15 characters.
inline const QByteArray &ReadThreadName()
{
    static const QByteArray Name = "CUsbHidPipeRead";
    return Name;
}

// The read thread's task folder in /proc; empty when there is none.
inline QString ReadThreadTask()
{
    const QDir Tasks(QStringLiteral("/proc/self/task"));
    for (const QString &Tid : Tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile Comm(Tasks.filePath(Tid + QStringLiteral("/comm")));
        if (Comm.open(QIODevice::ReadOnly) && Comm.readAll().trimmed() == ReadThreadName())
            return Tasks.filePath(Tid);
    }
    return QString();
}

// -1 when the task has gone.
inline long VoluntarySwitches(const QString &Task)
{
    QFile Status(Task + QStringLiteral("/status"));
    if (!Status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &Line : Status.readAll().split('\n')) {
        if (Line.startsWith("voluntary_ctxt_switches:"))
            return Line.mid(Line.indexOf(':') + 1).trimmed().toLong();
    }
    return -1;
}
