#include "CFixDeadkeysOnLinux.h"
#include "MainWindow.h"

#include "platform/linux/HidrawProvider.h"

#include <QApplication>
#include <QGuiApplication>
#include <QString>

namespace {

// Starts the device sources before the window's device manager first looks
// for devices: on Linux the hidraw interfaces under /sys and /dev (or the
// roots that KM90_SYSFS_ROOT and KM90_DEV_ROOT name, as for km90-sim). When
// the provider cannot start, the window finds no meter and says so on its
// status bar, as it does with no meter plugged in.
void StartDeviceProviders()
{
    km90::platform::StartHidrawProvider();
}

} // namespace

// The embedded resources (the application icon) are registered before this
// runs, by the static initialiser that rcc writes into them. The window goes
// before the application object, and the dead-key object last.
int main(int argc, char *argv[])
{
    StartDeviceProviders();

    CFixDeadkeysOnLinux FixDeadkeys;
    QApplication Application(argc, argv);
    // Matches res/km90.desktop, for the desktop's icon and window grouping.
    QGuiApplication::setDesktopFileName(QStringLiteral("km90"));

    MainWindow Window;
    Window.show();
    return Application.exec();
}
