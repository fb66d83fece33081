#pragma once

// A child process for the tests and the benchmarks, started with posix_spawn:
// QProcess's fork confuses ThreadSanitizer about the threads that this
// process starts afterwards. Used from one thread.

#include <QString>
#include <QStringList>

#include <sys/types.h>

class ChildProcess
{
public:
    ChildProcess() = default;
    // Sends SIGTERM to a child that still runs and reaps it.
    ~ChildProcess();

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts Program with Arguments and this process's environment, changed
    // by Environment: "KEY=value" sets KEY, "KEY" alone removes it. With
    // bCaptureOutput the child's stdout goes to a pipe that ReadLines
    // drains; otherwise it shares this process's. Returns false when the
    // child could not start or one runs already.
    bool Start(const QString &Program, const QStringList &Arguments,
               const QStringList &Environment = {}, bool bCaptureOutput = false);

    // The complete lines written to the captured stdout since the last
    // call, without waiting; none when nothing is captured.
    QStringList ReadLines();
    // Waits up to TimeoutMs for a line and returns the lines read then.
    QStringList WaitForLines(int TimeoutMs);

    // False when no child runs.
    bool Signal(int Signal) const;

    // Waits up to TimeoutMs for the child to end and reaps it; true when it
    // has ended (also when it had been reaped before).
    bool WaitForExit(int TimeoutMs);
    // Whether the child ended by returning or calling exit, and its code;
    // meaningful once WaitForExit returned true.
    bool ExitedNormally() const { return m_bExited; }
    int ExitCode() const { return m_ExitCode; }
    // The status waitpid gave, as text, for failure messages.
    QString Describe() const;

    pid_t Pid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
    bool m_bReaped = false;
    bool m_bExited = false;
    int m_ExitCode = -1;
    int m_TermSignal = 0;
    int m_OutputFd = -1;
    QByteArray m_Pending;
};
