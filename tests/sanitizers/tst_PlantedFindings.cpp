// Each planted program of this folder has one finding on purpose. Run as a
// child with the suite's own sanitizer settings (suppressions included),
// each must leave a report file where log_path says and must not go on
// past the finding: what scripts/test.sh counts as a failed run. The
// children's log_path is moved to a folder of this test, so that the run's
// report folder stays clean; a report that lacks the planted finding is
// copied there whole, for the run to print (a failure message is cut
// short).

#include "../e2e/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A child that has not exited after this many milliseconds fails its row, with the child's
// description as the message.
constexpr int ChildTimeoutMs = 60000;
// Only these option variables are handed to the child with a new log_path; any of them that is
// unset here is left out of the child's environment.
const char *const OptionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// Captures the value of log_path up to the next colon or space, the separators between sanitizer
// options. For example, "halt_on_error=1:log_path=/r/san:x=1" captures "/r/san".
const QRegularExpression LogPathOption(QStringLiteral("log_path=([^: ]*)"));

// Options with log_path set to LogPath.
QString WithLogPath(QString Options, const QString &LogPath)
{
    // Every log_path in Options is rewritten; a string without one comes back unchanged.
    Options.replace(LogPathOption, QStringLiteral("log_path=") + LogPath);
    return Options;
}

// The log_path that Options set.
QString LogPath(const QString &Options)
{
    // Empty when Options has no log_path.
    return LogPathOption.match(Options).captured(1);
}

} // namespace

class tst_PlantedFindings : public QObject
{
    Q_OBJECT

private slots:
    void reported_data();
    void reported();
};

// A row exists only when the build defines the macro with that planted program's path. Each row
// names the option variable whose log_path must be present, and texts that must all appear in the
// child's report.
void tst_PlantedFindings::reported_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QStringList>("expected");
#ifdef KM90_PLANTED_OVERFLOW
    QTest::newRow("signed overflow") << QStringLiteral(KM90_PLANTED_OVERFLOW) << "UBSAN_OPTIONS"
        << QStringList{"runtime error: signed integer overflow", "PlantedOverflow.cpp"};
#endif
#ifdef KM90_PLANTED_BYTEARRAY_RACE
    QTest::newRow("buffer copied into a QByteArray") << QStringLiteral(KM90_PLANTED_BYTEARRAY_RACE)
        << "TSAN_OPTIONS"
        << QStringList{"WARNING: ThreadSanitizer: data race", "QByteArray::QByteArray",
                       "PlantedByteArrayRace.cpp"};
#endif
#ifdef KM90_PLANTED_QUEUED_ARGUMENT_RACE
    QTest::newRow("queued signal argument") << QStringLiteral(KM90_PLANTED_QUEUED_ARGUMENT_RACE)
        << "TSAN_OPTIONS"
        << QStringList{"WARNING: ThreadSanitizer: data race", "QMetaTypeForType<CPlantedArgument>::getCopyCtr",
                       "PlantedQueuedArgumentRace.cpp"};
#endif
#ifdef KM90_PLANTED_WAIT_CONDITION_RACE
    QTest::newRow("wait condition destroyed while woken") << QStringLiteral(KM90_PLANTED_WAIT_CONDITION_RACE)
        << "TSAN_OPTIONS"
        << QStringList{"WARNING: ThreadSanitizer: data race", "QWaitCondition::~QWaitCondition",
                       "QWaitCondition::wakeAll", "PlantedWaitConditionRace.cpp"};
#endif
#ifdef KM90_PLANTED_QUEUED_SLOT_RACE
    QTest::newRow("slot reached by a queued call") << QStringLiteral(KM90_PLANTED_QUEUED_SLOT_RACE)
        << "TSAN_OPTIONS"
        << QStringList{"WARNING: ThreadSanitizer: data race", "CPlantedReceiver::slot_Report",
                       "PlantedQueuedSlotRace.cpp"};
#endif
#ifdef KM90_PLANTED_QUEUED_ARGUMENT_DESTRUCTOR_RACE
    QTest::newRow("queued argument's destructor") << QStringLiteral(KM90_PLANTED_QUEUED_ARGUMENT_DESTRUCTOR_RACE)
        << "TSAN_OPTIONS"
        << QStringList{"WARNING: ThreadSanitizer: data race", "CPlantedArgument::~CPlantedArgument",
                       "PlantedQueuedArgumentDestructorRace.cpp"};
