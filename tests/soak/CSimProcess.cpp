/*
 * Runs km90-sim as a child on the object's temporary folder, reads its tree line for the sysfs and
 * dev roots, and buffers output lines in one queue that WaitForLine and ReadLines both drain. Stop
 * ends the child and clears the queue, and the destructor calls Stop.
 */
#include "CSimProcess.h"

#include <QDeadlineTimer>
#include <QFile>

#include <csignal>

namespace {

const QString TreeLine = QStringLiteral("km90-sim: tree at ");

// "KEY=value" out of the simulator's tree line.
QString SettingIn(const QString &Line, const QString &Key)
{
    // The value runs to the first space, ')' or the line's end, so "KEY=abc def" gives "abc"; a
    // missing key gives an empty string.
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
    Stop();
}

void CSimProcess::Stop()
{
    if (m_pChild) {
        m_pChild->Signal(SIGTERM);
        m_pChild->Signal(SIGCONT); // a stopped child would never see the SIGTERM
        // -1 waits without limit, so Stop blocks until the child has exited.
        m_pChild->WaitForExit(-1);
        m_pChild.reset();
    }
    // Lines buffered from this child must not reach the next one.
    m_Lines.clear();
}

bool CSimProcess::Start(const char *pProgram, const QStringList &Options, int TimeoutMs)
{
    if (m_pChild || !m_Dir.isValid())
        return false;
    auto pChild = std::make_unique<ChildProcess>();
    const QStringList Arguments =
        QStringList{QStringLiteral("--exit-with-parent"), QStringLiteral("--root"), m_Dir.path()} + Options;
    if (!pChild->Start(QFile::decodeName(pProgram), Arguments, {}, true))
        return false;
    // Kept only once started, so a failed start leaves the object free for another Start.
    m_pChild = std::move(pChild);
    const QString Line = WaitForLine(TreeLine, TimeoutMs);
    m_SysRoot = SettingIn(Line, QStringLiteral("KM90_SYSFS_ROOT"));
    m_DevRoot = SettingIn(Line, QStringLiteral("KM90_DEV_ROOT"));
    // On a time-out the line is empty, so both roots are empty and Start returns false, though the
    // child runs until Stop.
    return !m_SysRoot.isEmpty() && !m_DevRoot.isEmpty();
}

QString CSimProcess::WaitForLine(const QString &Prefix, int TimeoutMs)
{
    const QDeadlineTimer Deadline(TimeoutMs);
    for (;;) {
        while (!m_Lines.isEmpty()) {
            const QString Line = m_Lines.takeFirst();
            if (Line.startsWith(Prefix))
                return Line;
        }
        if (!m_pChild || Deadline.hasExpired())
            return QString();
        // Waits only for the time left, keeping the whole call within TimeoutMs; an empty batch
        // means the wait ran out.
        m_Lines = m_pChild->WaitForLines(int(Deadline.remainingTime()));
        if (m_Lines.isEmpty())
            return QString();
    }
}

QStringList CSimProcess::ReadLines()
{
    // Buffered lines come before newly read ones, keeping the order oldest first.
    QStringList Lines = std::move(m_Lines);
    m_Lines.clear();
    if (m_pChild)
        Lines += m_pChild->ReadLines();
    return Lines;
}

bool CSimProcess::Signal(int Signal) const
{
    return m_pChild && m_pChild->Signal(Signal);
}
