// The setup calls over the device model: listing, the detail record,
// record size checks, and presence through SetupDiOpenDeviceInterfaceA.
#include "SystemLibraries.h"

#include "platform/VirtualDevices.h"

#include <QTest>

#include <memory>

using namespace km90::platform;

namespace {

// The size-field value these tests put in both SP_DEVICE_INTERFACE_DATA and SP_DEVINFO_DATA;
// wrongRecordSizes shows that 32 and 0 are refused.
constexpr DWORD kRecordSize = 28;

// Selects which call wrongRecordSizes makes and which size field (or null buffer) carries the bad
// value.
enum class Call { Enumerate, DetailInterface, DetailDevice, DetailRecord, DetailNullBuffer, Open };

} // namespace

// Registered so that Call can be used as a QTest data column and read back with QFETCH.
Q_DECLARE_METATYPE(Call)

class tst_DeviceInterfaces : public QObject {
    Q_OBJECT

private slots:
    // Each test gets a fresh tree and fresh libraries, so unplugs and injected failures do not
    // leak into the next test.
    void init();
    // Releases the interface handles and the libraries before the tree they came from.
    void cleanup();

    void sizeQueryThenDetail();
    void detailBufferTooSmall();
    void wrongRecordSizes_data();
    void wrongRecordSizes();
    void presenceAfterUnplug();
    void listCannotBeMade();

private:
    // The default lists present interfaces only. Passing DIGCF_DEVICEINTERFACE alone also lists
    // unplugged ones, and passing 0 is refused.
    HDEVINFO OpenList(DWORD flags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE) const;
    // Takes index 0 with the accepted size. The result is not checked, so a failed call returns
    // the zeroed record.
    SP_DEVICE_INTERFACE_DATA FirstInterface(HDEVINFO hList) const;

    std::unique_ptr<VirtualDeviceTree> m_pTree;
    std::unique_ptr<SystemLibraries> m_pLibs;
    std::shared_ptr<VirtualHidInterface> m_pFirst;
    std::shared_ptr<VirtualHidInterface> m_pSecond;
};

void tst_DeviceInterfaces::init()
{
    m_pTree = std::make_unique<VirtualDeviceTree>();
    m_pLibs = std::make_unique<SystemLibraries>();
    // A failing QVERIFY in init stops the test before any null entry point could be called.
    QVERIFY(m_pLibs->IsComplete());
    VirtualUsbDeviceInfo info;
    info.vendorId = 0x7A3C;
    info.productId = 0x0011;
    // One composite device with two HID interfaces, so in listing order index 0 is m_pFirst and
    // index 1 is m_pSecond.
    const auto pDevice = m_pTree->AddUsbDevice(m_pTree->AddHub(), info, UsbDeviceKind::Composite);
    m_pFirst = pDevice->AddHidInterface();
    m_pSecond = pDevice->AddHidInterface();
}

void tst_DeviceInterfaces::cleanup()
{
    m_pFirst.reset();
    m_pSecond.reset();
    m_pLibs.reset();
    m_pTree.reset();
}

HDEVINFO tst_DeviceInterfaces::OpenList(DWORD flags) const
{
    return m_pLibs->SetupDiGetClassDevsA(&GUID_DEVINTERFACE_HID, nullptr, nullptr, flags);
}

SP_DEVICE_INTERFACE_DATA tst_DeviceInterfaces::FirstInterface(HDEVINFO hList) const
{
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = kRecordSize;
    m_pLibs->SetupDiEnumDeviceInterfaces(hList, nullptr, &GUID_DEVINTERFACE_HID, 0, &data);
    return data;
}

