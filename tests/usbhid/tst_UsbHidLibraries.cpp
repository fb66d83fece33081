// The run-time binding of the system HID libraries: the use count, the
// all-or-nothing rule, unbound call-throughs, the string readers and the
// grandparent lookup.
#include "CUsbHid.h"
#include "CUsbHidManager.h"
#include "UsbHidLibraries.h"
#include "UsbHidResult.h"
#include "UsbHidTestSupport.h"

#include "platform/Kernel.h"
#include "platform/LoaderTestHooks.h"

#include <QTest>

#include <memory>
#include <optional>
#include <string>

using namespace usbhidtest;
namespace hooks = km90::platform::testing;

namespace {

// The three libraries the binding loads; NoLibraryHeld asks the loader test hooks for the use
// count of each.
const char *const LibraryNames[] = {"hid.dll", "cfgmgr32.dll", "setupapi.dll"};
// The number of entry points a successful take binds across all three libraries; after a failed
// take or the final release the bound count must be 0.
constexpr int EntryPointCount = 22;
// The buffer size given to the ...StringA readers; the StringReaders rows show that at most 128
// characters come back from it.
constexpr ULONG StringBufferBytes = 256;

DWORD LibraryUses(const char *pName)
{
    return hooks::GetLibraryUseCount(pName);
}

bool NoLibraryHeld()
{
    for (const char *pName : LibraryNames) {
        if (LibraryUses(pName) != 0)
            return false;
    }
    return true;
}

enum class Reader { Manufacturer, Product, SerialNumber, Indexed };

} // namespace

// These registrations let the enum and the optional UTF-16 string serve as QTest data columns.
Q_DECLARE_METATYPE(Reader)
Q_DECLARE_METATYPE(std::optional<std::u16string>)

class TestUsbHidLibraries : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void TakesAndReleases();
    void FailedTakeBindsNothing_data();
    void FailedTakeBindsNothing();
    void UnboundCallThroughsFail();
    void UsersReleaseOnlyTheirOwnUse_data();
    void UsersReleaseOnlyTheirOwnUse();
    void StringReaders_data();
    void StringReaders();
    void GrandParent();
};

// Runs after each test function: it clears any injected load failure or missing export, and it
// checks that the test released every use it took.
void TestUsbHidLibraries::cleanup()
{
    hooks::ResetLoaderTestHooks();
    QCOMPARE(GetHidLibrariesUseCount(), quint32(0));
}

void TestUsbHidLibraries::TakesAndReleases()
{
    // The first take binds all entry points and loads each library exactly once.
    QVERIFY(LoadHidLibraries());
    QCOMPARE(GetHidLibrariesUseCount(), quint32(1));
    QCOMPARE(GetBoundHidEntryPointCount(), EntryPointCount);
    for (const char *pName : LibraryNames)
        QCOMPARE(LibraryUses(pName), DWORD(1));

    // A second take loads nothing more.
    QVERIFY(LoadHidLibraries());
    QCOMPARE(GetHidLibrariesUseCount(), quint32(2));
    for (const char *pName : LibraryNames)
        QCOMPARE(LibraryUses(pName), DWORD(1));

    // With two uses, one release only lowers the count, and everything stays bound; only the
    // release that reaches 0 unbinds and frees the libraries.
    UnloadHidLibraries();
    QVERIFY(AreHidLibrariesLoaded());
    QCOMPARE(GetBoundHidEntryPointCount(), EntryPointCount);
    UnloadHidLibraries();
    QVERIFY(!AreHidLibrariesLoaded());
    QCOMPARE(GetBoundHidEntryPointCount(), 0);
    QVERIFY(NoLibraryHeld());

    // The count never goes below 0: the next take binds again.
    UnloadHidLibraries();
    // The extra release at 0 is ignored rather than wrapping the unsigned count, so the following
    // take starts from 0 and binds afresh.
    QCOMPARE(GetHidLibrariesUseCount(), quint32(0));
    QVERIFY(LoadHidLibraries());
    QCOMPARE(GetHidLibrariesUseCount(), quint32(1));
    UnloadHidLibraries();
}

