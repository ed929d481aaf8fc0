#include <QApplication>
#include <QIcon>

#include "AppController.h"
#include "AppDelegate.h"
#include "security/Secure.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Corvane");
    QApplication::setApplicationVersion(CORVANE_VERSION);
    QApplication::setWindowIcon(QIcon(":/Corvane.png"));
    // Closing the mapping window leaves the tray icon; only Quit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    if (!corvane::gui::handleInstallArguments(QApplication::arguments())) return 0;
    corvane::prepareLocalCredentials();

    corvane::gui::AppController window;
    corvane::gui::AppDelegate delegate(&window);
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
