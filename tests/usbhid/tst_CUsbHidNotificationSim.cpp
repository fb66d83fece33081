// Device-change notifications with the simulated meter (km90-sim) behind
// the hidraw provider: its unplug and replug are broadcast from the
// provider's monitor thread, and the manager, given them on its own
// thread, closes the meter's pipe and opens it again.
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "CUsbHidReport.h"
#include "UsbHidResult.h"
#include "UsbHidSimSupport.h"

#include <QtTest>

#include <memory>

using namespace usbhidtest;

namespace {
constexpr quint32 WriteTimeoutMs = 1000;
}

class TestUsbHidNotificationSim : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void UnplugAndReplug();

private:
    std::unique_ptr<CSimProvider> m_pSim;
};

void TestUsbHidNotificationSim::init()
{
    m_pSim = std::make_unique<CSimProvider>();
    QVERIFY2(m_pSim->IsStarted(), m_pSim->FirstLine().constData());
}

void TestUsbHidNotificationSim::cleanup()
{
    m_pSim.reset();
}

void TestUsbHidNotificationSim::UnplugAndReplug()
{
    CUsbHidManager Manager;
    Manager.SetFilter(MeterVendorId, MeterProductId, QString(), QString());
    QCOMPARE(Manager.FindDevices(), int(USBHID_OK));
    QCOMPARE(Manager.GetDeviceCount(), 1);
    CUsbHidPipe *pPipe = Manager.GetDevice(0)->GetPipe(0);
    const QString Path = pPipe->GetPath();
    CForwardingWindow Window(&Manager);
    QCOMPARE(Manager.RegisterNotification(Window.Handle()), int(USBHID_OK));

    m_pSim->Sim().Signal(SIGUSR1);
    QVERIFY(Window.ForwardUntil(1));
    QCOMPARE(Window.Results(), QList<int>{USBHID_DEVICES_CHANGED});
    QVERIFY(!pPipe->IsOpen());

    m_pSim->Sim().Signal(SIGUSR1);
    QVERIFY(Window.ForwardUntil(2));
    QCOMPARE(Window.Results(), (QList<int>{USBHID_DEVICES_CHANGED, USBHID_DEVICES_CHANGED}));
    QVERIFY(pPipe->IsOpen());
    QCOMPARE(pPipe->GetPath(), Path);
    QCOMPARE(pPipe->CheckConnected(), int(USBHID_OK));
    CUsbHidReport Report;
    pPipe->GetOutputReportLength(&Report);
    QCOMPARE(pPipe->WriteReport(&Report, WriteTimeoutMs), int(USBHID_OK));

    QCOMPARE(Manager.UnregisterNotification(), int(USBHID_OK));
}

QTEST_GUILESS_MAIN(TestUsbHidNotificationSim)
#include "tst_CUsbHidNotificationSim.moc"
