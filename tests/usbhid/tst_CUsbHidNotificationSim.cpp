// Device-change notifications with the simulated meter (km90-sim) behind
// the hidraw provider: its unplug and replug are broadcast from the
// provider's monitor thread, and the manager, given them on its own
// thread, closes the meter's pipe and opens it again.
#include "CUsbHidDevice.h"
#include "CUsbHidManager.h"
#include "CUsbHidPipe.h"
#include "CUsbHidReport.h"
#include "UsbHidResult.h"
#include "UsbHidTestSupport.h"

#include "platform/linux/HidrawProvider.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace usbhidtest;

namespace {

// The simulator's first line names its tree, under TSan too.
constexpr int StartTimeoutMs = 20000;
constexpr quint32 WriteTimeoutMs = 1000;

// "KEY=value" out of the simulator's first line.
QByteArray SettingIn(const QByteArray &Line, const QByteArray &Key)
{
    const int Start = Line.indexOf(Key + '=');
    if (Start < 0)
        return QByteArray();
    const int Value = Start + Key.size() + 1;
    int End = Value;
    while (End < Line.size() && Line.at(End) != ' ' && Line.at(End) != ')')
        ++End;
    return Line.mid(Value, End - Value);
}

} // namespace

class TestUsbHidNotificationSim : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void UnplugAndReplug();

private:
    QTemporaryDir m_Root;
    std::unique_ptr<CChildProcess> m_pSim;
    bool m_bProviderStarted = false;
};

void TestUsbHidNotificationSim::init()
{
    QVERIFY(m_Root.isValid());
    m_pSim = std::make_unique<CChildProcess>(
        std::vector<QByteArray>{KM90_SIM_EXECUTABLE, "--exit-with-parent", "--root", QFile::encodeName(m_Root.path())},
        SIGTERM);
    QVERIFY(m_pSim->IsStarted());
    const QByteArray Line = m_pSim->ReadLine(StartTimeoutMs);
    const QByteArray Sys = SettingIn(Line, "KM90_SYSFS_ROOT");
    const QByteArray Dev = SettingIn(Line, "KM90_DEV_ROOT");
    QVERIFY2(!Sys.isEmpty() && !Dev.isEmpty(), Line.constData());

    // The provider reads its roots from the environment when it starts.
    qputenv("KM90_SYSFS_ROOT", Sys);
    qputenv("KM90_DEV_ROOT", Dev);
    m_bProviderStarted = km90::platform::StartHidrawProvider();
    qunsetenv("KM90_SYSFS_ROOT");
    qunsetenv("KM90_DEV_ROOT");
    QVERIFY(m_bProviderStarted);
}

void TestUsbHidNotificationSim::cleanup()
{
    if (m_bProviderStarted)
        km90::platform::StopHidrawProvider();
    m_bProviderStarted = false;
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

    m_pSim->Signal(SIGUSR1);
    QVERIFY(Window.ForwardUntil(1));
    QCOMPARE(Window.Results(), QList<int>{USBHID_DEVICES_CHANGED});
    QVERIFY(!pPipe->IsOpen());

    m_pSim->Signal(SIGUSR1);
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
