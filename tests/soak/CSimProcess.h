// km90-sim as a child process (ChildProcess, its output captured): its
// tree line read, unplugged and plugged in again by SIGUSR1, ended by
// SIGTERM (and SIGCONT, should it be stopped) by Stop or when the object
// goes. GUI thread; one child at a time, every one on the object's folder.
#pragma once

#include "../e2e/ChildProcess.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class CSimProcess
{
public:
    CSimProcess() = default;
    ~CSimProcess();

    CSimProcess(const CSimProcess &) = delete;
    CSimProcess &operator=(const CSimProcess &) = delete;

    // Starts pProgram with --exit-with-parent, --root (the object's
    // temporary folder) and Options, and waits up to TimeoutMs for its tree
    // line. False when it did not start or said nothing in time, or a child
    // runs already.
    bool Start(const char *pProgram, const QStringList &Options, int TimeoutMs);
    // Ends the child and waits for it, which removes its tree; Start may
    // then lay it out again on the same folder.
    void Stop();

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
    QTemporaryDir m_Dir;
    std::unique_ptr<ChildProcess> m_pChild;
    QStringList m_Lines; // read from its output but not taken yet
    QString m_SysRoot;
    QString m_DevRoot;
};
