// The HID interface on virtual devices: opening and closing, presence,
// report lengths, timed writes and reads, feature reports and device
// changes.
#include "CUsbHid.h"
#include "CUsbHidReport.h"
#include "UsbHidResult.h"
#include "UsbHidTestSupport.h"

#include "platform/DeviceNotify.h"
#include "platform/Kernel.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>

using namespace usbhidtest;
using WriteMode = VirtualHidInterface::WriteMode;

namespace {

// The time-out handed to every timed WriteReport and ReadReport below. Tests that expect a wait
// accept 10 ms less, so at least 490 ms; tests that expect none require under 500 ms.
constexpr quint32 TimeoutMs = 500;
// Loose upper bound for a call that waits TimeoutMs, or not at all.
constexpr qint64 PromptMs = 3000;

// Breaks the event of ReadReport's and WriteReport's records, as when the
// events could not be created: the waits then fail.
class CHidWithoutEvents : public CUsbHid
{
public:
    // CUsbHid's constructor has run by now, so both records already hold an event. Each one is
    // closed before its field is nulled, which leaves no handle open. WaitsFail shows that Open
    // succeeds regardless.
    CHidWithoutEvents()
    {
        for (OVERLAPPED *pRecord : {&m_ReadOverlapped, &m_WriteOverlapped}) {
            CloseHandle(pRecord->hEvent);
            pRecord->hEvent = nullptr;
        }
    }
};

// One meter on a hub, and an interface opened on it.
struct Fixture {
    // With bOpen false, a test can change the interface first and call Open itself; OpenResult
    // then stays -1. Info defaults to an interface description with nothing set by the test.
    explicit Fixture(const VirtualHidInterfaceInfo &Info = {}, bool bOpen = true)
    {
        pInterface = Tree.AddHidDevice(Hub, MeterInfo(), Info);
        Path = QByteArray::fromStdString(pInterface->GetDevicePath());
        if (bOpen)
            OpenResult = Hid.Open(Path.constData(), DevInfoOf(*pInterface));
    }

    VirtualDeviceTree Tree;
    // Members are initialised in declaration order, so Tree exists before this AddHub runs. Moving
    // Hub above Tree would call into an unconstructed tree.
    const DEVINST Hub = Tree.AddHub();
    std::shared_ptr<VirtualHidInterface> pInterface;
    QByteArray Path;
    // Members are destroyed in reverse order, so Hid closes its handles while Tree and the
    // interface still exist.
    CUsbHid Hid;
    int OpenResult = -1;
};

} // namespace

class TestUsbHid : public QObject
{
    Q_OBJECT

private slots:
    void OpenFails_data();
    void OpenFails();
    void OpenAndClose();
    void InputBufferFallback_data();
    void InputBufferFallback();
    void ReportLengths_data();
    void ReportLengths();
    void ClosedInterfaceRefuses();
    void WriteReport_data();
    void WriteReport();
    void CancelledWriteEndsWithTheCall();
    void ReadReport();
    void ReadHandleHoldsABurst();
    void ReadReportTimesOut();
    void ReadReportAfterUnplug();
    void WaitsFail();
    void LongDeviceReportsStayInTheBuffer();
    void DirectWriteAndFeatures();
    void HandleDeviceChange_data();
    void HandleDeviceChange();
};

enum class OpenFault { MissingPath, AccessRefused, OpenRefused, PreparsedRefused };
// QTest can only use a type as a column once it is registered with Qt's meta-type system, as done
// here.
Q_DECLARE_METATYPE(OpenFault)

void TestUsbHid::OpenFails_data()
{
    QTest::addColumn<OpenFault>("fault");
    QTest::newRow("path does not exist") << OpenFault::MissingPath;
    // Held exclusively: opens with access 0 only, so the overlapped handles fail.
    QTest::newRow("opens only with access 0") << OpenFault::AccessRefused;
    QTest::newRow("no open at all") << OpenFault::OpenRefused;
    QTest::newRow("no capabilities") << OpenFault::PreparsedRefused;
}

