#include "CSimProcess.h"

#include <QDeadlineTimer>
#include <QFile>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

const QString TreeLine = QStringLiteral("km90-sim: tree at ");

// "KEY=value" out of the simulator's tree line.
QString SettingIn(const QString &Line, const QString &Key)
{
    const int Start = Line.indexOf(Key + QLatin1Char('='));
    if (Start < 0)
        return QString();
    const int Value = Start + Key.size() + 1;
    int End = Value;
    while (End < Line.size() && Line[End] != QLatin1Char(' ') && Line[End] != QLatin1Char(')'))
        ++End;
    return Line.mid(Value, End - Value);
}

} // namespace

CSimProcess::~CSimProcess()
{
    if (m_Pid > 0) {
        ::kill(m_Pid, SIGTERM);
        ::kill(m_Pid, SIGCONT); // a stopped child would never see the SIGTERM
        int Status = 0;
        ::waitpid(m_Pid, &Status, 0);
    }
    if (m_Output >= 0)
        ::close(m_Output);
}

bool CSimProcess::Start(const char *pProgram, const QStringList &Options, int TimeoutMs)
{
    int Output[2];
    if (m_Pid > 0 || !m_Dir.isValid() || ::pipe2(Output, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Output[1], STDOUT_FILENO);

    std::vector<std::string> Arguments = {pProgram, "--exit-with-parent", "--root",
                                          QFile::encodeName(m_Dir.path()).toStdString()};
    for (const QString &Option : Options)
        Arguments.push_back(Option.toStdString());
    std::vector<char *> Argv;
    for (std::string &Argument : Arguments)
        Argv.push_back(Argument.data());
    Argv.push_back(nullptr);

    const int Result = posix_spawn(&m_Pid, pProgram, &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Output[1]);
    m_Output = Output[0];
    if (Result != 0) {
        m_Pid = -1;
        return false;
    }
    const QString Line = WaitForLine(TreeLine, TimeoutMs);
    m_SysRoot = SettingIn(Line, QStringLiteral("KM90_SYSFS_ROOT"));
    m_DevRoot = SettingIn(Line, QStringLiteral("KM90_DEV_ROOT"));
    return !m_SysRoot.isEmpty() && !m_DevRoot.isEmpty();
}

QString CSimProcess::WaitForLine(const QString &Prefix, int TimeoutMs)
{
    const QDeadlineTimer Deadline(TimeoutMs);
    const QByteArray Wanted = Prefix.toLatin1();
    QByteArray Line;
    for (;;) {
        while (TakeLine(Line)) {
            if (Line.startsWith(Wanted))
                return QString::fromLocal8Bit(Line);
        }
        if (Deadline.hasExpired() || !Fill(int(Deadline.remainingTime())))
            return QString();
    }
}

QStringList CSimProcess::ReadLines()
{
    while (Fill(0)) {
    }
    QStringList Lines;
    QByteArray Line;
    while (TakeLine(Line))
        Lines << QString::fromLocal8Bit(Line);
    return Lines;
}

bool CSimProcess::Fill(int TimeoutMs)
{
    if (m_Output < 0)
        return false;
    pollfd Ready{m_Output, POLLIN, 0};
    char Buffer[4096];
    if (::poll(&Ready, 1, TimeoutMs) != 1)
        return false;
    const ssize_t Got = ::read(m_Output, Buffer, sizeof Buffer);
    if (Got <= 0)
        return false;
    m_Pending.append(Buffer, Got);
    return true;
}

bool CSimProcess::TakeLine(QByteArray &Line)
{
    const int End = m_Pending.indexOf('\n');
    if (End < 0)
        return false;
    Line = m_Pending.left(End);
    m_Pending.remove(0, End + 1);
    return true;
}

bool CSimProcess::Signal(int Signal) const
{
    return m_Pid > 0 && ::kill(m_Pid, Signal) == 0;
}
