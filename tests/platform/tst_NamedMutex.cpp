// Named mutexes: the existence test within a process and across
// processes, names that must not collide, simultaneous creators, and the
// refusal of an unsafe lock directory.
#include "platform/Kernel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kDirectoryVariable = "KM90_MUTEX_DIR";
constexpr const char* kProbeOption = "--probe";
constexpr const char* kHoldOption = "--hold";
constexpr const char* kHeldLine = "held";

// Exit codes of the probe child.
constexpr int kProbeFresh = 0;
constexpr int kProbeExisted = 1;
constexpr int kProbeFailed = 2;

// What a creation of the name reports: ERROR_SUCCESS for a new name,
// ERROR_ALREADY_EXISTS for a held one, else the failure. The handle is
// kept in pHandle (or closed at once when pHandle is null).
DWORD create_mutex(const char* pName, HANDLE* pHandle = nullptr)
{
    SetLastError(ERROR_GEN_FAILURE);
    const HANDLE hMutex = CreateMutexA(nullptr, FALSE, pName);
    const DWORD result = GetLastError();
    if (!hMutex)
        return result == ERROR_SUCCESS ? ERROR_GEN_FAILURE : result;
    if (pHandle)
        *pHandle = hMutex;
    else
        CloseHandle(hMutex);
    return result;
}

// The child's side of the cross-process cases.
int run_child(const char* pOption, const char* pName)
{
    HANDLE hMutex = nullptr;
    const DWORD result = create_mutex(pName, &hMutex);
    if (std::strcmp(pOption, kProbeOption) == 0) {
        if (result == ERROR_SUCCESS)
            return kProbeFresh;
        return result == ERROR_ALREADY_EXISTS ? kProbeExisted : kProbeFailed;
    }
    if (result != ERROR_SUCCESS)
        return kProbeFailed;
    std::printf("%s\n", kHeldLine);
    std::fflush(stdout);
    // Holds the name until killed or until the parent closes our stdin.
    while (std::getchar() != EOF) {
    }
    return kProbeFresh;
}

// This test program started again as a child, with pipes on its stdin and
// stdout. Plain fork and exec: QProcess's way of starting children
// confuses ThreadSanitizer about the parent's later threads.
class Child {
public:
    Child(const char* pOption, const char* pName)
    {
        const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execl(program.constData(), program.constData(), pOption, pName, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
    }

    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
        ::close(m_input);
        ::close(m_output);
    }