void TestUsbHid::OpenFails()
{
    QFETCH(OpenFault, fault);

    Fixture F({}, false);
    switch (fault) {
    case OpenFault::MissingPath:
        // A path that no virtual interface has, while the interface itself stays present and
        // openable.
        F.Path += "-missing";
        break;
    case OpenFault::AccessRefused:
        F.pInterface->SetAccessRefused(ERROR_SHARING_VIOLATION);
        break;
    case OpenFault::OpenRefused:
        F.pInterface->SetOpenRefused(ERROR_ACCESS_DENIED);
        break;
    case OpenFault::PreparsedRefused:
        F.pInterface->SetPreparsedDataRefused(ERROR_GEN_FAILURE);
        break;
    }

    // Every fault ends in the same code. A failed Open keeps neither the current nor the saved
    // path, and leaves no handle behind. That holds even when, as with refused access, an earlier
    // handle had opened.
    QCOMPARE(F.Hid.Open(F.Path.constData(), DevInfoOf(*F.pInterface)), int(USBHID_ERR_OPEN));
    QVERIFY(!F.Hid.IsOpen());
    QVERIFY(F.Hid.GetPath().isEmpty());
    QVERIFY(F.Hid.GetSavedPath().isEmpty());
    // The device record was not taken over.
    QCOMPARE(F.Hid.GetDeviceKey(), DEVINST(0));
    QCOMPARE(F.pInterface->GetOpenHandleCount(), std::size_t(0));
}

void TestUsbHid::OpenAndClose()
{
    Fixture F;
    QCOMPARE(F.OpenResult, int(USBHID_OK));
    QVERIFY(F.Hid.IsOpen());
    QCOMPARE(F.Hid.GetPath(), QString::fromLatin1(F.Path));
    QCOMPARE(F.Hid.GetSavedPath(), QString::fromLatin1(F.Path));
    QCOMPARE(F.Hid.CheckConnected(), int(USBHID_OK));
    // A simple device's interface is keyed by its hub.
    QCOMPARE(F.Hid.GetDeviceKey(), F.Hub);
    // Control, read and write handle.
    QCOMPARE(F.pInterface->GetOpenHandleCount(), std::size_t(3));

    QCOMPARE(F.Hid.Close(), int(USBHID_OK));
    QVERIFY(!F.Hid.IsOpen());
    QVERIFY(F.Hid.GetPath().isEmpty());
    // Close forgets the current path but keeps the saved one. A later arrival reopens from it, as
    // the "arrival, reopened" row of HandleDeviceChange shows.
    QCOMPARE(F.Hid.GetSavedPath(), QString::fromLatin1(F.Path));
    QCOMPARE(F.Hid.CheckConnected(), int(USBHID_ERR_DISCONNECTED));
    QCOMPARE(F.pInterface->GetOpenHandleCount(), std::size_t(0));
    // Closing twice is not treated as success: the second Close reports that nothing is open.
    QCOMPARE(F.Hid.Close(), int(USBHID_ERR_NOT_OPEN));

    // The path still names a present interface.
    QCOMPARE(F.Hid.IsInterfacePresent(F.Path.constData()), int(USBHID_OK));
    F.pInterface->Unplug();
    QCOMPARE(F.Hid.IsInterfacePresent(F.Path.constData()), int(USBHID_ERR_DISCONNECTED));
}

void TestUsbHid::InputBufferFallback_data()
{
    QTest::addColumn<ULONG>("limit");
    QTest::addColumn<QList<ULONG>>("requests");

    // limit is the largest input-buffer count the interface accepts. Open asks 200, then 128, then
    // 64, stopping at the first size taken. For example, limit 199 refuses 200 and takes 128.
    QTest::newRow("200 taken") << ULONG(512) << QList<ULONG>{200};
    QTest::newRow("128 taken") << ULONG(199) << QList<ULONG>{200, 128};
    QTest::newRow("64 taken") << ULONG(127) << QList<ULONG>{200, 128, 64};
    // All three sizes are refused, yet Open still succeeds.
    QTest::newRow("64 refused too") << ULONG(63) << QList<ULONG>{200, 128, 64};
}

