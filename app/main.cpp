#include "CFixDeadkeysOnLinux.h"
#include "MainWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QString>

namespace {

// Where the device sources for real meters start, before the window's
// device manager first looks for devices. There is none for this platform
// yet, so outside the tests the window finds no meter and says so on its
// status bar.
void StartDeviceProviders()
{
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
