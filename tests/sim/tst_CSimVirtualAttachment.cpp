// The simulated meter attached to a virtual HID interface, reached through
// the HID transport as the program reaches a real meter.

#include "AppProtocol.h"
#include "CSimMeter.h"
#include "CSimVirtualAttachment.h"
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "CUsbHidReport.h"
#include "SimTestSupport.h"
#include "UsbHidResult.h"

#include "platform/VirtualDevices.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTest>

#include <atomic>
#include <memory>

using namespace simtest;

namespace {

// The manager's filter matches only these ids, so FindDevices sees only the virtual device that
// the fixture adds.
constexpr quint16 VENDOR_ID = 0x7A3C;
constexpr quint16 PRODUCT_ID = 0x0011;
constexpr quint32 WRITE_TIMEOUT_MS = 200;
constexpr quint32 READ_TIMEOUT_MS = 1000;
constexpr quint32 NO_REPORT_TIMEOUT_MS = 100;
// Used both as a QTRY timeout and as a write timeout, for waits that should end much sooner.
constexpr DWORD WAIT_MS = 5000;

// A virtual KM-90 with the meter attached, opened through the manager.
struct Fixture
{
    // If the device is not found exactly once, pPipe stays null. Tests that use the pipe check it
    // first.
    Fixture()
    {
        km90::platform::VirtualUsbDeviceInfo device;
        device.vendorId = VENDOR_ID;
        device.productId = PRODUCT_ID;
        device.product = u"KM-90";
        pInterface = tree.AddHidDevice(tree.AddHub(), device);
        pAttachment = std::make_unique<CSimVirtualAttachment>(meter, pInterface);
        manager.SetFilter(VENDOR_ID, PRODUCT_ID, QString(), QString());
        if (manager.FindDevices() == USBHID_OK && manager.GetDeviceCount() == 1)
            pPipe = manager.GetDevice(0)->GetPipe(0);
    }

    // The next input report, or an empty list when none came in time.
    Bytes Read(quint32 timeoutMs = READ_TIMEOUT_MS)
    {
        CUsbHidReport report;
        pPipe->GetInputReportLength(&report);
        // Any result other than USBHID_OK, a timeout included, yields the empty list.
        if (pPipe->ReadReport(&report, timeoutMs) != USBHID_OK)
            return {};
        return Bytes(report.GetData(), report.GetData() + report.GetLength());
    }

    int Write(const Bytes& request, quint32 timeoutMs = WRITE_TIMEOUT_MS)
    {
        CUsbHidReport report;
        pPipe->GetOutputReportLength(&report);
        // At most the pipe's output report length is copied; a longer request is cut.
        std::copy(request.begin(), request.begin() + std::min<std::size_t>(request.size(), report.GetLength()),
                  report.GetData());
        return pPipe->WriteReport(&report, timeoutMs);
    }

    km90::platform::VirtualDeviceTree tree;
    std::shared_ptr<km90::platform::VirtualHidInterface> pInterface;
    CSimMeter meter;
    // Declared after meter, so the attachment, which holds the meter, is destroyed before it.
    std::unique_ptr<CSimVirtualAttachment> pAttachment;
    CUsbHidManager manager;
    CUsbHidPipe* pPipe = nullptr;
};

} // namespace

class TestSimVirtualAttachment : public QObject
{
    Q_OBJECT

private slots:
    void requestAndReply();
    void advanceSendsEvents();
    void clockFollowsRealTime();
    void stalledWriteStaysPending();
    void detached();
};

void TestSimVirtualAttachment::requestAndReply()
{
    Fixture f;
    QVERIFY(f.pPipe);
    const Bytes request = MakeRequest(CMD_ECHO, 0, {0xA1, 0xB2});

    QCOMPARE(f.Write(request), int(USBHID_OK));
    const Bytes reply = f.Read();
    QCOMPARE(reply.size(), REPORT_SIZE);
    // The first six bytes are report id 0, the echoed command, status 0x01, payload length 2, and
    // the payload itself.
    QCOMPARE(Bytes(reply.begin(), reply.begin() + 6), Bytes({0x00, CMD_ECHO, 0x01, 0x02, 0xA1, 0xB2}));
    QCOMPARE(f.meter.GetReceivedReports(), std::vector<Bytes>({request}));
}