void TestUsbHid::InputBufferFallback()
{
    QFETCH(ULONG, limit);
    QFETCH(QList<ULONG>, requests);

    Fixture F({}, false);
    F.pInterface->SetInputBufferLimit(limit);
    QCOMPARE(F.Hid.Open(F.Path.constData(), DevInfoOf(*F.pInterface)), int(USBHID_OK));
    // The same fallback on the control handle, then on the read handle.
    const std::vector<ULONG> Asked = F.pInterface->GetInputBufferRequests();
    // The same list appears twice, once per handle. For limit 127 the requests are 200, 128, 64,
    // 200, 128, 64.
    QCOMPARE(QList<ULONG>(Asked.begin(), Asked.end()), requests + requests);
}

enum class LengthKind { Input, Output, Feature };
Q_DECLARE_METATYPE(LengthKind)

void TestUsbHid::ReportLengths_data()
{
    QTest::addColumn<LengthKind>("kind");
    QTest::addColumn<bool>("withReport");

    QTest::newRow("input, no report") << LengthKind::Input << false;
    QTest::newRow("input, report") << LengthKind::Input << true;
    QTest::newRow("output, no report") << LengthKind::Output << false;
    QTest::newRow("output, report") << LengthKind::Output << true;
    QTest::newRow("feature, no report") << LengthKind::Feature << false;
    QTest::newRow("feature, report") << LengthKind::Feature << true;
}

void TestUsbHid::ReportLengths()
{
    QFETCH(LengthKind, kind);
    QFETCH(bool, withReport);

    VirtualHidInterfaceInfo Info;
    Info.inputReportByteLength = 33;
    Info.outputReportByteLength = 17;
    Info.featureReportByteLength = 9;
    Fixture F(Info);
    QCOMPARE(F.OpenResult, int(USBHID_OK));

    CUsbHidReport Report;
    // A marker in byte 0. A length call given the report sets the report's length (for example 33
    // for input) and clears the marker to 0. Given null, it leaves the marker and the default
    // length of 1 untouched.
    Report.GetData()[0] = 0x5A;
    CUsbHidReport *pReport = withReport ? &Report : nullptr;
    quint16 Length = 0;
    quint16 Expected = 0;
    switch (kind) {
    case LengthKind::Input:
        Length = F.Hid.GetInputReportLength(pReport);
        Expected = Info.inputReportByteLength;
        break;
    case LengthKind::Output:
        Length = F.Hid.GetOutputReportLength(pReport);
        Expected = Info.outputReportByteLength;
        break;
    case LengthKind::Feature:
        Length = F.Hid.GetFeatureReportLength(pReport);
        Expected = Info.featureReportByteLength;
        break;
    }
    QCOMPARE(Length, Expected);
    if (withReport) {
        QCOMPARE(Report.GetLength(), Expected);
        QCOMPARE(Report.GetData()[0], quint8(0));
    } else {
        QCOMPARE(Report.GetLength(), quint16(1));
        QCOMPARE(Report.GetData()[0], quint8(0x5A));
    }
}

void TestUsbHid::ClosedInterfaceRefuses()
{
    Fixture F({}, false);
    CUsbHidReport Report(MeterReportBytes - 1);
    // Each transfer is refused before anything reaches the device, as the empty written list at
    // the end confirms.
    QCOMPARE(F.Hid.WriteReport(&Report, TimeoutMs), int(USBHID_ERR_NOT_OPEN));
    QCOMPARE(F.Hid.ReadReport(&Report, TimeoutMs), int(USBHID_ERR_NOT_OPEN));
    QCOMPARE(F.Hid.WriteReportDirect(&Report), int(USBHID_ERR_NOT_OPEN));
    QCOMPARE(F.Hid.SetFeature(&Report), int(USBHID_ERR_NOT_OPEN));
    QCOMPARE(F.Hid.GetFeature(&Report), int(USBHID_ERR_NOT_OPEN));
    QVERIFY(F.pInterface->GetWrittenReports().empty());
}

