// The pipe's read thread on the program's own path: km90-sim's stream
// through its node and the hidraw provider into a pipe whose handler has
// stopped.
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "UsbHidResult.h"
#include "UsbHidSimSupport.h"

#include "platform/DeviceModel.h"

#include <QtTest>

using namespace usbhidtest;

namespace {

constexpr int Buffers = 200; // what the pipe asks for
constexpr int Extra = 50;
constexpr int StreamReports = 1 + Buffers + Extra; // the first stops in the handler
// Slow enough that the provider's reader thread, which empties the node,
// never falls 63 reports behind on a loaded machine.
constexpr int StreamRate = 1000;
constexpr int FirstLevel = 500; // km90-sim's ramp: report i has level 500 + i

// The VU level of a level report as the pipe hands it on (report id first).
int LevelOf(const QByteArray &Report)
{
    return quint8(Report[8]) | (quint8(Report[9]) << 8);
}

} // namespace

class TestUsbHidPipeSim : public QObject
{
    Q_OBJECT

private slots:
    void StoppedReaderKeepsTheNewest();
};

// hidraw's ring is emptied at once by the provider's reader thread; what
// the stopped handler has not taken waits in the pipe's input buffers, 200
// as it asked, as on Windows. Beyond them the oldest are dropped and
// counted; once the handler returns, the newest 200 follow in order.
void TestUsbHidPipeSim::StoppedReaderKeepsTheNewest()
{
    CSimProvider Sim({"--stream", QByteArray::number(StreamReports), "--stream-rate", QByteArray::number(StreamRate)});
    QVERIFY2(Sim.IsStarted(), Sim.FirstLine().constData());
    CUsbHidManager Manager;
    Manager.SetFilter(MeterVendorId, MeterProductId, QString(), QString());
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), 1);
    const std::vector<DEVINST> Interfaces = km90::platform::DeviceModel::Instance().GetHidInterfaces(true);
    QCOMPARE(Interfaces.size(), std::size_t(1));
    const auto Dropped = [&Interfaces] {
        return int(km90::platform::DeviceModel::Instance().GetDroppedInputReportCount(Interfaces.front()));
    };

    CGateHandler Handler;
    CUsbHidPipe *pPipe = Manager.GetDevice(0)->GetPipe(0);
    QVERIFY(pPipe->StartReading(&Handler));
    const GateOpener Opener{Handler};
    const int DroppedBefore = Dropped();
    Sim.Sim().Signal(SIGUSR2);
    QCOMPARE(Sim.WaitForLine("km90-sim: stream connection"),
             QByteArray("km90-sim: stream connection 1 sent ") + QByteArray::number(StreamReports) + " dropped 0");
    QTRY_COMPARE_WITH_TIMEOUT(Dropped() - DroppedBefore, Extra, PatienceMs);
    Handler.Open();

    QVERIFY(Handler.WaitForReports(StreamReports - Extra));
    const QList<QByteArray> Reports = Handler.Reports();
    const int First = Reports.size() - (StreamReports - Extra);
    QVERIFY(First >= 0);
    QCOMPARE(LevelOf(Reports.at(First)), FirstLevel);
    for (int i = 1; i <= Buffers; ++i)
        QCOMPARE(LevelOf(Reports.at(First + i)), FirstLevel + Extra + i);
    QCOMPARE(Dropped() - DroppedBefore, Extra);
    Manager.Clear(); // stops the read thread before the handler goes
}

QTEST_GUILESS_MAIN(TestUsbHidPipeSim)
#include "tst_CUsbHidPipeSim.moc"