    // The first line the child writes, within a few seconds.
    QByteArray ReadLine()
    {
        QByteArray line;
        char c = 0;
        pollfd ready{m_output, POLLIN, 0};
        while (::poll(&ready, 1, kLineTimeoutMs) == 1 && ::read(m_output, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    void Kill() { ::kill(m_pid, SIGKILL); }

    // The exit code, or -1 when the child did not exit normally.
    int Wait()
    {
        int status = 0;
        const pid_t pid = m_pid;
        m_pid = -1;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static constexpr int kLineTimeoutMs = 10000;

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
};

} // namespace

class tst_NamedMutex : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void existsUntilLastHandleCloses();
    void seenFromAnotherProcess();
    void goneWhenHolderDies();
    void namesStayDistinct_data();
    void namesStayDistinct();
    void simultaneousCreatorsSeeOneNew();
    void unsafeDirectoryRefused_data();
    void unsafeDirectoryRefused();

private:
    int Probe(const char* pName);

    QTemporaryDir m_root;
};

void tst_NamedMutex::init()
{
    QVERIFY(m_root.isValid());
    qputenv(kDirectoryVariable, QDir(m_root.path()).filePath("locks").toLocal8Bit());
}

void tst_NamedMutex::cleanup()
{
    qunsetenv(kDirectoryVariable);
}

int tst_NamedMutex::Probe(const char* pName)
{
    Child child(kProbeOption, pName);
    return child.Wait();
}

void tst_NamedMutex::existsUntilLastHandleCloses()
{
    HANDLE hFirst = nullptr, hSecond = nullptr;
    QCOMPARE(create_mutex("claimdevice_1a", &hFirst), ERROR_SUCCESS);
    QCOMPARE(create_mutex("claimdevice_1a", &hSecond), ERROR_ALREADY_EXISTS);
    QVERIFY(hSecond != hFirst);
    QVERIFY(CloseHandle(hFirst));
    QCOMPARE(create_mutex("claimdevice_1a"), ERROR_ALREADY_EXISTS);
    QVERIFY(CloseHandle(hSecond));
    QCOMPARE(create_mutex("claimdevice_1a"), ERROR_SUCCESS);
}

void tst_NamedMutex::seenFromAnotherProcess()
{
    HANDLE hMutex = nullptr;
    QCOMPARE(create_mutex("claimdevice_2b", &hMutex), ERROR_SUCCESS);
    QCOMPARE(Probe("claimdevice_2b"), kProbeExisted);
    QCOMPARE(Probe("claimdevice_2c"), kProbeFresh);
    QVERIFY(CloseHandle(hMutex));
    QCOMPARE(Probe("claimdevice_2b"), kProbeFresh);
}

void tst_NamedMutex::goneWhenHolderDies()
{
    Child holder(kHoldOption, "claimdevice_3c");
    QCOMPARE(holder.ReadLine(), QByteArray(kHeldLine));
    QCOMPARE(create_mutex("claimdevice_3c"), ERROR_ALREADY_EXISTS);

    holder.Kill();
    QCOMPARE(holder.Wait(), -1);
    QCOMPARE(create_mutex("claimdevice_3c"), ERROR_SUCCESS);
}

void tst_NamedMutex::namesStayDistinct_data()
{
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<QByteArray>("other");

    QTest::newRow("slash and underscore") << QByteArray("a/b") << QByteArray("a_b");
    QTest::newRow("character and its escape") << QByteArray("a/b") << QByteArray("a%2Fb");
    QTest::newRow("case") << QByteArray("Claim") << QByteArray("claim");
    QTest::newRow("dot names") << QByteArray(".") << QByteArray("..");
    QTest::newRow("leaving the directory") << QByteArray("../x") << QByteArray("x");
    QTest::newRow("the guard's file name") << QByteArray(".guard") << QByteArray("guard");
}

// Names map to lock files one to one: no two names share a file, and no
// name reaches a file other than its own.
void tst_NamedMutex::namesStayDistinct()
{
    QFETCH(QByteArray, held);
    QFETCH(QByteArray, other);

    HANDLE hHeld = nullptr;
    QCOMPARE(create_mutex(held.constData(), &hHeld), ERROR_SUCCESS);
    QCOMPARE(create_mutex(other.constData()), ERROR_SUCCESS);
    QCOMPARE(create_mutex(held.constData()), ERROR_ALREADY_EXISTS);
    QVERIFY(CloseHandle(hHeld));
    QVERIFY(!QFile::exists(QDir(m_root.path()).filePath("x")));
}

// Creators racing for one name: exactly one of them sees it as new.
void tst_NamedMutex::simultaneousCreatorsSeeOneNew()
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        const QByteArray name = "race_" + QByteArray::number(round);
        std::atomic<int> ready{0};
        std::vector<DWORD> results(kThreads);
        std::vector<HANDLE> handles(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                results[i] = create_mutex(name.constData(), &handles[i]);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (HANDLE hMutex : handles)
            CloseHandle(hMutex);

        QCOMPARE(std::count(results.begin(), results.end(), ERROR_SUCCESS), 1L);
        QCOMPARE(std::count(results.begin(), results.end(), ERROR_ALREADY_EXISTS), long(kThreads - 1));
    }
}

void tst_NamedMutex::unsafeDirectoryRefused_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("group may read") << "mode 0750";
    QTest::newRow("others may enter") << "mode 0701";
    QTest::newRow("link to a private directory") << "link";
    QTest::newRow("not a directory") << "file";
}

// Another user could fake or block claims through such a directory.
void tst_NamedMutex::unsafeDirectoryRefused()
{
    QFETCH(QString, kind);

    const QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QDir root(scratch.path());
    const QString path = root.filePath("unsafe");
    if (kind.startsWith("mode")) {
        QVERIFY(root.mkdir("unsafe"));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), kind.mid(5).toUInt(nullptr, 8)) == 0);
    } else if (kind == "link") {
        QVERIFY(root.mkdir("private"));
        QVERIFY(::chmod(QFile::encodeName(root.filePath("private")).constData(), 0700) == 0);
        QVERIFY(QFile::link(root.filePath("private"), path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    qputenv(kDirectoryVariable, QFile::encodeName(path));

    SetLastError(ERROR_SUCCESS);
    QCOMPARE(CreateMutexA(nullptr, FALSE, "claimdevice_4d"), HANDLE(nullptr));
    QCOMPARE(GetLastError(), ERROR_ACCESS_DENIED);
    QVERIFY(!QFile::exists(QDir(path).filePath("m-claimdevice_4d")));
}

int main(int argc, char** argv)
{
    if (argc == 3 && (std::strcmp(argv[1], kProbeOption) == 0 || std::strcmp(argv[1], kHoldOption) == 0))
        return run_child(argv[1], argv[2]);
    QCoreApplication app(argc, argv);
    tst_NamedMutex test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_NamedMutex.moc"