void TestUsbHid::WriteReport_data()
{
    QTest::addColumn<WriteMode>("mode");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("waits");

    QTest::newRow("taken at once") << WriteMode::CompleteAtOnce << int(USBHID_OK) << false;
    QTest::newRow("stalled past the time-out") << WriteMode::Stall << int(USBHID_ERR_WRITE_TIMEOUT) << true;
    QTest::newRow("fails at once") << WriteMode::FailAtOnce << int(USBHID_ERR_WRITE) << false;
}

void TestUsbHid::WriteReport()
{
    QFETCH(WriteMode, mode);
    QFETCH(int, expected);
    QFETCH(bool, waits);

    Fixture F;
    F.pInterface->SetWriteMode(mode);
    CUsbHidReport Report;
    // Sizes the report to the device's output length; the loop then fills it with 0, 1, 2, and so
    // on.
    F.Hid.GetOutputReportLength(&Report);
    for (int i = 0; i < Report.GetLength(); ++i)
        Report.GetData()[i] = quint8(i);

    QElapsedTimer Timer;
    Timer.start();
    QCOMPARE(F.Hid.WriteReport(&Report, TimeoutMs), expected);
    const qint64 ElapsedMs = Timer.elapsed();
    // Whatever the mode, the call ends within PromptMs. Stalled writes must last about the whole
    // time-out, and the other modes must end before it.
    QVERIFY2(ElapsedMs < PromptMs, qPrintable(QString::number(ElapsedMs)));
    if (waits)
        QVERIFY2(ElapsedMs >= TimeoutMs - 10, qPrintable(QString::number(ElapsedMs)));
    else
        QVERIFY2(ElapsedMs < TimeoutMs, qPrintable(QString::number(ElapsedMs)));

    QVERIFY(F.Hid.IsOpen());
    const auto Written = F.pInterface->GetWrittenReports();
    // Only a write taken at once reaches the device, byte for byte. Stalled and failed writes
    // leave nothing written.
    if (expected == USBHID_OK) {
        QCOMPARE(int(Written.size()), 1);
        QCOMPARE(Bytes(Written.front()),
                 QByteArray(reinterpret_cast<const char *>(Report.GetData()), Report.GetLength()));
    } else {
        QVERIFY(Written.empty());
    }
}

// The timed-out write has ended when WriteReport returns: the device no
// longer holds it, the record is free for the next write, and the report
// can go at once.
void TestUsbHid::CancelledWriteEndsWithTheCall()
{
    Fixture F;
    F.pInterface->SetWriteMode(WriteMode::Stall);
    // On the heap so it can be freed right after the call. If the device still held the write,
    // releasing it would then touch freed memory.
    auto pReport = std::make_unique<CUsbHidReport>();
    F.Hid.GetOutputReportLength(pReport.get());
    QCOMPARE(F.Hid.WriteReport(pReport.get(), TimeoutMs), int(USBHID_ERR_WRITE_TIMEOUT));
    QCOMPARE(F.pInterface->GetPendingWriteCount(), std::size_t(0));
    pReport.reset();
    // Freeing the report and then releasing whatever the device still holds finds nothing to
    // complete.
    QCOMPARE(F.pInterface->ReleasePendingWrites(), std::size_t(0));

    // The same write record serves the next write, which goes through at once.
    F.pInterface->SetWriteMode(WriteMode::CompleteAtOnce);
    CUsbHidReport Next;
    F.Hid.GetOutputReportLength(&Next);
    QCOMPARE(F.Hid.WriteReport(&Next, TimeoutMs), int(USBHID_OK));
    QCOMPARE(int(F.pInterface->GetWrittenReports().size()), 1);
}

void TestUsbHid::ReadReport()
{
    Fixture F;
    const std::vector<BYTE> Sent = NumberedReport(MeterReportBytes, 0x10);
    // Queued for the read handle, so the read completes at once.
    F.pInterface->InjectInputReport(Sent);

    CUsbHidReport Report;
    F.Hid.GetInputReportLength(&Report);
    QCOMPARE(F.Hid.ReadReport(&Report, TimeoutMs), int(USBHID_OK));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(Report.GetData()), Report.GetLength()), Bytes(Sent));
}

