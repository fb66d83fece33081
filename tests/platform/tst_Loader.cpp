// The library loader: only the three built-in system libraries, by name.
#include "platform/Kernel.h"
#include "platform/LoaderTestHooks.h"

#include <QTest>

namespace testing = km90::platform::testing;

class tst_Loader : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void refusesOtherNamesAndPaths_data();
    void refusesOtherNamesAndPaths();
    void useCountsPerLibrary_data();
    void useCountsPerLibrary();
    void unknownExport();
    void loadFailureHook();
};

// Qt Test runs this after every test function and data row, even one that stopped at a failed
// check, so a load-failure hook set by one test never carries into the next.
void tst_Loader::cleanup()
{
    testing::ResetLoaderTestHooks();
}

void tst_Loader::refusesOtherNamesAndPaths_data()
{
    QTest::addColumn<QByteArray>("name");

    QTest::newRow("another library") << QByteArray("kernel32.dll");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("absolute Windows path") << QByteArray("C:\\Windows\\System32\\hid.dll");
    QTest::newRow("relative Windows path") << QByteArray(".\\hid.dll");
    QTest::newRow("POSIX path") << QByteArray("/usr/lib/hid.dll");
    QTest::newRow("drive-relative") << QByteArray("C:hid.dll");
    QTest::newRow("longer name") << QByteArray("hid.dll.so");
}

// Nothing is looked for in the file system, whatever the name.
void tst_Loader::refusesOtherNamesAndPaths()
{
    QFETCH(QByteArray, name);

    // Clearing the error first proves that the refused call itself set ERROR_MOD_NOT_FOUND.
    SetLastError(ERROR_SUCCESS);
    QCOMPARE(LoadLibraryA(name.constData()), HMODULE(nullptr));
    QCOMPARE(GetLastError(), ERROR_MOD_NOT_FOUND);
    SetLastError(ERROR_SUCCESS);
    // The system-directory search flag gets the same refusal, so it does not open a path lookup.
    QCOMPARE(LoadLibraryExA(name.constData(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), HMODULE(nullptr));
    QCOMPARE(GetLastError(), ERROR_MOD_NOT_FOUND);
}

void tst_Loader::useCountsPerLibrary_data()
{
    QTest::addColumn<QByteArray>("canonical");
    QTest::addColumn<QByteArray>("spelling");

    // Each row pairs the lower-case name with another casing, so lookup must ignore case.
    QTest::newRow("hid") << QByteArray("hid.dll") << QByteArray("HID.DLL");
    QTest::newRow("cfgmgr32") << QByteArray("cfgmgr32.dll") << QByteArray("CfgMgr32.Dll");
    QTest::newRow("setupapi") << QByteArray("setupapi.dll") << QByteArray("SetupAPI.dll");
}

// Every spelling of a name gives the same module and one more use; the
// last FreeLibrary unloads it, after which the handle is refused.
void tst_Loader::useCountsPerLibrary()
{
    QFETCH(QByteArray, canonical);
    QFETCH(QByteArray, spelling);

    // The count must start at zero, so no earlier test may leave this library loaded.
    QCOMPARE(testing::GetLibraryUseCount(canonical.constData()), DWORD(0));
    const HMODULE hFirst = LoadLibraryA(canonical.constData());
    QVERIFY(hFirst);
    // A second load through the Ex call and the other spelling yields the same handle and raises
    // the count to 2.
    const HMODULE hSecond = LoadLibraryExA(spelling.constData(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    QCOMPARE(hSecond, hFirst);
    QCOMPARE(testing::GetLibraryUseCount(canonical.constData()), DWORD(2));

    QVERIFY(FreeLibrary(hFirst));
    QCOMPARE(testing::GetLibraryUseCount(canonical.constData()), DWORD(1));
    QVERIFY(FreeLibrary(hSecond));
    QCOMPARE(testing::GetLibraryUseCount(canonical.constData()), DWORD(0));

    // Once unloaded, the old handle gives ERROR_MOD_NOT_FOUND both here and in GetProcAddress,
    // unlike the ERROR_PROC_NOT_FOUND of a live module.
    QCOMPARE(FreeLibrary(hFirst), FALSE);
    QCOMPARE(GetLastError(), ERROR_MOD_NOT_FOUND);
    QVERIFY(!GetProcAddress(hFirst, "NoSuchEntryPoint"));
    QCOMPARE(GetLastError(), ERROR_MOD_NOT_FOUND);
}

void tst_Loader::unknownExport()
{
    const HMODULE hModule = LoadLibraryA("setupapi.dll");
    QVERIFY(hModule);
    SetLastError(ERROR_SUCCESS);
    QVERIFY(!GetProcAddress(hModule, "NoSuchEntryPoint"));
    QCOMPARE(GetLastError(), ERROR_PROC_NOT_FOUND);
    QVERIFY(FreeLibrary(hModule));
}

void tst_Loader::loadFailureHook()
{
    // The hook is set in upper case yet stops the lower-case load, and the failed load leaves the
    // count at 0.
    testing::SetLibraryLoadFails("CFGMGR32.DLL", true);
    QCOMPARE(LoadLibraryA("cfgmgr32.dll"), HMODULE(nullptr));
    QCOMPARE(GetLastError(), ERROR_MOD_NOT_FOUND);
    QCOMPARE(testing::GetLibraryUseCount("cfgmgr32.dll"), DWORD(0));

    // Only the hooked library fails; another one still loads.
    const HMODULE hHid = LoadLibraryA("hid.dll");
    QVERIFY(hHid);
    QVERIFY(FreeLibrary(hHid));

    // Resetting inside the test checks that the hook is lifted at once, before cleanup runs.
    testing::ResetLoaderTestHooks();
    const HMODULE hCfgMgr = LoadLibraryA("cfgmgr32.dll");
    QVERIFY(hCfgMgr);
    QVERIFY(FreeLibrary(hCfgMgr));
}

QTEST_APPLESS_MAIN(tst_Loader)
#include "tst_Loader.moc"
