#pragma once

// km90-sim as a child process with its log (--log), for the end-to-end
// tests: where its tree is, and every line it has printed, searched while
// the Qt event loop runs.

#include "ChildProcess.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <csignal>
#include <functional>

class SimProcess
{
public:
    using LineTest = std::function<bool(const QString &)>;

    // Starts km90-sim with --log, --exit-with-parent and its tree in a
    // temporary directory, plus Arguments, and waits for the line that says
    // where the tree is. False when it did not start or say so in time.
    bool Start(const QStringList &Arguments = {});

    // The settings that lead the hidraw provider to the simulated meter.
    QString SysRoot() const { return m_SysRoot; }
    QString DevRoot() const { return m_DevRoot; }
    QStringList Environment() const;

    // Unplugs the meter or plugs it in again.
    bool ToggleAttachment() const { return m_Process.Signal(SIGUSR1); }

    // Takes in the lines printed since the last call.
    void Collect();
    // Every line printed so far (as far as collected), oldest first.
    const QStringList &Lines() const { return m_Lines; }
    // The index of the first line from From on that passes Test; -1 when none
    // does.
    int Find(const LineTest &Test, int From = 0) const;
    // Collects lines, running the event loop (where there is an application
    // object), until one from From on passes Test; its index, or -1 after
    // TimeoutMs.
    int WaitFor(const LineTest &Test, int TimeoutMs, int From = 0);

    // Tests for the log's lines.
    static LineTest Exactly(const QString &Text);
    static LineTest StartsWith(const QString &Text);
    // The data of every event of EventName in a "sent events" line.
    static QList<quint16> EventData(const QString &Line, const QString &EventName);

    // A connection as the meter sees it: the identity asked for, then the
    // whole settings list read, up to the empty record past its end. The
    // index of that last line, the first such from From on; -1 when the log
    // has none.
    int FindConnection(int From = 0) const;
    int WaitForConnection(int TimeoutMs, int From = 0);

private:

    QTemporaryDir m_Root;
    ChildProcess m_Process;
    QString m_SysRoot;
    QString m_DevRoot;
    QStringList m_Lines;
};
