#include "ProgramEntry.h"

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

// Ends the provider's threads and takes its devices out of the model. The
// window has closed its devices by then, so nothing of it is in use.
void StopDeviceProviders()
{
    km90::platform::StopHidrawProvider();
}

} // namespace

int RunProgram(int &argc, char **argv)
{
    StartDeviceProviders();

    CFixDeadkeysOnLinux FixDeadkeys;
    int ExitCode = 0;
    {
        QApplication Application(argc, argv);
        // Matches res/km90.desktop, for the desktop's icon and window grouping.
        QGuiApplication::setDesktopFileName(QStringLiteral("km90"));

        MainWindow Window;
        Window.show();
        ExitCode = Application.exec();
    } // the window goes first, then the application object

    StopDeviceProviders();
    return ExitCode;
}
