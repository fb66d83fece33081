// The HidD_* and HidP_* calls on handles of virtual HID interfaces:
// attributes, capabilities, strings, input buffers and feature reports, and
// what they answer once the interface has gone.
#include "SystemLibraries.h"

#include "platform/VirtualDevices.h"

#include <QTest>

#include <functional>
#include <memory>

using namespace km90::platform;

namespace {

// Identifiers given to the attributes device; HidD_GetAttributes must hand each back unchanged.
constexpr WORD kVendorId = 0x7A3C;
constexpr WORD kProductId = 0x0011;
constexpr WORD kVersion = 0x0123;
// Feature report length that AddDevice gives every device, so the capabilities report it and
// feature buffers use it.
constexpr USHORT kFeatureLength = 9;
// Index read by the indexed-string rows; kStringIndex + 1 holds a decoy string.
constexpr ULONG kStringIndex = 2;
// 256 bytes hold exactly 128 UTF-16 units, so a 128-unit string fills the buffer with no room for
// a terminator.
constexpr ULONG kTransportStringBuffer = 256;
constexpr BYTE kSentinel = 0xAA;
// Two sentinel bytes are one UTF-16 unit, so a write of even one unit past the given length is
// caught.
constexpr std::size_t kSentinelBytes = 2;

// Shares read and write access so several handles can be open at once; an access of 0 opens
// without read or write rights.
HANDLE open_path(const std::string& path, DWORD access)
{
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The bytes a string call leaves in a buffer of bufferLength bytes (plus
// the sentinel bytes behind it): the units, then a 0 unit if it is given.
QByteArray expected_buffer(const QString& units, bool bTerminated, ULONG bufferLength)
{
    // Copies the string's UTF-16 units in memory order, two bytes per unit.
    QByteArray bytes(reinterpret_cast<const char*>(units.utf16()), int(units.size() * 2));
    if (bTerminated)
        bytes.append(2, '\0');
    // Pads with sentinels to bufferLength plus kSentinelBytes. Example: "AB" terminated in 256
    // bytes gives 4 unit bytes, 2 zero bytes and 252 sentinels, 258 bytes in all. Callers pass
    // units that fit, such as units200.left(128), so this count is never negative.
    bytes.append(int(bufferLength + kSentinelBytes) - bytes.size(), char(kSentinel));
    return bytes;
}

} // namespace

// Registers the enum with Qt's meta-type system so it can be a data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(HidString)

class tst_HidCalls : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void attributes();
    void capabilities();
    void strings_data();
    void strings();
    void inputBufferLimit();
    void featureReports();
    void featureFailures_data();
    void featureFailures();
    void callsOnAnInterfaceThatWent();

private:
    // Puts each device on a new hub of its own, with a feature report length of kFeatureLength.
    std::shared_ptr<VirtualHidInterface> AddDevice(const VirtualUsbDeviceInfo& info);

    std::unique_ptr<VirtualDeviceTree> m_pTree;
    std::unique_ptr<SystemLibraries> m_pLibs;
    // Every handle a test opens is collected here and closed in cleanup, also when a check fails
    // early.
    std::vector<HANDLE> m_handles;
};

void tst_HidCalls::init()
{
    m_pTree = std::make_unique<VirtualDeviceTree>();
    m_pLibs = std::make_unique<SystemLibraries>();
    QVERIFY(m_pLibs->IsComplete());
}

void tst_HidCalls::cleanup()
{
    // Handles are closed first, while the tree and libraries they were opened against still exist.
    for (const HANDLE hFile : m_handles)
        CloseHandle(hFile);
    m_handles.clear();
    m_pLibs.reset();
    m_pTree.reset();
}

std::shared_ptr<VirtualHidInterface> tst_HidCalls::AddDevice(const VirtualUsbDeviceInfo& info)
{
    VirtualHidInterfaceInfo hid;
    hid.featureReportByteLength = kFeatureLength;
    return m_pTree->AddHidDevice(m_pTree->AddHub(), info, hid);
}

void tst_HidCalls::attributes()
{
    VirtualUsbDeviceInfo info;
    info.vendorId = kVendorId;
    info.productId = kProductId;
    info.versionNumber = kVersion;
    const auto pHid = AddDevice(info);
    const HANDLE hFile = open_path(pHid->GetDevicePath(), 0);
    m_handles.push_back(hFile);

    HIDD_ATTRIBUTES attributes{};
    // 10 bytes is a ULONG and three USHORTs with no trailing padding, and this size is accepted.
    attributes.Size = 10;
    QVERIFY(m_pLibs->HidD_GetAttributes(hFile, &attributes));
    QCOMPARE(attributes.VendorID, kVendorId);
    QCOMPARE(attributes.ProductID, kProductId);
    QCOMPARE(attributes.VersionNumber, kVersion);

    // The 32-bit Windows sizeof with padding is not this record's size.
    HIDD_ATTRIBUTES padded{};
    padded.Size = 12;
    QVERIFY(!m_pLibs->HidD_GetAttributes(hFile, &padded));
    QCOMPARE(GetLastError(), ERROR_INVALID_PARAMETER);
    // The refused call leaves the record untouched.
    QCOMPARE(padded.VendorID, WORD(0));

    const HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A handle that is not a HID interface file is refused with ERROR_INVALID_HANDLE.
    QVERIFY(!m_pLibs->HidD_GetAttributes(hEvent, &attributes));
    QCOMPARE(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(hEvent);
}

void tst_HidCalls::capabilities()
{
    const auto pHid = AddDevice({});
    // A handle without access rights is enough, as the transport relies on.
    const HANDLE hFile = open_path(pHid->GetDevicePath(), 0);
    m_handles.push_back(hFile);

    PHIDP_PREPARSED_DATA pData = nullptr;
    QVERIFY(m_pLibs->HidD_GetPreparsedData(hFile, &pData));
    HIDP_CAPS caps{};
    QCOMPARE(m_pLibs->HidP_GetCaps(pData, &caps), HIDP_STATUS_SUCCESS);
    // Only the feature length was set by AddDevice; the report lengths and usage page checked here
    // are the interface defaults.
    QCOMPARE(caps.InputReportByteLength, USHORT(65));
    QCOMPARE(caps.OutputReportByteLength, USHORT(65));
    QCOMPARE(caps.FeatureReportByteLength, kFeatureLength);
    QCOMPARE(caps.UsagePage, USHORT(0xFF00));
    QVERIFY(m_pLibs->HidD_FreePreparsedData(pData));
    // Freed data are refused, not read.
    QCOMPARE(m_pLibs->HidP_GetCaps(pData, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
    // Freeing the same data a second time fails.
    QVERIFY(!m_pLibs->HidD_FreePreparsedData(pData));

    pHid->SetPreparsedDataRefused(ERROR_GEN_FAILURE);
    // Primed with a non-null value so the check below shows that the failing call resets it to
    // nullptr.
    pData = reinterpret_cast<PHIDP_PREPARSED_DATA>(&caps);
    QVERIFY(!m_pLibs->HidD_GetPreparsedData(hFile, &pData));
    QCOMPARE(GetLastError(), ERROR_GEN_FAILURE);
    QCOMPARE(pData, PHIDP_PREPARSED_DATA(nullptr));
}

void tst_HidCalls::strings_data()
{
    QTest::addColumn<HidString>("which");
    QTest::addColumn<bool>("bHasString");
    QTest::addColumn<QString>("text");
    QTest::addColumn<ULONG>("bufferLength");
    QTest::addColumn<bool>("bResult");
    QTest::addColumn<QByteArray>("expected");

    const QString units128(128, QChar('x'));
    const QString units200(200, QChar('y'));
    QTest::newRow("manufacturer, two letters")
        << HidString::Manufacturer << true << "AB" << kTransportStringBuffer << true
        << expected_buffer("AB", true, kTransportStringBuffer);
    QTest::newRow("product, empty string")
        << HidString::Product << true << "" << kTransportStringBuffer << true
        << expected_buffer("", true, kTransportStringBuffer);
    QTest::newRow("serial, 128 units fill 256 bytes, no terminator")
        << HidString::SerialNumber << true << units128 << kTransportStringBuffer << true
        << expected_buffer(units128, false, kTransportStringBuffer);
    QTest::newRow("indexed, 200 units cut to 128")
        << HidString::Indexed << true << units200 << kTransportStringBuffer << true
        << expected_buffer(units200.left(128), false, kTransportStringBuffer);
    // Seven bytes hold three whole units: the 6 bytes of "ABC", while the seventh byte stays a
    // sentinel, so the expected array ends in 3 sentinels.
    QTest::newRow("odd length holds whole units only")
        << HidString::Product << true << "ABCD" << ULONG(7) << true << expected_buffer("ABC", false, 7);
    QTest::newRow("units above U+00FF as they are")
        << HidString::Manufacturer << true << QString::fromUtf16(u"\u0100\u0141") << kTransportStringBuffer << true
        << expected_buffer(QString::fromUtf16(u"\u0100\u0141"), true, kTransportStringBuffer);
    // fill overwrites every byte but keeps the length, giving bufferLength + 2 sentinels for a
    // buffer the call must not touch.
    QTest::newRow("missing string: buffer untouched")
        << HidString::SerialNumber << false << "" << kTransportStringBuffer << false
        << expected_buffer("", false, kTransportStringBuffer).fill(char(kSentinel));
    QTest::newRow("missing indexed string")
        << HidString::Indexed << false << "" << kTransportStringBuffer << false
        << expected_buffer("", false, kTransportStringBuffer).fill(char(kSentinel));
    // One byte cannot hold a unit, so the call fails even though the string exists.
    QTest::newRow("buffer too small for a unit")
        << HidString::Product << true << "AB" << ULONG(1) << false << expected_buffer("", false, 1).fill(char(kSentinel));
}

void tst_HidCalls::strings()
{
    QFETCH(HidString, which);
    QFETCH(bool, bHasString);
    QFETCH(QString, text);
    QFETCH(ULONG, bufferLength);
    QFETCH(bool, bResult);
    QFETCH(QByteArray, expected);

    VirtualUsbDeviceInfo info;
    // Built from the QString's units so the device holds exactly the tested units, including those
    // above U+00FF.
    const std::u16string value(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
    // The other strings are there, so a call that reads the wrong one shows.
    info.manufacturer = u"other";
    info.product = u"other";
    info.serialNumber = u"other";
    info.indexedStrings[kStringIndex + 1] = u"other";
    // Picks the named optional field for the string under test; Indexed gets nullptr and uses the
    // indexed map instead.
    std::optional<std::u16string>* pNamed = which == HidString::Manufacturer ? &info.manufacturer
                                            : which == HidString::Product    ? &info.product
                                            : which == HidString::SerialNumber ? &info.serialNumber
                                                                               : nullptr;
    // A missing named string becomes nullopt, replacing its decoy; a missing indexed string is
    // simply never inserted at kStringIndex.
    if (pNamed)
        *pNamed = bHasString ? std::optional<std::u16string>(value) : std::nullopt;
    else if (bHasString)
        info.indexedStrings[kStringIndex] = value;
    const auto pHid = AddDevice(info);
    const HANDLE hFile = open_path(pHid->GetDevicePath(), 0);
    m_handles.push_back(hFile);

    // The call is told bufferLength, but the vector holds kSentinelBytes more, so writes past the
    // given length show as changed sentinels.
    std::vector<BYTE> buffer(bufferLength + kSentinelBytes, kSentinel);
    BOOLEAN result = FALSE;
    switch (which) {
    case HidString::Manufacturer:
        result = m_pLibs->HidD_GetManufacturerString(hFile, buffer.data(), bufferLength);
        break;
    case HidString::Product:
        result = m_pLibs->HidD_GetProductString(hFile, buffer.data(), bufferLength);
        break;
    case HidString::SerialNumber:
        result = m_pLibs->HidD_GetSerialNumberString(hFile, buffer.data(), bufferLength);
        break;
    case HidString::Indexed:
        result = m_pLibs->HidD_GetIndexedString(hFile, kStringIndex, buffer.data(), bufferLength);
        break;
    }
    QCOMPARE(bool(result), bResult);
    if (!bResult)
        QCOMPARE(GetLastError(), bufferLength < 2 ? ERROR_INVALID_USER_BUFFER : ERROR_GEN_FAILURE);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(buffer.data()), int(buffer.size())), expected);
}

void tst_HidCalls::inputBufferLimit()
{
    const auto pHid = AddDevice({});
    // Sets this device's upper bound for accepted input buffer counts to 128.
    pHid->SetInputBufferLimit(128);
    const HANDLE hControl = open_path(pHid->GetDevicePath(), GENERIC_READ | GENERIC_WRITE);
    const HANDLE hOther = open_path(pHid->GetDevicePath(), GENERIC_READ);
    // Assigned rather than appended; the list is empty at the start of each test because cleanup
    // clears it.
    m_handles = {hControl, hOther};

    ULONG count = 0;
    QVERIFY(m_pLibs->HidD_GetNumInputBuffers(hControl, &count));
    QCOMPARE(count, HID_DEFAULT_INPUT_BUFFERS);
    // 200 is above the device's limit of 128 and is refused with ERROR_INVALID_PARAMETER.
    QVERIFY(!m_pLibs->HidD_SetNumInputBuffers(hControl, 200));
    QCOMPARE(GetLastError(), ERROR_INVALID_PARAMETER);
    QVERIFY(m_pLibs->HidD_SetNumInputBuffers(hControl, 128));
    // A count of 1 is refused too, so there is a lower bound as well as the upper one.
    QVERIFY(!m_pLibs->HidD_SetNumInputBuffers(hControl, 1));
    QVERIFY(m_pLibs->HidD_GetNumInputBuffers(hControl, &count));
    QCOMPARE(count, ULONG(128));
    // The count belongs to the handle, as on Windows.
    QVERIFY(m_pLibs->HidD_GetNumInputBuffers(hOther, &count));
    QCOMPARE(count, HID_DEFAULT_INPUT_BUFFERS);
    // Every request reaches the device's log in call order, the refused ones included.
    QCOMPARE(pHid->GetInputBufferRequests(), (std::vector<ULONG>{200, 128, 1}));

    // Never above the class driver's own bound.
    pHid->SetInputBufferLimit(100000);
    // With the device limit at 100000 the bound comes from HID_MAX_INPUT_BUFFERS: exactly that
    // count is accepted and one more is refused.
    QVERIFY(m_pLibs->HidD_SetNumInputBuffers(hControl, HID_MAX_INPUT_BUFFERS));
    QVERIFY(!m_pLibs->HidD_SetNumInputBuffers(hControl, HID_MAX_INPUT_BUFFERS + 1));
}

void tst_HidCalls::featureReports()
{
    const auto pHid = AddDevice({});
    const HANDLE hFile = open_path(pHid->GetDevicePath(), GENERIC_READ | GENERIC_WRITE);
    m_handles.push_back(hFile);
    // The answer for report id 3 is three bytes long.
    pHid->SetFeatureAnswer({3, 0x10, 0x20});

    std::vector<BYTE> report(kFeatureLength, kSentinel);
    report[0] = 3;
    QVERIFY(m_pLibs->HidD_GetFeature(hFile, report.data(), kFeatureLength));
    // The three answer bytes are copied, and the remaining six of the nine are zeroed, overwriting
    // the sentinels.
    QCOMPARE(report, (std::vector<BYTE>{3, 0x10, 0x20, 0, 0, 0, 0, 0, 0}));

    const std::vector<BYTE> sent = {4, 1, 2, 3, 4, 5, 6, 7, 8};
    // The data pointer is const, but the call takes a non-const buffer.
    QVERIFY(m_pLibs->HidD_SetFeature(hFile, const_cast<BYTE*>(sent.data()), kFeatureLength));
    QCOMPARE(pHid->GetSetFeatureReports(), std::vector<std::vector<BYTE>>{sent});
    // The device keeps what it was given, like a register.
    report.assign(kFeatureLength, 0);
    report[0] = 4;
    QVERIFY(m_pLibs->HidD_GetFeature(hFile, report.data(), kFeatureLength));
    // Reading report id 4 now returns the nine bytes that were set.
    QCOMPARE(report, sent);
}

void tst_HidCalls::featureFailures_data()
{
    QTest::addColumn<BYTE>("reportId");
    QTest::addColumn<ULONG>("length");
    QTest::addColumn<DWORD>("refusal");
    QTest::addColumn<DWORD>("getError");
    QTest::addColumn<DWORD>("setError");
    // Columns per row: report id, buffer length, the refusal set on the device, then the expected
    // errors of get and set, where ERROR_SUCCESS means that call succeeds.
    QTest::newRow("device refuses both")
        << BYTE(3) << ULONG(kFeatureLength) << ERROR_GEN_FAILURE << ERROR_GEN_FAILURE << ERROR_GEN_FAILURE;
    // Id 7 has no answer, so get fails, but set is still accepted.
    QTest::newRow("report id without an answer")
        << BYTE(7) << ULONG(kFeatureLength) << ERROR_SUCCESS << ERROR_GEN_FAILURE << ERROR_SUCCESS;
    // Eight bytes against a nine-byte feature report: both calls refuse the buffer.
    QTest::newRow("buffer shorter than the feature report")
        << BYTE(3) << ULONG(kFeatureLength - 1) << ERROR_SUCCESS << ERROR_INVALID_USER_BUFFER
        << ERROR_INVALID_USER_BUFFER;
}

void tst_HidCalls::featureFailures()
{
    QFETCH(BYTE, reportId);
    QFETCH(ULONG, length);
    QFETCH(DWORD, refusal);
    QFETCH(DWORD, getError);
    QFETCH(DWORD, setError);
    const auto pHid = AddDevice({});
    const HANDLE hFile = open_path(pHid->GetDevicePath(), GENERIC_READ | GENERIC_WRITE);
    m_handles.push_back(hFile);
    pHid->SetFeatureAnswer({3, 0x10});
    // Only the first row sets a refusal error; the other rows pass ERROR_SUCCESS.
    pHid->SetFeatureRefused(refusal);

    std::vector<BYTE> report(kFeatureLength, kSentinel);
    report[0] = reportId;
    const std::vector<BYTE> before = report;
    QCOMPARE(m_pLibs->HidD_GetFeature(hFile, report.data(), length) != FALSE, getError == ERROR_SUCCESS);
    if (getError != ERROR_SUCCESS) {
        QCOMPARE(GetLastError(), getError);
        // A failed get leaves the buffer untouched, so set then sends the same bytes.
        QCOMPARE(report, before);
    }
    QCOMPARE(m_pLibs->HidD_SetFeature(hFile, report.data(), length) != FALSE, setError == ERROR_SUCCESS);
    if (setError != ERROR_SUCCESS) {
        QCOMPARE(GetLastError(), setError);
        // A refused set adds nothing to the device's record of set reports.
        QVERIFY(pHid->GetSetFeatureReports().empty());
    }
}

// A handle on an interface that went stays dead, also when the interface
// comes back; a new handle works.
void tst_HidCalls::callsOnAnInterfaceThatWent()
{
    VirtualUsbDeviceInfo info;
    // A product string is given so that the product-string call succeeds on the live handle.
    info.product = u"KM-90";
    const auto pHid = AddDevice(info);
    // An answer for report id 0, the id at the front of the zeroed buffer that the feature call
    // sends.
    pHid->SetFeatureAnswer({0, 1});
    const HANDLE hOld = open_path(pHid->GetDevicePath(), GENERIC_READ | GENERIC_WRITE);
    m_handles.push_back(hOld);

    // Each entry returns its call's BOOLEAN result; preparsed data is freed whenever obtained, so
    // repeated calls hold none.
    const std::vector<std::pair<const char*, std::function<BOOLEAN(HANDLE)>>> calls = {
        {"attributes",
         [this](HANDLE h) {
             HIDD_ATTRIBUTES a{};
             a.Size = sizeof(a);
             return m_pLibs->HidD_GetAttributes(h, &a);
         }},
        {"preparsed data",
         [this](HANDLE h) {
             PHIDP_PREPARSED_DATA p = nullptr;
             const BOOLEAN ok = m_pLibs->HidD_GetPreparsedData(h, &p);
             if (ok)
                 m_pLibs->HidD_FreePreparsedData(p);
             return ok;
         }},
        {"input buffers", [this](HANDLE h) { return m_pLibs->HidD_SetNumInputBuffers(h, 64); }},
        {"product string",
         [this](HANDLE h) {
             // Sized to kTransportStringBuffer, so sizeof passes that same length.
             BYTE buffer[kTransportStringBuffer];
             return m_pLibs->HidD_GetProductString(h, buffer, sizeof buffer);
         }},
        {"feature report",
         [this](HANDLE h) {
             std::vector<BYTE> report(kFeatureLength, 0);
             return m_pLibs->HidD_GetFeature(h, report.data(), kFeatureLength);
         }},
    };
    // Each call must first succeed, so its failure after Unplug comes from the interface having
    // gone.
    for (const auto& call : calls)
        QVERIFY2(call.second(hOld), call.first);

    QVERIFY(pHid->Unplug());
    for (const auto& call : calls) {
        // Cleared so that each ERROR_DEVICE_NOT_CONNECTED below comes from that call alone.
        SetLastError(ERROR_SUCCESS);
        QVERIFY2(!call.second(hOld), call.first);
        QCOMPARE(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    }
    // While unplugged, the path no longer opens and fails with ERROR_FILE_NOT_FOUND.
    QCOMPARE(open_path(pHid->GetDevicePath(), 0), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), ERROR_FILE_NOT_FOUND);

    QVERIFY(pHid->Plug());
    const HANDLE hNew = open_path(pHid->GetDevicePath(), GENERIC_READ | GENERIC_WRITE);
    QVERIFY(hNew != INVALID_HANDLE_VALUE);
    m_handles.push_back(hNew);
    // Each call is tried on both handles in turn, so the new handle working shows the interface
    // really is back.
    for (const auto& call : calls) {
        QVERIFY2(!call.second(hOld), call.first);
        QVERIFY2(call.second(hNew), call.first);
    }
}

QTEST_GUILESS_MAIN(tst_HidCalls)
#include "tst_HidCalls.moc"