void tst_DeviceInterfaces::sizeQueryThenDetail()
{
    GUID hidGuid{};
    m_pLibs->HidD_GetHidGuid(&hidGuid);
    QVERIFY(hidGuid == GUID_DEVINTERFACE_HID);
    const HDEVINFO hList = OpenList();
    QVERIFY(hList != INVALID_HANDLE_VALUE);

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = kRecordSize;
    // Index 1 is the second interface; index 2 is past the end.
    QVERIFY(m_pLibs->SetupDiEnumDeviceInterfaces(hList, nullptr, &hidGuid, 1, &interfaceData));
    QVERIFY(interfaceData.InterfaceClassGuid == GUID_DEVINTERFACE_HID);
    QCOMPARE(interfaceData.Flags & SPINT_ACTIVE, SPINT_ACTIVE);
    // The last error is cleared so that ERROR_NO_MORE_ITEMS can only have come from this call.
    SetLastError(ERROR_SUCCESS);
    QVERIFY(!m_pLibs->SetupDiEnumDeviceInterfaces(hList, nullptr, &hidGuid, 2, &interfaceData));
    QCOMPARE(GetLastError(), ERROR_NO_MORE_ITEMS);

    // The size query fails with ERROR_INSUFFICIENT_BUFFER, still giving the
    // size and the device record.
    QVERIFY(m_pLibs->SetupDiEnumDeviceInterfaces(hList, nullptr, &hidGuid, 1, &interfaceData));
    SP_DEVINFO_DATA device{};
    device.cbSize = kRecordSize;
    DWORD required = 0;
    QVERIFY(!m_pLibs->SetupDiGetDeviceInterfaceDetailA(hList, &interfaceData, nullptr, 0, &required, &device));
    QCOMPARE(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const std::string path = m_pSecond->GetDevicePath();
    // The required size is 4 bytes for the cbSize field, plus the path, plus its terminator; a
    // 40-character path needs 45 bytes.
    QCOMPARE(required, DWORD(4 + path.size() + 1));
    QCOMPARE(device.DevInst, m_pSecond->GetDevInst());
    QVERIFY(device.ClassGuid == GUID_DEVCLASS_HIDCLASS);

    // Eight spare bytes filled with 0x55 reveal any write beyond the required size.
    std::vector<char> storage(required + 8, '\x55');
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    pDetail->cbSize = SP_DEVICE_INTERFACE_DETAIL_DATA_A_SIZE;
    // The device record is reset so that the DevInst comparison proves the second call fills it
    // again.
    device = SP_DEVINFO_DATA{};
    device.cbSize = kRecordSize;
    QVERIFY(m_pLibs->SetupDiGetDeviceInterfaceDetailA(hList, &interfaceData, pDetail, required, nullptr, &device));
    QCOMPARE(std::string(pDetail->DevicePath), path);
    // The first byte past the required size is untouched, so the call wrote no more than it
    // reported.
    QCOMPARE(storage[required], '\x55');
    QCOMPARE(device.DevInst, m_pSecond->GetDevInst());
    QVERIFY(m_pLibs->SetupDiDestroyDeviceInfoList(hList));
    // A second destroy fails with ERROR_INVALID_HANDLE, showing that the first destroy invalidated
    // the handle.
    QVERIFY(!m_pLibs->SetupDiDestroyDeviceInfoList(hList));
    QCOMPARE(GetLastError(), ERROR_INVALID_HANDLE);
}

void tst_DeviceInterfaces::detailBufferTooSmall()
{
    const HDEVINFO hList = OpenList();
    SP_DEVICE_INTERFACE_DATA interfaceData = FirstInterface(hList);
    const std::string path = m_pFirst->GetDevicePath();
    // The buffer is one byte short: a 40-character path gets 44 bytes against the 45 needed.
    std::vector<char> storage(path.size() + 4, '\x55');
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    pDetail->cbSize = SP_DEVICE_INTERFACE_DETAIL_DATA_A_SIZE;
    DWORD required = 0;
    // The device record is null here, which the call accepts.
    QVERIFY(!m_pLibs->SetupDiGetDeviceInterfaceDetailA(hList, &interfaceData, pDetail, DWORD(storage.size()),
                                                       &required, nullptr));
    QCOMPARE(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Even on failure the call reports the full size, one more than the buffer it was given.
    QCOMPARE(required, DWORD(storage.size() + 1));
    // The last byte still holds 0x55, so no partial path was written into the too-small buffer.
    QCOMPARE(storage.back(), '\x55');
    m_pLibs->SetupDiDestroyDeviceInfoList(hList);
}

void tst_DeviceInterfaces::wrongRecordSizes_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<DWORD>("size");
    QTest::newRow("enumeration, interface record of 32") << Call::Enumerate << DWORD(32);
    QTest::newRow("enumeration, interface record of 0") << Call::Enumerate << DWORD(0);
    QTest::newRow("detail, interface record of 32") << Call::DetailInterface << DWORD(32);
    QTest::newRow("detail, device record of 32") << Call::DetailDevice << DWORD(32);
    QTest::newRow("detail, record of 8 (the 64-bit size)") << Call::DetailRecord << DWORD(8);
    // A null buffer paired with a nonzero size is refused just like a bad size field.
    QTest::newRow("detail, no record but a size") << Call::DetailNullBuffer << DWORD(64);
    QTest::newRow("open, interface record of 32") << Call::Open << DWORD(32);
}

// Windows refuses every record whose size field is not the size it expects
// with ERROR_INVALID_USER_BUFFER, and writes nothing.
void tst_DeviceInterfaces::wrongRecordSizes()
{
    QFETCH(Call, call);
    QFETCH(DWORD, size);
    const HDEVINFO hList = OpenList();
    SP_DEVICE_INTERFACE_DATA interfaceData = FirstInterface(hList);
    SP_DEVINFO_DATA device{};
    device.cbSize = kRecordSize;
    std::vector<DWORD> storage(64, 0);
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    pDetail->cbSize = SP_DEVICE_INTERFACE_DETAIL_DATA_A_SIZE;
    // The buffer is 256 bytes, ample for the path, so only the size under test can cause the
    // failure.
    const DWORD detailSize = DWORD(storage.size() * sizeof(DWORD));
    // Sentinel value: if it is unchanged afterwards, the failed call did not write required.
    DWORD required = 0xDEAD;

    SetLastError(ERROR_SUCCESS);
    BOOL result = TRUE;
    switch (call) {
    case Call::Enumerate:
        interfaceData.cbSize = size;
        result = m_pLibs->SetupDiEnumDeviceInterfaces(hList, nullptr, &GUID_DEVINTERFACE_HID, 0, &interfaceData);
        break;
    case Call::DetailInterface:
        interfaceData.cbSize = size;
        result = m_pLibs->SetupDiGetDeviceInterfaceDetailA(hList, &interfaceData, pDetail, detailSize, &required,
                                                           &device);
        break;
    case Call::DetailDevice:
        device.cbSize = size;
        result = m_pLibs->SetupDiGetDeviceInterfaceDetailA(hList, &interfaceData, pDetail, detailSize, &required,
                                                           &device);
        break;
    case Call::DetailRecord:
        pDetail->cbSize = size;
        result = m_pLibs->SetupDiGetDeviceInterfaceDetailA(hList, &interfaceData, pDetail, detailSize, &required,
                                                           &device);
        break;
    case Call::DetailNullBuffer:
        result = m_pLibs->SetupDiGetDeviceInterfaceDetailA(hList, &interfaceData, nullptr, size, &required, &device);
        break;
    case Call::Open:
        interfaceData.cbSize = size;
        result = m_pLibs->SetupDiOpenDeviceInterfaceA(hList, m_pFirst->GetDevicePath().c_str(), 0, &interfaceData);
        break;
    }
    QCOMPARE(result, FALSE);
    QCOMPARE(GetLastError(), ERROR_INVALID_USER_BUFFER);
    // The required size, DevInst, and the first path byte (the storage was zero-filled) all
    // unchanged means the refused call wrote nothing.
    QCOMPARE(required, DWORD(0xDEAD));
    QCOMPARE(device.DevInst, DWORD(0));
    QCOMPARE(pDetail->DevicePath[0], '\0');
    m_pLibs->SetupDiDestroyDeviceInfoList(hList);
}

// The transport's presence test: a fresh list, SetupDiOpenDeviceInterfaceA
// on the path, SPINT_ACTIVE.
void tst_DeviceInterfaces::presenceAfterUnplug()
{
    // Each check uses a fresh list and destroys it before returning, returning the interface Flags
    // and reporting through opened whether the open succeeded.
    const auto flagsOf = [this](const std::string& path, BOOL& opened) {
        const HDEVINFO hList = OpenList();
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = kRecordSize;
        opened = m_pLibs->SetupDiOpenDeviceInterfaceA(hList, path.c_str(), 0, &data);
        m_pLibs->SetupDiDestroyDeviceInfoList(hList);
        return data.Flags;
    };
    const std::string path = m_pFirst->GetDevicePath();
    BOOL opened = FALSE;
    QCOMPARE(flagsOf(path, opened) & SPINT_ACTIVE, SPINT_ACTIVE);
    QVERIFY(opened);

    // After the unplug the path still opens but without SPINT_ACTIVE, and present listing drops to
    // one interface.
    QVERIFY(m_pFirst->Unplug());
    QCOMPARE(flagsOf(path, opened) & SPINT_ACTIVE, DWORD(0));
    QCOMPARE(m_pLibs->ListPresentInterfaces().size(), std::size_t(1));
    // A list of every known interface still holds it, inactive.
    const HDEVINFO hAll = OpenList(DIGCF_DEVICEINTERFACE);
    // Index 0 of the full list is still m_pFirst, now inactive.
    SP_DEVICE_INTERFACE_DATA data = FirstInterface(hAll);
    QCOMPARE(data.Flags & SPINT_ACTIVE, DWORD(0));
    m_pLibs->SetupDiDestroyDeviceInfoList(hAll);

    // Plugging back restores SPINT_ACTIVE on the same path and both interfaces in the present
    // listing.
    QVERIFY(m_pFirst->Plug());
    QCOMPARE(flagsOf(path, opened) & SPINT_ACTIVE, SPINT_ACTIVE);
    QCOMPARE(m_pLibs->ListPresentInterfaces().size(), std::size_t(2));

    // A path that no interface has: the open fails and Flags stays 0 from the zeroed record.
    QCOMPARE(flagsOf("\\\\?\\hid#vid_0000&pid_0000#none", opened), DWORD(0));
    QVERIFY(!opened);
    QCOMPARE(GetLastError(), ERROR_NO_SUCH_DEVICE_INTERFACE);
}

void tst_DeviceInterfaces::listCannotBeMade()
{
    // The tree is made to fail list creation with the given code, which both direct calls and
    // ListPresentInterfaces then see.
    m_pTree->SetInterfaceListFailure(ERROR_NOT_ENOUGH_MEMORY);
    QCOMPARE(OpenList(), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    QVERIFY(m_pLibs->ListPresentInterfaces().empty());
    // ERROR_SUCCESS turns the injected failure off again.
    m_pTree->SetInterfaceListFailure(ERROR_SUCCESS);
    // Flags of 0 are refused with ERROR_INVALID_FLAGS, independently of the injected failure.
    QCOMPARE(OpenList(0), INVALID_HANDLE_VALUE);
    QCOMPARE(GetLastError(), ERROR_INVALID_FLAGS);
    // With the failure cleared, listing once more finds both interfaces.
    QCOMPARE(m_pLibs->ListPresentInterfaces().size(), std::size_t(2));
}

// Runs the test without creating a GUI application.
QTEST_GUILESS_MAIN(tst_DeviceInterfaces)
#include "tst_DeviceInterfaces.moc"
