// Device claims: one holder per device key, in one process and across
// processes (also one that met its devices in another history), the
// claim's name, the claims of a whole list and the removal of devices
// claimed elsewhere.
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "UsbHidResult.h"
#include "UsbHidTestSupport.h"

#include "platform/Kernel.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace usbhidtest;

namespace {

constexpr const char *MutexDirVariable = "KM90_MUTEX_DIR";
constexpr const char *HoldOption = "--hold";
constexpr const char *ProbeOption = "--probe";
constexpr const char *ClaimOption = "--claim-after-history";
constexpr const char *HeldLine = "held";
constexpr const char *ClaimedWord = "claimed";
constexpr const char *RefusedWord = "refused";

// The two meters that both processes have: each on a hub of its own on
// these root ports (the hubs are the keys), or composite, on these ports
// of one hub on root port MeterPort (the devices are the keys).
constexpr const char *OwnHubsLayout = "own hubs";
constexpr const char *CompositeLayout = "composite";
constexpr BYTE MeterPort = 2;
constexpr BYTE OtherPort = 3;
// Root ports of the hubs that only the second process sees come and go.
constexpr BYTE FirstHistoryPort = 4;
constexpr int HistoryHubs = 5;

// Exit codes of the probe child.
constexpr int ProbeFree = 0;
constexpr int ProbeHeld = 1;
constexpr int ProbeFailed = 2;

// The claim's name, formatted here independently of the code under test.
QByteArray NameOf(DEVINST Key)
{
    char Name[32];
    std::snprintf(Name, sizeof(Name), "claimdevice_%x", unsigned(Key));
    return Name;
}

// Whether a handle on the name exists, in this process or another. Leaves
// nothing behind.
bool IsNameHeld(const QByteArray &Name)
{
    const HANDLE hMutex = CreateMutexA(nullptr, FALSE, Name.constData());
    const bool bHeld = hMutex && GetLastError() == ERROR_ALREADY_EXISTS;
    if (hMutex)
        CloseHandle(hMutex);
    return bHeld;
}

// The child's side: --probe exits with whether the name is held, --hold
// holds it until stdin closes or the child is killed. Another program
// claiming the device does exactly this with the name.
int RunChild(const char *pOption, const char *pName)
{
    const HANDLE hMutex = CreateMutexA(nullptr, FALSE, pName);
    const bool bExisted = hMutex && GetLastError() == ERROR_ALREADY_EXISTS;
    if (std::strcmp(pOption, ProbeOption) == 0)
        return !hMutex ? ProbeFailed : bExisted ? ProbeHeld : ProbeFree;
    if (!hMutex || bExisted)
        return ProbeFailed;
    std::printf("%s\n", HeldLine);
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return ProbeFree;
}

// Adds the two meters of the layout, the one on the other port first when
// asked; returns their keys, the meter's first.
QList<DEVINST> AddMeters(VirtualDeviceTree &Tree, const QByteArray &Layout, bool bOtherFirst)
{
    const bool bComposite = Layout == CompositeLayout;
    const DEVINST SharedHub = bComposite ? Tree.AddHub(0, MeterPort) : 0;
    QList<DEVINST> Keys = {0, 0};
    for (const BYTE Port : bOtherFirst ? QList<BYTE>{OtherPort, MeterPort} : QList<BYTE>{MeterPort, OtherPort}) {
        DEVINST &Key = Keys[Port == MeterPort ? 0 : 1];
        if (bComposite) {
            const auto pDevice =
                Tree.AddUsbDevice(SharedHub, MeterInfo(), km90::platform::UsbDeviceKind::Composite, Port);
            pDevice->AddHidInterface();
            Key = pDevice->GetDevInst();
        } else {
            Key = Tree.AddHub(0, Port);
            Tree.AddHidDevice(Key, MeterInfo());
        }
    }
    return Keys;
}

// The second process of ClaimedByProcessWithOtherHistory: five other
// meters come and go first, then the layout's two meters are added in the
// other order. It tries to claim the meter, then the other device, says
// how each went ("refused claimed") and holds what it got until stdin
// closes or it is killed.
int RunClaimingChild(const QByteArray &Layout)
{
    VirtualDeviceTree Tree;
    for (int i = 0; i < HistoryHubs; ++i) {
        const DEVINST Hub = Tree.AddHub(0, BYTE(FirstHistoryPort + i));
        Tree.AddHidDevice(Hub, MeterInfo());
        Tree.Remove(Hub);
    }
    const QList<DEVINST> Keys = AddMeters(Tree, Layout, true);

    CUsbHidManager Manager;
    Manager.FindDevices();
    QByteArray Line;
    for (const DEVINST Key : Keys) {
        bool bClaimed = false;
        for (int i = 0; i < Manager.GetDeviceCount(); ++i) {
            CUsbHidDevice *pDevice = Manager.GetDevice(quint8(i));
            if (pDevice->GetKey() == Key)
                bClaimed = pDevice->Claim(true);
        }
        Line += (Line.isEmpty() ? "" : " ") + QByteArray(bClaimed ? ClaimedWord : RefusedWord);
    }
    std::printf("%s\n", Line.constData());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

std::vector<QByteArray> ChildArguments(const char *pOption, const QByteArray &Name)
{
    return {QFile::encodeName(QCoreApplication::applicationFilePath()), pOption, Name};
}

bool HasHexLetter(DEVINST Key)
{
    for (; Key; Key >>= 4) {
        if ((Key & 0xF) >= 0xA)
            return true;
    }
    return false;
}

int ProbeInChild(const QByteArray &Name)
{
    CChildProcess Child(ChildArguments(ProbeOption, Name));
    return Child.Wait();
}

// Three meters, A, B and C, each on a hub of its own, so each is a device
// with a key of its own; A's key has a hex letter in it, so that the
// name's case shows.
struct Fixture {
    Fixture()
    {
        DEVINST HubA = Tree.AddHub();
        for (int i = 0; i < MaxSpareHubs && !HasHexLetter(HubA); ++i)
            HubA = Tree.AddHub();
        for (const DEVINST Hub : {HubA, Tree.AddHub(), Tree.AddHub()}) {
            Tree.AddHidDevice(Hub, MeterInfo());
            Keys.append(Hub);
        }
    }

    // A new manager with the three devices found.
    std::unique_ptr<CUsbHidManager> Found() const
    {
        auto pManager = std::make_unique<CUsbHidManager>();
        pManager->FindDevices();
        return pManager;
    }

    // The manager's devices as letters, A for Keys[0] ...
    QString Letters(const CUsbHidManager &Manager) const
    {
        QString Result;
        for (int i = 0; i < Manager.GetDeviceCount(); ++i)
            Result += QChar(char16_t(u'A' + Keys.indexOf(Manager.GetDevice(quint8(i))->GetKey())));
        return Result;
    }

    // The letters whose claim someone holds.
    QString HeldLetters() const
    {
        QString Result;
        for (int i = 0; i < Keys.size(); ++i) {
            if (IsNameHeld(NameOf(Keys.at(i))))
                Result += QChar(char16_t(u'A' + i));
        }
        return Result;
    }

    // Spare hubs have no devices: a device never gets their keys.
    static constexpr int MaxSpareHubs = 200;

    VirtualDeviceTree Tree;
    QList<DEVINST> Keys;
};

} // namespace

class TestUsbHidClaims : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void ClaimTwiceHoldsOneMutex();
    void SecondClaimantInOneProcess();
    void ClaimedInAnotherProcess();
    void ClaimSeenByAnotherProcess();
    void ClaimedByProcessWithOtherHistory_data();
    void ClaimedByProcessWithOtherHistory();
    void IsClaimedElsewhereLeavesNothing();
    void ClaimCannotBeMade();
    void ClaimDevices_data();
    void ClaimDevices();
    void ClaimDevicesWithoutDevices();
    void RemoveClaimedDevices();

private:
    QByteArray LocksDir() const { return QFile::encodeName(QDir(m_MutexDir.path()).filePath("locks")); }

