/*
 * Runs one child process through posix_spawn with a changed copy of this process's environment,
 * and can capture its stdout through a close-on-exec pipe whose read end ReadLines drains without
 * blocking. Bytes read wait in m_Pending until a newline completes them, so a partial line
 * survives to a later call. WaitForExit polls waitpid and records the status once; Signal and the
 * destructor check m_bReaped, so a pid is never signalled after it is reaped. The destructor asks
 * a running child to end with SIGTERM, sends SIGKILL if it outlasts the wait, and then closes the
 * pipe.
 */
#include "ChildProcess.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int ReapPollMs = 10;
constexpr int ReadChunkBytes = 4096;
constexpr int TerminateWaitMs = 10000;

// This process's environment with Changes applied ("KEY=value" or "KEY").
std::vector<std::string> ChangedEnvironment(const QStringList &Changes)
{
    // Takes the text up to the first '='. For a bare "KEY", find returns npos and substr keeps the
    // whole string, so both forms of change yield their key.
    auto keyOf = [](const std::string &Entry) { return Entry.substr(0, Entry.find('=')); };
    std::vector<std::string> Keys;
    for (const QString &Change : Changes)
        Keys.push_back(keyOf(Change.toStdString()));

    std::vector<std::string> Result;
    for (char **ppEntry = environ; *ppEntry != nullptr; ++ppEntry) {
        const std::string Entry = *ppEntry;
        bool bChanged = false;
        // Every entry whose key matches any change is dropped, whether that change sets or removes
        // it, and the setters are appended afterwards. Example: changes {"A=1", "B"} over A=0,
        // B=2, C=3 give C=3, A=1.
        for (const std::string &Key : Keys)
            bChanged |= keyOf(Entry) == Key;
        if (!bChanged)
            Result.push_back(Entry);
    }
    for (const QString &Change : Changes) {
        if (Change.contains(QLatin1Char('=')))
            Result.push_back(Change.toStdString());
    }
    return Result;
}

// Builds the null-terminated pointer array that argv and envp need. The pointers point into the
// strings' own buffers, so Strings must outlive the array and must not change while it is used.
std::vector<char *> Pointers(std::vector<std::string> &Strings)
{
    std::vector<char *> Result;
    for (std::string &String : Strings)
        Result.push_back(String.data());
    Result.push_back(nullptr);
    return Result;
}

} // namespace

ChildProcess::~ChildProcess()
{
    if (m_Pid > 0 && !m_bReaped) {
        ::kill(m_Pid, SIGTERM);
        if (!WaitForExit(TerminateWaitMs)) {
            ::kill(m_Pid, SIGKILL);
            WaitForExit(TerminateWaitMs);
        }
    }
    if (m_OutputFd >= 0)
        ::close(m_OutputFd);
}

bool ChildProcess::Start(const QString &Program, const QStringList &Arguments,
                         const QStringList &Environment, bool bCaptureOutput)
{
    if (m_Pid > 0)
        return false;
    int Output[2] = {-1, -1};
    // With O_CLOEXEC both pipe ends close in the child at exec. Only the dup2 copy on stdout stays
    // open, because a descriptor made by dup2 does not inherit close-on-exec.
    if (bCaptureOutput && ::pipe2(Output, O_CLOEXEC) != 0)
        return false;

    // Argv[0] is also the path handed to posix_spawn, which does not search PATH, so Program must
    // be a path.
    std::vector<std::string> ArgumentStrings{QFile::encodeName(Program).toStdString()};
    for (const QString &Argument : Arguments)
        ArgumentStrings.push_back(Argument.toStdString());
    std::vector<std::string> EnvironmentStrings = ChangedEnvironment(Environment);
    std::vector<char *> Argv = Pointers(ArgumentStrings);
    std::vector<char *> Envp = Pointers(EnvironmentStrings);

    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    if (bCaptureOutput)
        posix_spawn_file_actions_adddup2(&Actions, Output[1], STDOUT_FILENO);
    pid_t Pid = -1;
    const int Result = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), Envp.data());
    posix_spawn_file_actions_destroy(&Actions);
    // The parent drops its write end whether or not the spawn worked. While it stays open, the
    // reader would never see end of file after the child exits.
    if (bCaptureOutput)
        ::close(Output[1]);
    if (Result != 0) {
        if (bCaptureOutput)
            ::close(Output[0]);
        return false;
    }
    m_Pid = Pid;
    m_OutputFd = bCaptureOutput ? Output[0] : -1;
    return true;
}

QStringList ChildProcess::ReadLines()
{
    QStringList Lines;
    if (m_OutputFd < 0)
        return Lines;
    char Buffer[ReadChunkBytes];
    for (;;) {
        pollfd Ready{m_OutputFd, POLLIN, 0};
        // A zero timeout makes poll return at once, so draining stops as soon as nothing is ready
        // and the call never blocks. A read of 0 means end of file.
        if (::poll(&Ready, 1, 0) != 1)
            break;
        const ssize_t Got = ::read(m_OutputFd, Buffer, sizeof Buffer);
        if (Got <= 0)
            break;
        m_Pending.append(Buffer, int(Got));
    }
    // Only complete lines are split off. Anything after the last newline stays in m_Pending for
    // the next call.
    int End = 0;
    while ((End = m_Pending.indexOf('\n')) >= 0) {
        Lines << QString::fromLocal8Bit(m_Pending.left(End));
        m_Pending.remove(0, End + 1);
    }
    return Lines;
}

QStringList ChildProcess::WaitForLines(int TimeoutMs)
{
    QDeadlineTimer Deadline(TimeoutMs);
    QStringList Lines = ReadLines();
    // Waits only while no complete line has come. It stops when poll times out or reports
    // readiness without POLLIN, such as a hang-up after the child closed stdout.
    while (Lines.isEmpty() && m_OutputFd >= 0 && !Deadline.hasExpired()) {
        pollfd Ready{m_OutputFd, POLLIN, 0};
        if (::poll(&Ready, 1, int(Deadline.remainingTime())) != 1 || (Ready.revents & POLLIN) == 0)
            break;
        Lines = ReadLines();
    }
    return Lines;
}

bool ChildProcess::Signal(int Signal) const
{
    // Once the child is reaped its pid may belong to another process, so nothing is sent.
    return m_Pid > 0 && !m_bReaped && ::kill(m_Pid, Signal) == 0;
}

bool ChildProcess::WaitForExit(int TimeoutMs)
{
    if (m_Pid <= 0)
        return false;
    QDeadlineTimer Deadline(TimeoutMs);
    while (!m_bReaped) {
        int Status = 0;
        // WNOHANG keeps waitpid from blocking, so the sleep below and the deadline bound the wait.
        // EINTR is retried, and any other error returns false.
        const pid_t Result = ::waitpid(m_Pid, &Status, WNOHANG);
        if (Result == m_Pid) {
            m_bReaped = true;
            m_bExited = WIFEXITED(Status);
            m_ExitCode = m_bExited ? WEXITSTATUS(Status) : -1;
            // Stays 0 when the child ended without a signal.
            m_TermSignal = WIFSIGNALED(Status) ? WTERMSIG(Status) : 0;
            break;
        }
        if (Result < 0 && errno != EINTR)
            return false;
        if (Deadline.hasExpired())
            return false;
        QThread::msleep(ReapPollMs);
    }
    return true;
}

QString ChildProcess::Describe() const
{
    if (!m_bReaped)
        return QStringLiteral("still running");
    if (m_bExited)
        return QStringLiteral("exit code %1").arg(m_ExitCode);
    return QStringLiteral("ended by signal %1").arg(m_TermSignal);
}