// A burst that arrives while nothing reads waits in the read handle's own
// input buffers, which Open enlarges like the control handle's: all of the
// burst is there, not only the driver's default 32.
void TestUsbHid::ReadHandleHoldsABurst()
{
    // 150 is more than both the 128 and 64 fallbacks. So every report survives only if the read
    // handle received the first size asked for, 200.
    constexpr int BurstReports = 150;
    Fixture F;
    for (int i = 0; i < BurstReports; ++i)
        F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, quint8(i)));

    CUsbHidReport Report;
    F.Hid.GetInputReportLength(&Report);
    for (int i = 0; i < BurstReports; ++i) {
        QCOMPARE(F.Hid.ReadReport(&Report, TimeoutMs), int(USBHID_OK));
        // NumberedReport puts First in byte 1, so byte 1 equal to i shows the reports come back
        // oldest first. i stays below 256, so it fits in quint8.
        QCOMPARE(Report.GetData()[1], quint8(i));
    }
}

// The cancelled read has ended when ReadReport returns: a report that
// arrives afterwards goes nowhere near the released buffer.
void TestUsbHid::ReadReportTimesOut()
{
    Fixture F;
    auto pReport = std::make_unique<CUsbHidReport>();
    F.Hid.GetInputReportLength(pReport.get());

    QElapsedTimer Timer;
    Timer.start();
    QCOMPARE(F.Hid.ReadReport(pReport.get(), TimeoutMs), int(USBHID_ERR_READ_TIMEOUT));
    QVERIFY(Timer.elapsed() >= TimeoutMs - 10 && Timer.elapsed() < PromptMs);
    // No read is left pending on the device after the time-out, and the interface stays open.
    QCOMPARE(F.pInterface->GetPendingReadCount(), std::size_t(0));
    QVERIFY(F.Hid.IsOpen());

    // The buffer is freed before the report arrives. A read still pending on it would then write
    // into freed memory.
    pReport.reset();
    F.pInterface->InjectInputReport(NumberedReport(MeterReportBytes, 1));

    // The report waits in the queue for the next read.
    CUsbHidReport Next;
    F.Hid.GetInputReportLength(&Next);
    QCOMPARE(F.Hid.ReadReport(&Next, TimeoutMs), int(USBHID_OK));
    QCOMPARE(Next.GetData()[1], quint8(1));
}

void TestUsbHid::ReadReportAfterUnplug()
{
    Fixture F;
    QVERIFY(F.pInterface->Unplug());
    CUsbHidReport Report;
    F.Hid.GetInputReportLength(&Report);

    QElapsedTimer Timer;
    Timer.start();
    // On an unplugged device, the read fails at once instead of waiting out the time-out. The
    // interface then closes itself: no path and no handles remain.
    QCOMPARE(F.Hid.ReadReport(&Report, TimeoutMs), int(USBHID_ERR_DISCONNECTED));
    QVERIFY(Timer.elapsed() < TimeoutMs);
    QVERIFY(!F.Hid.IsOpen());
    QVERIFY(F.Hid.GetPath().isEmpty());
    QCOMPARE(F.pInterface->GetOpenHandleCount(), std::size_t(0));
}

void TestUsbHid::WaitsFail()
{
    Fixture F;
    CHidWithoutEvents Hid;
    // F's own Hid is also open, so the interface has two openers. Open does not need the broken
    // events.
    QCOMPARE(Hid.Open(F.Path.constData(), DevInfoOf(*F.pInterface)), int(USBHID_OK));
    F.pInterface->SetWriteMode(WriteMode::Stall);
    CUsbHidReport Report;
    Hid.GetOutputReportLength(&Report);
    // With no event to wait on, the stalled write fails as a failed wait rather than a time-out.
    // No write is left pending, and the interface stays open.
    QCOMPARE(Hid.WriteReport(&Report, TimeoutMs), int(USBHID_ERR_FAILED));
    QCOMPARE(F.pInterface->GetPendingWriteCount(), std::size_t(0));

    Hid.GetInputReportLength(&Report);
    QCOMPARE(Hid.ReadReport(&Report, TimeoutMs), int(USBHID_ERR_FAILED));
    QCOMPARE(F.pInterface->GetPendingReadCount(), std::size_t(0));
    QVERIFY(Hid.IsOpen());
}