#endif
#ifdef KM90_PLANTED_POSTED_EVENT_DESTRUCTOR_RACE
    QTest::newRow("posted event's destructor") << QStringLiteral(KM90_PLANTED_POSTED_EVENT_DESTRUCTOR_RACE)
        << "TSAN_OPTIONS"
        << QStringList{"WARNING: ThreadSanitizer: data race", "~CPlantedEvent",
                       "QCoreApplicationPrivate::sendPostedEvents", "PlantedPostedEventDestructorRace.cpp"};
#endif
#ifdef KM90_PLANTED_ENDED_THREAD_FREE_RACE
    // ", finished)" is how ThreadSanitizer describes a thread that had already ended. It shows
    // that the write came from the ended, never-joined thread.
    QTest::newRow("delete after an ended thread's write") << QStringLiteral(KM90_PLANTED_ENDED_THREAD_FREE_RACE)
        << "TSAN_OPTIONS"
        << QStringList{"WARNING: ThreadSanitizer: data race", "operator delete", "Destroy", ", finished)",
                       "PlantedEndedThreadFreeRace.cpp"};
#endif
#ifdef KM90_PLANTED_POSTED_EVENT_FREE_RACE
    QTest::newRow("posted event freed after an ended thread's write")
        << QStringLiteral(KM90_PLANTED_POSTED_EVENT_FREE_RACE) << "TSAN_OPTIONS"
        << QStringList{"WARNING: ThreadSanitizer: data race", "operator delete", "~CPlantedEvent",
                       "QCoreApplicationPrivate::sendPostedEvents", ", finished)", "PlantedPostedEventFreeRace.cpp"};
#endif
}

void tst_PlantedFindings::reported()
{
    QFETCH(QString, program);
    QFETCH(QString, variable);
    QFETCH(QStringList, expected);

    // The suite's own log_path must be set here: a report that lacks an expected text is copied
    // next to the suite's reports under that path.
    const QString Options = qEnvironmentVariable(qPrintable(variable));
    QVERIFY2(Options.contains(QLatin1String("log_path=")),
             qPrintable(variable + QLatin1String(" lacks the suite's log_path: run through ctest")));
    // Removed with its contents when the row ends, so each row starts with an empty report folder.
    QTemporaryDir Reports;
    QVERIFY(Reports.isValid());
    QStringList Environment;
    for (const char *pVariable : OptionVariables) {
        if (qEnvironmentVariableIsSet(pVariable))
            Environment << QLatin1String(pVariable) + QLatin1Char('=')
                    + WithLogPath(qEnvironmentVariable(pVariable), Reports.filePath(QStringLiteral("report")));
    }

    ChildProcess Child;
    QVERIFY(Child.Start(program, {}, Environment, true));
    QVERIFY2(Child.WaitForExit(ChildTimeoutMs), qPrintable(Child.Describe()));
    const QStringList Output = Child.ReadLines();
    // Any abnormal end, or any nonzero exit code, counts as the finding having stopped the child.
    QVERIFY2(!(Child.ExitedNormally() && Child.ExitCode() == 0), qPrintable(Child.Describe()));
    // "went on" is printed only past the planted finding, so any such line fails the row, and the
    // message shows the child's whole output.
    QVERIFY2(Output.filter(QStringLiteral("went on")).isEmpty(), qPrintable(Output.join(QLatin1Char('\n'))));

    const QStringList Files = QDir(Reports.path()).entryList(QDir::Files);
    // The sanitizer appends the process id to log_path. Exactly one file, named report.<pid>, must
    // be there: none means no report, and several mean some other process also logged there.
    QCOMPARE(Files, QStringList{QStringLiteral("report.%1").arg(Child.Pid())});
    QFile File(Reports.filePath(Files.first()));
    QVERIFY(File.open(QIODevice::ReadOnly));
    const QString Report = QString::fromLocal8Bit(File.readAll());
    QStringList Missing;
    for (const QString &Text : expected) {
        if (!Report.contains(Text))
            Missing << Text;
    }
    // The copy is named like the suite's own report files, log_path plus "." plus the pid, so the
    // run finds it with the others.
    if (!Missing.isEmpty())
        QFile::copy(File.fileName(), LogPath(Options) + QLatin1Char('.') + QString::number(Child.Pid()));
    // The message lists the missing texts and then the whole report.
    QVERIFY2(Missing.isEmpty(), qPrintable(Missing.join(QLatin1String(", ")) + QLatin1String(" not in:\n") + Report));
}

QTEST_GUILESS_MAIN(tst_PlantedFindings)
#include "tst_PlantedFindings.moc"