    QTemporaryDir m_MutexDir;
};

void TestUsbHidClaims::init()
{
    QVERIFY(m_MutexDir.isValid());
    qputenv(MutexDirVariable, LocksDir());
}

void TestUsbHidClaims::cleanup()
{
    qunsetenv(MutexDirVariable);
}

// The name is the key in lower-case hex; a second claim by the holder
// takes no second handle, so one release frees the name.
void TestUsbHidClaims::ClaimTwiceHoldsOneMutex()
{
    Fixture F;
    const auto pManager = F.Found();
    QCOMPARE(F.Letters(*pManager), QString("ABC"));
    CUsbHidDevice *pDevice = pManager->GetDevice(0);
    QVERIFY(HasHexLetter(F.Keys.at(0)));
    QVERIFY(!IsNameHeld(NameOf(F.Keys.at(0))));

    QVERIFY(pDevice->Claim(true));
    QVERIFY(pDevice->Claim(true));
    QCOMPARE(F.HeldLetters(), QString("A"));
    QVERIFY(!IsNameHeld(NameOf(F.Keys.at(0)).toUpper()));

    QVERIFY(pDevice->Claim(false));
    QCOMPARE(F.HeldLetters(), QString());
    QVERIFY(pDevice->Claim(false));
}

// Two managers on the same devices: the first claimant wins, the second
// holds nothing and can claim once the first lets go, also by destruction.
void TestUsbHidClaims::SecondClaimantInOneProcess()
{
    Fixture F;
    const auto pFirst = F.Found();
    const auto pSecond = F.Found();
    CUsbHidDevice *pMine = pFirst->GetDevice(1);
    CUsbHidDevice *pTheirs = pSecond->GetDevice(1);

    QVERIFY(pMine->Claim(true));
    QVERIFY(!pTheirs->Claim(true));
    QVERIFY(pTheirs->IsClaimedElsewhere());
    QVERIFY(!pMine->IsClaimedElsewhere());
    QCOMPARE(pSecond->IsDeviceClaimedElsewhere(1), 1);
    QCOMPARE(pFirst->IsDeviceClaimedElsewhere(1), 0);

    QVERIFY(pMine->Claim(false));
    QVERIFY(!pTheirs->IsClaimedElsewhere());
    QVERIFY(pTheirs->Claim(true));
    QVERIFY(!pMine->Claim(true));

    // Removing the device releases its claim.
    QVERIFY(pSecond->RemoveDevice(1));
    QCOMPARE(F.HeldLetters(), QString());
    QVERIFY(pMine->Claim(true));
}