// A device whose reports are longer than a report object can hold: the
// transfers stay within the report's 256 bytes, which the device refuses.
void TestUsbHid::LongDeviceReportsStayInTheBuffer()
{
    VirtualHidInterfaceInfo Info;
    Info.inputReportByteLength = 300;
    Info.outputReportByteLength = 300;
    Fixture F(Info);
    QCOMPARE(F.OpenResult, int(USBHID_OK));
    F.pInterface->InjectInputReport(NumberedReport(300, 1));

    CUsbHidReport Report;
    QCOMPARE(F.Hid.GetInputReportLength(&Report), quint16(300));
    // The device reports 300 bytes, but the report object's length is capped at its maximum.
    QCOMPARE(Report.GetLength(), quint16(CUsbHidReport::MaxLengthBytes));
    // The 300-byte input report never fits the capped buffer, so the read times out. Both kinds of
    // write are refused by the device.
    QCOMPARE(F.Hid.ReadReport(&Report, TimeoutMs), int(USBHID_ERR_READ_TIMEOUT));
    F.Hid.GetOutputReportLength(&Report);
    QCOMPARE(F.Hid.WriteReport(&Report, TimeoutMs), int(USBHID_ERR_WRITE));
    QCOMPARE(F.Hid.WriteReportDirect(&Report), int(USBHID_ERR_WRITE));
}

void TestUsbHid::DirectWriteAndFeatures()
{
    VirtualHidInterfaceInfo Info;
    Info.featureReportByteLength = 4;
    Fixture F(Info);

    CUsbHidReport Report;
    F.Hid.GetOutputReportLength(&Report);
    // Byte 0 holds the report id and byte 1 the first data byte, which the written copy must
    // carry.
    Report.GetData()[1] = 0x77;
    QCOMPARE(F.Hid.WriteReportDirect(&Report), int(USBHID_OK));
    QCOMPARE(int(F.pInterface->GetWrittenReports().size()), 1);
    QCOMPARE(F.pInterface->GetWrittenReports().front()[1], BYTE(0x77));
    F.pInterface->SetWriteMode(WriteMode::FailAtOnce);
    QCOMPARE(F.Hid.WriteReportDirect(&Report), int(USBHID_ERR_WRITE));

    CUsbHidReport Feature;
    F.Hid.GetFeatureReportLength(&Feature);
    // The report id goes in byte 0. Until an answer is set for id 3, GetFeature fails.
    Feature.GetData()[0] = 3;
    QCOMPARE(F.Hid.GetFeature(&Feature), int(USBHID_ERR_GET_FEATURE)); // no answer for id 3
    F.pInterface->SetFeatureAnswer({3, 0xA1, 0xA2, 0xA3});
    QCOMPARE(F.Hid.GetFeature(&Feature), int(USBHID_OK));
    // Feature length 4 is the id plus three data bytes, so byte 3 is the answer's last byte.
    QCOMPARE(Feature.GetData()[3], quint8(0xA3));

    Feature.GetData()[1] = 0x42;
    QCOMPARE(F.Hid.SetFeature(&Feature), int(USBHID_OK));
    QCOMPARE(F.pInterface->GetSetFeatureReports().back()[1], BYTE(0x42));
    // A refused feature request fails both directions: SetFeature reports a write error and
    // GetFeature its own code.
    F.pInterface->SetFeatureRefused(ERROR_GEN_FAILURE);
    QCOMPARE(F.Hid.SetFeature(&Feature), int(USBHID_ERR_WRITE));
    QCOMPARE(F.Hid.GetFeature(&Feature), int(USBHID_ERR_GET_FEATURE));
}