void TestSimVirtualAttachment::advanceSendsEvents()
{
    Fixture f;
    QVERIFY(f.pPipe);
    // Before any Advance, no report comes within 100 ms.
    QVERIFY(f.Read(NO_REPORT_TIMEOUT_MS).empty());

    f.pAttachment->Advance(CSimMeter::ALIVE_PERIOD_MS);
    std::vector<SimReport> reports;
    // The first read waits the full timeout; later ones wait only briefly, and the loop ends at
    // the first read that gets nothing.
    for (Bytes report = f.Read(); !report.empty(); report = f.Read(NO_REPORT_TIMEOUT_MS)) {
        QCOMPARE(report.size(), REPORT_SIZE);
        SimReport copy;
        std::copy(report.begin(), report.end(), copy.begin());
        reports.push_back(copy);
    }

    // A meter advanced on its own by the same amount must give the very same reports, so the
    // attachment neither changes, drops nor adds any.
    CSimMeter twin;
    twin.Advance(CSimMeter::ALIVE_PERIOD_MS);
    QCOMPARE(reports, twin.TakeInputReports());
    QCOMPARE(EventsOfType(Events(reports), EV_SYS_ALIVE).size(), std::size_t(1));
}

void TestSimVirtualAttachment::clockFollowsRealTime()
{
    Fixture f;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(f.pAttachment->StartClock(10));
    // A second start while the clock runs is refused.
    QVERIFY(!f.pAttachment->StartClock(10));
    QVERIFY(f.pAttachment->IsClockRunning());

    QTRY_VERIFY_WITH_TIMEOUT(f.meter.GetTimeMs() >= 300, WAIT_MS);
    f.pAttachment->StopClock();
    const std::uint64_t stoppedAt = f.meter.GetTimeMs();
    QVERIFY(!f.pAttachment->IsClockRunning());
    // The timer started before the clock, so the meter's time can be at most the elapsed real
    // time.
    QVERIFY2(stoppedAt <= std::uint64_t(timer.elapsed()), qPrintable(QString::number(stoppedAt)));

    QThread::msleep(50);
    // With the clock stopped, the meter's time does not move; the clock can then be started again.
    QCOMPARE(f.meter.GetTimeMs(), stoppedAt);
    QVERIFY(f.pAttachment->StartClock(10));
}

// A stalled device leaves the write pending in the interface; once it
// takes writes again, the meter gets the pending one and answers it.
void TestSimVirtualAttachment::stalledWriteStaysPending()
{
    Fixture f;
    QVERIFY(f.pPipe);
    f.pAttachment->SetStalled(true);
    // While stalled, the write times out after 200 ms, and the meter gets nothing.
    QCOMPARE(f.Write(MakeRequest(CMD_SYSINFO)), int(USBHID_ERR_WRITE_TIMEOUT));
    QVERIFY(f.meter.GetReceivedReports().empty());

    // -1 until the writer thread's Write returns.
    std::atomic<int> result{-1};
    // The deleter waits for the thread before deleting it, so a QVERIFY that returns early never
    // destroys a running QThread.
    const std::unique_ptr<QThread, void (*)(QThread*)> pWriter(
        QThread::create([&] { result = f.Write(MakeRequest(CMD_ECHO, 0, {7}), WAIT_MS); }),
        [](QThread* p) { p->wait(); delete p; });
    pWriter->start();
    QVERIFY(f.pInterface->WaitForPendingWrites(1, WAIT_MS));
    // The writer is still blocked in Write while its report sits pending in the interface.
    QCOMPARE(result.load(), -1);
    QVERIFY(f.meter.GetReceivedReports().empty());

    f.pAttachment->SetStalled(false);
    QVERIFY(pWriter->wait(WAIT_MS));
    QCOMPARE(result.load(), int(USBHID_OK));
    // Only the pending echo reaches the meter; the earlier write that timed out is not delivered.
    QCOMPARE(f.meter.GetReceivedReports(), std::vector<Bytes>({MakeRequest(CMD_ECHO, 0, {7})}));
    const Bytes reply = f.Read();
    // Echo of a one-byte payload: length 0x01, then the byte 0x07.
    QCOMPARE(Bytes(reply.begin(), reply.begin() + 5), Bytes({0x00, CMD_ECHO, 0x01, 0x01, 0x07}));
}

void TestSimVirtualAttachment::detached()
{
    Fixture f;
    QVERIFY(f.pPipe);
    // With the attachment gone, writes still succeed but reach no meter.
    f.pAttachment.reset();

    QCOMPARE(f.Write(MakeRequest(CMD_SYSINFO)), int(USBHID_OK));
    QVERIFY(f.meter.GetReceivedReports().empty());
    f.meter.Advance(CSimMeter::ALIVE_PERIOD_MS);
    QVERIFY(f.Read(NO_REPORT_TIMEOUT_MS).empty());
    // The meter's own reports stay in the meter and never reach the pipe.
    QVERIFY(!f.meter.TakeInputReports().empty());
}

QTEST_GUILESS_MAIN(TestSimVirtualAttachment)
#include "tst_CSimVirtualAttachment.moc"