void TestUsbHidClaims::ClaimedInAnotherProcess()
{
    Fixture F;
    const auto pManager = F.Found();
    CUsbHidDevice *pDevice = pManager->GetDevice(0);
    {
        CChildProcess Holder(ChildArguments(HoldOption, NameOf(F.Keys.at(0))));
        QCOMPARE(Holder.ReadLine(), QByteArray(HeldLine));

        QVERIFY(!pDevice->Claim(true));
        QVERIFY(pDevice->IsClaimedElsewhere());
        QCOMPARE(pManager->IsDeviceClaimedElsewhere(0), 1);
        QCOMPARE(pManager->IsDeviceClaimedElsewhere(1), 0);
    }
    // The holder is gone, and the refused claim left nothing behind.
    QVERIFY(!pDevice->IsClaimedElsewhere());
    QVERIFY(pDevice->Claim(true));
}

void TestUsbHidClaims::ClaimSeenByAnotherProcess()
{
    Fixture F;
    auto pManager = F.Found();
    QVERIFY(pManager->GetDevice(2)->Claim(true));
    QCOMPARE(ProbeInChild(NameOf(F.Keys.at(2))), ProbeHeld);
    QCOMPARE(ProbeInChild(NameOf(F.Keys.at(1))), ProbeFree);

    // Destroying the manager destroys the device, which releases it.
    pManager.reset();
    QCOMPARE(ProbeInChild(NameOf(F.Keys.at(2))), ProbeFree);
}

void TestUsbHidClaims::ClaimedByProcessWithOtherHistory_data()
{
    QTest::addColumn<QByteArray>("layout");
    QTest::newRow("meters on hubs of their own") << QByteArray(OwnHubsLayout);
    QTest::newRow("composite meters on one hub") << QByteArray(CompositeLayout);
}