// The state the interface is brought to before the broadcast.
enum class ChangeSetup {
    Open,              // open, device present
    OpenUnplugged,     // open, device gone
    ClosedUnplugged,   // opened once, closed, device gone
    ClosedPresent,     // opened once, closed, device present
    ClosedNotOpenable, // opened once, closed, present but refuses opens
    NeverOpened,
};
Q_DECLARE_METATYPE(ChangeSetup)

void TestUsbHid::HandleDeviceChange_data()
{
    QTest::addColumn<ChangeSetup>("setup");
    QTest::addColumn<quint32>("event");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("openAfter");

    const quint32 Arrival = DBT_DEVICEARRIVAL;
    const quint32 Removal = DBT_DEVICEREMOVECOMPLETE;
    // The rules these rows spell out follow. An arrival changes nothing on an open interface. A
    // closed one reopens only if its saved path is present and openable. A removal closes only an
    // open interface whose device is gone, and a closed interface always answers that it is not
    // open.
    QTest::newRow("arrival, open") << ChangeSetup::Open << Arrival << int(USBHID_NO_CHANGE) << true;
    QTest::newRow("arrival, saved path not present")
        << ChangeSetup::ClosedUnplugged << Arrival << int(USBHID_NOT_PRESENT) << false;
    // With no saved path, an arrival finds nothing present to reopen.
    QTest::newRow("arrival, never opened") << ChangeSetup::NeverOpened << Arrival << int(USBHID_NOT_PRESENT) << false;
    QTest::newRow("arrival, present but not openable")
        << ChangeSetup::ClosedNotOpenable << Arrival << int(USBHID_ERR_OPEN) << false;
    QTest::newRow("arrival, reopened") << ChangeSetup::ClosedPresent << Arrival << int(USBHID_REOPENED) << true;
    QTest::newRow("removal, still present") << ChangeSetup::Open << Removal << int(USBHID_NO_CHANGE) << true;
    QTest::newRow("removal, gone") << ChangeSetup::OpenUnplugged << Removal << int(USBHID_ERR_DISCONNECTED) << false;
    QTest::newRow("removal, closed") << ChangeSetup::ClosedUnplugged << Removal << int(USBHID_ERR_NOT_OPEN) << false;
    QTest::newRow("removal, closed and present")
        << ChangeSetup::ClosedPresent << Removal << int(USBHID_ERR_NOT_OPEN) << false;
}

void TestUsbHid::HandleDeviceChange()
{
    QFETCH(ChangeSetup, setup);
    QFETCH(quint32, event);
    QFETCH(int, expected);
    QFETCH(bool, openAfter);

    // Every setup but NeverOpened starts from a successful Open.
    Fixture F({}, setup != ChangeSetup::NeverOpened);
    switch (setup) {
    case ChangeSetup::Open:
    case ChangeSetup::NeverOpened:
        break;
    case ChangeSetup::OpenUnplugged:
        F.pInterface->Unplug();
        break;
    case ChangeSetup::ClosedUnplugged:
        F.Hid.Close();
        F.pInterface->Unplug();
        break;
    case ChangeSetup::ClosedPresent:
        F.Hid.Close();
        break;
    case ChangeSetup::ClosedNotOpenable:
        F.Hid.Close();
        F.pInterface->SetOpenRefused(ERROR_ACCESS_DENIED);
        break;
    }

    // Only the event is passed here, with no broadcast record.
    QCOMPARE(F.Hid.HandleDeviceChange(event), expected);
    QCOMPARE(F.Hid.IsOpen(), openAfter);
    // A reopened interface is back on the fixture's path; a closed one has no current path.
    if (openAfter)
        QCOMPARE(F.Hid.GetPath(), QString::fromLatin1(F.Path));
    else
        QVERIFY(F.Hid.GetPath().isEmpty());
}

// Runs the slots with a QCoreApplication and no GUI. Each _data slot feeds the rows of the slot of
// the same name.
QTEST_GUILESS_MAIN(TestUsbHid)
#include "tst_CUsbHid.moc"