void TestUsbHidLibraries::FailedTakeBindsNothing_data()
{
    QTest::addColumn<QByteArray>("library");
    // Empty: the library does not load; else this entry point is missing.
    QTest::addColumn<QByteArray>("entryPoint");

    // Each row either makes one library fail to load or removes one export; the rows place the
    // failure at the start, the middle or the end of the binding.
    QTest::newRow("hid.dll does not load") << QByteArray("hid.dll") << QByteArray();
    QTest::newRow("cfgmgr32.dll does not load") << QByteArray("cfgmgr32.dll") << QByteArray();
    QTest::newRow("setupapi.dll does not load") << QByteArray("setupapi.dll") << QByteArray();
    QTest::newRow("first entry point missing") << QByteArray("hid.dll") << QByteArray("HidD_GetAttributes");
    QTest::newRow("last hid.dll entry point missing") << QByteArray("hid.dll") << QByteArray("HidD_SetFeature");
    QTest::newRow("cfgmgr32.dll entry point missing") << QByteArray("cfgmgr32.dll") << QByteArray("CM_Get_Parent");
    QTest::newRow("last entry point missing")
        << QByteArray("setupapi.dll") << QByteArray("SetupDiDestroyDeviceInfoList");
}

void TestUsbHidLibraries::FailedTakeBindsNothing()
{
    QFETCH(QByteArray, library);
    QFETCH(QByteArray, entryPoint);

    if (entryPoint.isEmpty())
        hooks::SetLibraryLoadFails(library.constData(), true);
    else
        hooks::SetExportMissing(library.constData(), entryPoint.constData(), true);

    // All-or-nothing: after a failure, libraries that had already loaded are freed again, no entry
    // point stays bound and no use is counted.
    QVERIFY(!LoadHidLibraries());
    QCOMPARE(GetHidLibrariesUseCount(), quint32(0));
    QCOMPARE(GetBoundHidEntryPointCount(), 0);
    QVERIFY(!AreHidLibrariesLoaded());
    QVERIFY(NoLibraryHeld());

    // The next take retries the whole binding.
    hooks::ResetLoaderTestHooks();
    QVERIFY(LoadHidLibraries());
    QCOMPARE(GetBoundHidEntryPointCount(), EntryPointCount);
    UnloadHidLibraries();
}