// The key names a place, not the order in which a process met its nodes:
// a second process that saw other devices come and go first, and the two
// meters in the other order, is refused this process's meter and gets the
// device on the other port, which is then taken here too.
void TestUsbHidClaims::ClaimedByProcessWithOtherHistory()
{
    QFETCH(QByteArray, layout);
    VirtualDeviceTree Tree;
    const QList<DEVINST> Keys = AddMeters(Tree, layout, false);
    CUsbHidManager Manager;
    Manager.FindDevices();
    QCOMPARE(Manager.GetDeviceCount(), 2);
    CUsbHidDevice *pMeter = Manager.GetDevice(0);
    CUsbHidDevice *pOther = Manager.GetDevice(1);
    QCOMPARE(pMeter->GetKey(), Keys.at(0));
    QCOMPARE(pOther->GetKey(), Keys.at(1));
    QVERIFY(pMeter->Claim(true));
    {
        CChildProcess Child({QFile::encodeName(QCoreApplication::applicationFilePath()), ClaimOption, layout});
        QCOMPARE(Child.ReadLine(), QByteArray(RefusedWord) + ' ' + ClaimedWord);
        QVERIFY(pOther->IsClaimedElsewhere());
        QVERIFY(!pOther->Claim(true));
    }
    // The second process is gone, and its claim with it.
    QVERIFY(pOther->Claim(true));
}

// The test makes the mutex for a moment and must not keep it: otherwise
// the next claimant, here or elsewhere, would be refused.
void TestUsbHidClaims::IsClaimedElsewhereLeavesNothing()
{
    Fixture F;
    const auto pFirst = F.Found();
    const auto pSecond = F.Found();

    QVERIFY(!pFirst->GetDevice(0)->IsClaimedElsewhere());
    QCOMPARE(F.HeldLetters(), QString());
    QCOMPARE(ProbeInChild(NameOf(F.Keys.at(0))), ProbeFree);
    QVERIFY(pSecond->GetDevice(0)->Claim(true));
    pSecond->GetDevice(0)->Claim(false);

    // On its own claim the device asks nobody.
    QVERIFY(pFirst->GetDevice(0)->Claim(true));
    QVERIFY(!pFirst->GetDevice(0)->IsClaimedElsewhere());
    QCOMPARE(F.HeldLetters(), QString("A"));
}

// Where the claim mutexes cannot be made (a lock directory others can
// read), nothing is claimed and every device counts as taken.
void TestUsbHidClaims::ClaimCannotBeMade()
{
    Fixture F;
    const auto pManager = F.Found();
    const QString Unsafe = QDir(m_MutexDir.path()).filePath("unsafe");
    QVERIFY(QDir().mkpath(Unsafe));
    QVERIFY(QFile::setPermissions(Unsafe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadGroup | QFile::ExeGroup));
    qputenv(MutexDirVariable, QFile::encodeName(Unsafe));

    QVERIFY(!pManager->GetDevice(0)->Claim(true));
    QVERIFY(pManager->GetDevice(0)->IsClaimedElsewhere());
    QCOMPARE(pManager->ClaimDevices(-1, 0), 0);
    QCOMPARE(pManager->GetDeviceCount(), 3);

    // Nothing was held: with a usable directory the claim succeeds.
    qputenv(MutexDirVariable, LocksDir());
    QVERIFY(pManager->GetDevice(0)->Claim(true));
}

