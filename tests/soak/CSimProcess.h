// km90-sim as a child process: started with posix_spawn (QProcess's fork
// confuses ThreadSanitizer about threads started later), its tree line
// read, unplugged and plugged in again by SIGUSR1, ended by SIGTERM (and
// SIGCONT, should it be stopped) when the object goes. GUI thread; one object per child.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

class CSimProcess
{
public:
    CSimProcess() = default;
    ~CSimProcess();

    CSimProcess(const CSimProcess &) = delete;
    CSimProcess &operator=(const CSimProcess &) = delete;

    // Starts pProgram with --exit-with-parent, --root (a new temporary
    // folder) and Options, and waits up to TimeoutMs for its tree line.
    // False when it did not start or said nothing in time.
    bool Start(const char *pProgram, const QStringList &Options, int TimeoutMs);

    // The next line of its output that starts with Prefix; empty when none
    // came within TimeoutMs. Lines before it are dropped.
    QString WaitForLine(const QString &Prefix, int TimeoutMs);
    // Every complete line of its output not taken yet, oldest first, without
    // waiting.
    QStringList ReadLines();
    // Sends Signal to the child; false when it is not running.
    bool Signal(int Signal) const;

    QString SysRoot() const { return m_SysRoot; }
    QString DevRoot() const { return m_DevRoot; }
    // The meter's node as first plugged in (hidraw0).
    QString NodePath() const { return m_DevRoot + QStringLiteral("/hidraw0"); }

private:
    // Reads what the pipe holds, waiting up to TimeoutMs for anything; false
    // once it has ended or nothing came.
    bool Fill(int TimeoutMs);
    // The next complete line out of m_Pending; false when it holds none.
    bool TakeLine(QByteArray &Line);

    QTemporaryDir m_Dir;
    pid_t m_Pid = -1;
    int m_Output = -1;
    QByteArray m_Pending; // output read but not taken as lines yet
    QString m_SysRoot;
    QString m_DevRoot;
};