// Users go on calling after a failed take; nothing is called through a
// null pointer and each call answers as its entry point fails.
void TestUsbHidLibraries::UnboundCallThroughsFail()
{
    // Only one setupapi export is missing, yet the whole take fails, and every HidLib call below
    // runs unbound.
    hooks::SetExportMissing("setupapi.dll", "SetupDiGetClassDevsA", true);
    QVERIFY(!LoadHidLibraries());

    // The GUID is preset to a non-zero value so that the unbound call is seen to overwrite it with
    // GUID{}.
    GUID Guid = GUID_DEVINTERFACE_HID;
    HidLib::HidD_GetHidGuid(&Guid);
    QVERIFY(Guid == GUID{});
    HIDD_ATTRIBUTES Attributes = {};
    QCOMPARE(HidLib::HidD_GetAttributes(INVALID_HANDLE_VALUE, &Attributes), BOOLEAN(FALSE));
    HIDP_CAPS Caps = {};
    QCOMPARE(HidLib::HidP_GetCaps(nullptr, &Caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
    QCOMPARE(HidLib::SetupDiGetClassDevsA(&Guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
             HDEVINFO(INVALID_HANDLE_VALUE));
    DEVINST Node = 0;
    QVERIFY(HidLib::CM_Locate_DevNodeA(&Node, nullptr, 0) != CR_SUCCESS);
    // The unbound grandparent lookup answers 0, the same value GrandParent expects for a node that
    // has no grandparent.
    QCOMPARE(HidLib::CM_Get_GrandParent(1), DEVINST(0));

    char Buffer[StringBufferBytes];
    // The 'Z' shows that even a failed, unbound string read leaves a terminator in byte 0.
    Buffer[0] = 'Z';
    QCOMPARE(HidLib::HidD_GetProductStringA(INVALID_HANDLE_VALUE, Buffer, StringBufferBytes), BOOLEAN(FALSE));
    QCOMPARE(Buffer[0], '\0');

    // A HID interface built meanwhile works with closed handles only.
    CUsbHid Hid;
    // IsInterfacePresent gives USBHID_ERR_DISCONNECTED whenever the interface lookup does not find
    // an active interface, which is what the failing calls lead to here.
    QCOMPARE(Hid.IsInterfacePresent("\\\\?\\hid#any"), int(USBHID_ERR_DISCONNECTED));
}

// Which kind of user is constructed while the libraries fail to load.
enum class User { Hid, Manager };
Q_DECLARE_METATYPE(User)

void TestUsbHidLibraries::UsersReleaseOnlyTheirOwnUse_data()
{
    QTest::addColumn<User>("failedUser");
    QTest::newRow("interface whose take failed") << User::Hid;
    QTest::newRow("manager whose take failed") << User::Manager;
}

// A user whose take failed holds no use: destroying it must leave another
// user's binding in place.
void TestUsbHidLibraries::UsersReleaseOnlyTheirOwnUse()
{
    QFETCH(User, failedUser);

    // With cfgmgr32.dll failing, the chosen user's constructor take fails, so that user holds no
    // use and the count stays 0.
    hooks::SetLibraryLoadFails("cfgmgr32.dll", true);
    std::unique_ptr<CUsbHid> pFailedHid;
    std::unique_ptr<CUsbHidManager> pFailedManager;
    if (failedUser == User::Hid)
        pFailedHid = std::make_unique<CUsbHid>();
    else
        pFailedManager = std::make_unique<CUsbHidManager>();
    QCOMPARE(GetHidLibrariesUseCount(), quint32(0));

    hooks::ResetLoaderTestHooks();
    {
        // After the reset, this Manager holds the only use.
        CUsbHidManager Manager;
        QCOMPARE(GetHidLibrariesUseCount(), quint32(1));

        // The failed user's destruction must not release: CUsbHid's destructor calls
        // UnloadHidLibraries only when m_bLibrariesTaken is set, so the Manager's count of 1 and
        // its binding survive.
        pFailedHid.reset();
        pFailedManager.reset();
        QCOMPARE(GetHidLibrariesUseCount(), quint32(1));
        QCOMPARE(GetBoundHidEntryPointCount(), EntryPointCount);
    }
    // The test expects the Manager's destruction at the end of the scope to free every library.
    QVERIFY(NoLibraryHeld());
}

void TestUsbHidLibraries::StringReaders_data()
{
    QTest::addColumn<Reader>("reader");
    QTest::addColumn<std::optional<std::u16string>>("deviceString");
    QTest::addColumn<bool>("expectedResult");
    QTest::addColumn<QByteArray>("expected");

    // The rows show the 256-byte buffer holding at most 128 characters: 128 units come back whole,
    // and 200 are cut to 128.
    const std::u16string Fills(128, u'x');
    QTest::newRow("manufacturer AB") << Reader::Manufacturer << std::optional<std::u16string>(u"AB") << true
                                     << QByteArray("AB");
    QTest::newRow("product AB") << Reader::Product << std::optional<std::u16string>(u"AB") << true
                                << QByteArray("AB");
    QTest::newRow("serial number AB") << Reader::SerialNumber << std::optional<std::u16string>(u"AB") << true
                                      << QByteArray("AB");
    QTest::newRow("indexed AB") << Reader::Indexed << std::optional<std::u16string>(u"AB") << true
                                << QByteArray("AB");
    QTest::newRow("U+0100 ends the string")
        << Reader::Product << std::optional<std::u16string>(u"A\u0100B") << true << QByteArray("A");
    QTest::newRow("U+0141 gives its low byte")
        << Reader::Product << std::optional<std::u16string>(u"\u0141") << true << QByteArray("A");
    QTest::newRow("Latin-1 kept") << Reader::Product << std::optional<std::u16string>(u"\u00E9t\u00E9") << true
                                  << QByteArray("\xE9t\xE9");
    QTest::newRow("empty string") << Reader::Product << std::optional<std::u16string>(u"") << true
                                  << QByteArray();
    QTest::newRow("128 units fill the buffer") << Reader::Product << std::optional<std::u16string>(Fills) << true
                                               << QByteArray(128, 'x');
    QTest::newRow("longer string cut") << Reader::Product << std::optional<std::u16string>(std::u16string(200, u'y'))
                                       << true << QByteArray(128, 'y');
    // A missing string (an empty optional) makes the reader return FALSE and leave an empty string
    // in place of the 'Z' fill.
    QTest::newRow("no such string") << Reader::Product << std::optional<std::u16string>() << false << QByteArray();
    QTest::newRow("no such indexed string")
        << Reader::Indexed << std::optional<std::u16string>() << false << QByteArray();
}

void TestUsbHidLibraries::StringReaders()
{
    QFETCH(Reader, reader);
    QFETCH(std::optional<std::u16string>, deviceString);
    QFETCH(bool, expectedResult);
    QFETCH(QByteArray, expected);

    // The slot of the indexed string that is written to the virtual device and then read back.
    constexpr ULONG Index = 2;
    VirtualUsbDeviceInfo Info;
    switch (reader) {
    case Reader::Manufacturer:
        Info.manufacturer = deviceString;
        break;
    case Reader::Product:
        Info.product = deviceString;
        break;
    case Reader::SerialNumber:
        Info.serialNumber = deviceString;
        break;
    case Reader::Indexed:
        // In the row with no such indexed string, nothing is stored, so slot 2 stays unset.
        if (deviceString)
            Info.indexedStrings[Index] = *deviceString;
        break;
    }
    // The strings live on a virtual HID device below a hub, and its device path is then opened
    // through CreateFileA like a real interface.
    VirtualDeviceTree Tree;
    const auto pInterface = Tree.AddHidDevice(Tree.AddHub(), Info);
    QVERIFY(pInterface);

    // The test checks that this object holds a take for its whole scope, so the HidLib readers are
    // bound.
    const CLibraryUse Use;
    QVERIFY(Use.IsTaken());
    // Access 0 is enough for the string readers, as with the control handle's fallback open in
    // CUsbHid.
    const HANDLE hDevice = CreateFileA(pInterface->GetDevicePath().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    QVERIFY(hDevice != INVALID_HANDLE_VALUE);

    char Buffer[StringBufferBytes];
    // The 'Z' fill lets qstrnlen, capped at 256, separate written bytes from untouched ones.
    std::memset(Buffer, 'Z', sizeof(Buffer));
    BOOLEAN Result = FALSE;
    switch (reader) {
    case Reader::Manufacturer:
        Result = HidLib::HidD_GetManufacturerStringA(hDevice, Buffer, StringBufferBytes);
        break;
    case Reader::Product:
        Result = HidLib::HidD_GetProductStringA(hDevice, Buffer, StringBufferBytes);
        break;
    case Reader::SerialNumber:
        Result = HidLib::HidD_GetSerialNumberStringA(hDevice, Buffer, StringBufferBytes);
        break;
    case Reader::Indexed:
        Result = HidLib::HidD_GetIndexedStringA(hDevice, Index, Buffer, StringBufferBytes);
        break;
    }
    // The handle is closed before the comparisons, because a failing QCOMPARE returns at once and
    // would otherwise leak it.
    CloseHandle(hDevice);

    QCOMPARE(bool(Result), expectedResult);
    QCOMPARE(QByteArray(Buffer, int(qstrnlen(Buffer, StringBufferBytes))), expected);
}

void TestUsbHidLibraries::GrandParent()
{
    VirtualDeviceTree Tree;
    const DEVINST Hub = Tree.AddHub();
    // The simple HID device sits directly below the hub, while the composite device's HID
    // interface sits one level further down.
    const auto pSimple = Tree.AddHidDevice(Hub, MeterInfo());
    const auto pComposite = Tree.AddUsbDevice(Hub, MeterInfo(), km90::platform::UsbDeviceKind::Composite);
    QVERIFY(pSimple && pComposite);
    const auto pCompositeHid = pComposite->AddHidInterface();
    QVERIFY(pCompositeHid);

    const CLibraryUse Use;
    // The grandparent of the simple device is the hub, and that of the composite device's HID
    // interface is the composite device's own node.
    QCOMPARE(HidLib::CM_Get_GrandParent(pSimple->GetDevInst()), Hub);
    QCOMPARE(HidLib::CM_Get_GrandParent(pCompositeHid->GetDevInst()), pComposite->GetDevInst());
    // A hub below the root has a parent but no grandparent; the root has
    // neither. 0 names no node.
    QCOMPARE(HidLib::CM_Get_GrandParent(Hub), DEVINST(0));
    QCOMPARE(HidLib::CM_Get_GrandParent(Tree.GetRoot()), DEVINST(0));
}

// Creates a core application object without a GUI before running the tests.
QTEST_GUILESS_MAIN(TestUsbHidLibraries)
#include "tst_UsbHidLibraries.moc"