void TestUsbHidClaims::ClaimDevices_data()
{
    QTest::addColumn<QString>("elsewhere");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("claimed");
    QTest::addColumn<QString>("remaining");
    QTest::addColumn<QString>("held");

    QTest::newRow("all, mode 0, B elsewhere") << "B" << -1 << 0 << 2 << "ABC" << "AC";
    QTest::newRow("all, mode 2, B elsewhere") << "B" << -1 << 2 << 2 << "AC" << "AC";
    QTest::newRow("all, nothing elsewhere") << "" << -1 << 1 << 3 << "ABC" << "ABC";
    QTest::newRow("one, mode 2, A elsewhere") << "A" << 1 << 2 << 1 << "B" << "B";
    QTest::newRow("one, mode 1, A elsewhere") << "A" << 1 << 1 << 1 << "BC" << "B";
    QTest::newRow("one, mode 0, A elsewhere") << "A" << 1 << 0 << 1 << "ABC" << "B";
    QTest::newRow("one, mode 0") << "" << 1 << 0 << 1 << "ABC" << "A";
    QTest::newRow("two, mode 2, B elsewhere") << "B" << 2 << 2 << 2 << "AC" << "AC";
    QTest::newRow("two, mode 1, A and B elsewhere") << "AB" << 2 << 1 << 1 << "C" << "C";
    QTest::newRow("zero, mode 0, B elsewhere") << "B" << 0 << 0 << 2 << "ABC" << "AC";
    QTest::newRow("zero, mode 2, A elsewhere") << "A" << 0 << 2 << 2 << "BC" << "BC";
    QTest::newRow("another mode keeps like 0") << "B" << -1 << 7 << 2 << "ABC" << "AC";
}

// held: the devices the manager under test claimed (the other holder's
// are left out).
void TestUsbHidClaims::ClaimDevices()
{
    QFETCH(QString, elsewhere);
    QFETCH(int, count);
    QFETCH(int, mode);
    QFETCH(int, claimed);
    QFETCH(QString, remaining);
    QFETCH(QString, held);

    Fixture F;
    const auto pOther = F.Found();
    for (const QChar Letter : elsewhere)
        QVERIFY(pOther->GetDevice(quint8(Letter.unicode() - u'A'))->Claim(true));
    const auto pManager = F.Found();

    QCOMPARE(pManager->ClaimDevices(count, mode), claimed);
    QCOMPARE(F.Letters(*pManager), remaining);
    QString HeldHere = F.HeldLetters();
    for (const QChar Letter : elsewhere)
        HeldHere.remove(Letter);
    QCOMPARE(HeldHere, held);
    // A device that stays is seen as claimed elsewhere exactly when the
    // other holder has it.
    for (int i = 0; i < pManager->GetDeviceCount(); ++i) {
        const QChar Letter = F.Letters(*pManager).at(i);
        QCOMPARE(pManager->IsDeviceClaimedElsewhere(quint8(i)), elsewhere.contains(Letter) ? 1 : 0);
    }
}

void TestUsbHidClaims::ClaimDevicesWithoutDevices()
{
    CUsbHidManager Manager;
    QCOMPARE(Manager.ClaimDevices(-1, 2), 0);
    QCOMPARE(Manager.ClaimDevices(1, 0), 0);
    QCOMPARE(Manager.IsDeviceClaimedElsewhere(0), -1);
}

// Devices claimed elsewhere go, also two in a row; the manager's own claim
// and unclaimed devices stay.
void TestUsbHidClaims::RemoveClaimedDevices()
{
    Fixture F;
    const auto pOther = F.Found();
    QVERIFY(pOther->GetDevice(0)->Claim(true));
    QVERIFY(pOther->GetDevice(1)->Claim(true));
    const auto pManager = F.Found();
    QCOMPARE(pManager->RemoveClaimedDevices(), 2);
    QCOMPARE(F.Letters(*pManager), QString("C"));
    QCOMPARE(pManager->IsDeviceClaimedElsewhere(1), -1);

    const auto pThird = F.Found();
    QVERIFY(pThird->GetDevice(2)->Claim(true));
    QCOMPARE(pThird->RemoveClaimedDevices(), 2);
    QCOMPARE(F.Letters(*pThird), QString("C"));
    QCOMPARE(pManager->RemoveClaimedDevices(), 1);
    QCOMPARE(pManager->GetDeviceCount(), 0);
}

int main(int argc, char **argv)
{
    if (argc == 3 && (std::strcmp(argv[1], ProbeOption) == 0 || std::strcmp(argv[1], HoldOption) == 0))
        return RunChild(argv[1], argv[2]);
    if (argc == 3 && std::strcmp(argv[1], ClaimOption) == 0)
        return RunClaimingChild(argv[2]);
    QCoreApplication App(argc, argv);
    TestUsbHidClaims Test;
    return QTest::qExec(&Test, argc, argv);
}

#include "tst_CUsbHidClaims.moc"
