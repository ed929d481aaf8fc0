#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

#include <memory>

#include <cstdio>
#include <cstring>

#include "AppController.h"
#include "AppDelegate.h"
#include "security/Secure.h"
#include "unique_fd.h"

namespace {

int signalPipeWrite = -1;

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipeWrite, &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before Qt starts, so it needs no display.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Corvane %s\n", CORVANE_VERSION);
            return 0;
        }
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

    // SIGTERM and SIGINT (logout, kill, Ctrl-C) quit as the menu does, so the
    // daemon goes with the application.
    int fds[2];
    UniqueFd readEnd, writeEnd;
    std::unique_ptr<QSocketNotifier> notifier;  // goes before the pipe it watches
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        readEnd = UniqueFd(fds[0]);
        writeEnd = UniqueFd(fds[1]);
        signalPipeWrite = writeEnd.get();
        notifier = std::make_unique<QSocketNotifier>(readEnd.get(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &delegate, &corvane::gui::AppDelegate::actionQuit);
        struct sigaction action {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }

    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
