/*
 * Runs the simulator as a ChildProcess with its stdout captured and appends every line it prints
 * to m_Lines, so searches can index the whole log. Start gives it a temporary root, waits for the
 * line that reports its tree, and takes from that line the two roots that Environment passes on.
 * WaitFor and WaitForConnection repeat Collect, a search from From and a short pause until a match
 * or the deadline. Lines are only ever appended, so an index found earlier stays valid.
 */
#include "SimProcess.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QtTest>

namespace {

constexpr int StartTimeoutMs = 10000;
constexpr int WaitStepMs = 10;
constexpr int HexBase = 16;

const QString TreeLine = QStringLiteral("km90-sim: tree at ");
const QString IdentityRequest = QStringLiteral("km90-sim: got sysinfo index 0 payload []");
const QString ListEnd = QStringLiteral("km90-sim: sent param-info status 1 payload []");

// "KEY=value" out of the tree line.
QString SettingIn(const QString &Line, const QString &Key)
{
    // The key goes into the pattern unescaped. The value runs up to a space or ')': "(KEY=/tmp/x)"
    // gives "/tmp/x". No match yields an empty string, which Start treats as failure.
    const QRegularExpression Pattern(QStringLiteral("[ (]%1=([^ )]+)").arg(Key));
    return Pattern.match(Line).captured(1);
}

// One step of a wait: with the event loop running where there is an
// application object, else (before a program's run in this process makes
// one) asleep.
void PauseStep()
{
    // qWait runs the event loop so Qt objects in this process keep working during the wait.
    // Without an application object there is no loop to run, so it just sleeps.
    if (QCoreApplication::instance() != nullptr)
        QTest::qWait(WaitStepMs);
    else
        QTest::qSleep(WaitStepMs);
}

} // namespace

bool SimProcess::Start(const QStringList &Arguments)
{
    if (!m_Root.isValid())
        return false;
    const QStringList All = QStringList{QStringLiteral("--log"), QStringLiteral("--exit-with-parent"),
                                        QStringLiteral("--root"), m_Root.path()}
                            + Arguments;
    if (!m_Process.Start(QStringLiteral(KM90_SIM_EXECUTABLE), All, {}, true))
        return false;
    // -1 here means the tree line did not come within StartTimeoutMs.
    const int Tree = WaitFor(StartsWith(TreeLine), StartTimeoutMs);
    if (Tree < 0)
        return false;
    m_SysRoot = SettingIn(m_Lines.at(Tree), QStringLiteral("KM90_SYSFS_ROOT"));
    m_DevRoot = SettingIn(m_Lines.at(Tree), QStringLiteral("KM90_DEV_ROOT"));
    return !m_SysRoot.isEmpty() && !m_DevRoot.isEmpty();
}

QStringList SimProcess::Environment() const
{
    return {QStringLiteral("KM90_SYSFS_ROOT=") + m_SysRoot, QStringLiteral("KM90_DEV_ROOT=") + m_DevRoot};
}

void SimProcess::Collect()
{
    m_Lines += m_Process.ReadLines();
}

int SimProcess::Find(const LineTest &Test, int From) const
{
    for (int i = qMax(From, 0); i < m_Lines.size(); ++i) {
        if (Test(m_Lines.at(i)))
            return i;
    }
    return -1;
}

int SimProcess::WaitFor(const LineTest &Test, int TimeoutMs, int From)
{
    QDeadlineTimer Deadline(TimeoutMs);
    for (;;) {
        Collect();
        const int Found = Find(Test, From);
        // The deadline is checked after the search, so one last search always follows expiry, and
        // a match found then still counts.
        if (Found >= 0 || Deadline.hasExpired())
            return Found;
        PauseStep();
    }
}

SimProcess::LineTest SimProcess::Exactly(const QString &Text)
{
    return [Text](const QString &Line) { return Line == Text; };
}

SimProcess::LineTest SimProcess::StartsWith(const QString &Text)
{
    return [Text](const QString &Line) { return Line.startsWith(Text); };
}

QList<quint16> SimProcess::EventData(const QString &Line, const QString &EventName)
{
    QList<quint16> Data;
    // Any other kind of line yields an empty list.
    if (!Line.startsWith(QStringLiteral("km90-sim: sent events ")))
        return Data;
    // The name is escaped, and each match's four hex digits are read in base 16: " NAME=0x00ff"
    // gives 255.
    const QRegularExpression Pattern(
        QStringLiteral(" %1=0x([0-9a-f]{4})").arg(QRegularExpression::escape(EventName)));
    for (QRegularExpressionMatchIterator it = Pattern.globalMatch(Line); it.hasNext();)
        Data << quint16(it.next().captured(1).toUInt(nullptr, HexBase));
    return Data;
}

int SimProcess::FindConnection(int From) const
{
    // The list end must come strictly after the identity request, so a list end logged before the
    // request is skipped.
    const int Identity = Find(Exactly(IdentityRequest), From);
    return Identity < 0 ? -1 : Find(Exactly(ListEnd), Identity + 1);
}

int SimProcess::WaitForConnection(int TimeoutMs, int From)
{
    QDeadlineTimer Deadline(TimeoutMs);
    for (;;) {
        Collect();
        const int Found = FindConnection(From);
        if (Found >= 0 || Deadline.hasExpired())
            return Found;
        PauseStep();
    }
}
