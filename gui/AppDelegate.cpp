/*
 * Ties the application's lifetime to a status menu and the mapping window. At launch it builds the
 * menu and tray icon, restarts the daemon and opens the window. Quitting marks the window as
 * quitting so its close check is skipped, and aboutToQuit terminates the daemon. The Open at Login
 * item mirrors the login-item registration, and the tray icon follows the palette's lightness.
 */
#include "AppDelegate.h"

#include <QApplication>
#include <QCursor>
#include <QPalette>

#include "Alerts.h"
#include "AppController.h"
#include "AppLog.h"
#include "LoginItem.h"
#include "PCH.h"
#include "Resources.h"

namespace corvane::gui {

// Connecting to aboutToQuit makes applicationWillTerminate run however the application quits.
AppDelegate::AppDelegate(AppController* window, QObject* parent) : QObject(parent), window_(window) {
    ensureResources();
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
}

AppDelegate::~AppDelegate() = default;

// The menu is built before the window opens, so the fallback menu button is already in place when
// no tray exists.
void AppDelegate::applicationDidFinishLaunching() {
    initMenuBar();
    restartUlbard();
    openMappingWindow();
}

// Both a left click and a context request on the tray icon pop up the same menu. Link notices
// become tray messages only while the tray icon is visible.
void AppDelegate::initMenuBar() {
    status_menu_ = createMenu();
    status_item_ = std::make_unique<QSystemTrayIcon>();
    status_item_->setToolTip("Map TTY to Ulbar IP address.");
    connect(status_item_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) clickStatusItemButton();
    });
    connect(window_, &AppController::linkNotice, this, [this](const QString& title, const QString& text) {
        if (status_item_ && status_item_->isVisible()) status_item_->showMessage(title, text);
    });
    // An application-wide filter, so that palette changes can switch the status icon.
    qApp->installEventFilter(this);
    updateStatusImage();
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        status_item_->show();
    } else {
        logLine("No system tray is available: the status menu is offered in the mapping window instead.");
        window_->setStatusMenuFallback(status_menu_.get());
    }
}

// The check mark starts from the current login-item registration. The Quit shortcut is
// application-wide.
std::unique_ptr<QMenu> AppDelegate::createMenu() {
    auto menu = std::make_unique<QMenu>();
    menu->setToolTipsVisible(true);
    connect(menu->addAction("About Corvane"), &QAction::triggered, this, &AppDelegate::showAboutDialog);
    menu->addSeparator();
    connect(menu->addAction("TTY Port Mapping"), &QAction::triggered, this, &AppDelegate::openMappingWindow);
    menu->addSeparator();
    openAtLogin_ = menu->addAction("Open at Login");
    openAtLogin_->setCheckable(true);
    openAtLogin_->setChecked(getAutoStartUp());
    connect(openAtLogin_, &QAction::triggered, this, &AppDelegate::toggleAutoStartUp);
    menu->addSeparator();
    QAction* quit = menu->addAction("Quit Corvane");
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    quit->setToolTip("Click to quit Corvane");
    connect(quit, &QAction::triggered, this, &AppDelegate::actionQuit);
    // The key works from the mapping window too.
    window_->addAction(quit);
    return menu;
}

// The check mark is synced again before each popup, since the registration can change between
// popups.
void AppDelegate::clickStatusItemButton() {
    openAtLogin_->setChecked(getAutoStartUp());
    status_menu_->popup(QCursor::pos());
}

// A minimized window is only restored. Otherwise it is shown, raised and activated.
void AppDelegate::openMappingWindow() {
    if (window_->isMinimized()) {
        window_->showNormal();
        return;
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void AppDelegate::toggleAutoStartUp() {
    // The action's check mark has already flipped: its old state decides.
    const bool wasOn = !openAtLogin_->isChecked();
    // On success the mark shows the new state. On failure it goes back to the old state, and a
    // warning follows the error alert that setAutoStartUp has already shown.
    if (wasOn) {
        if (setAutoStartUp(false)) {
            openAtLogin_->setChecked(false);
        } else {
            openAtLogin_->setChecked(true);
            showWarningAlert("Turn Off Open at Login Failed!");
        }
    } else {
        if (setAutoStartUp(true)) {
            openAtLogin_->setChecked(true);
        } else {
            openAtLogin_->setChecked(false);
            showWarningAlert("Turn On Open at Login Failed!");
        }
    }
}

bool AppDelegate::getAutoStartUp() { return gui::getAutoStartUp(); }

// registerLoginItem returns an error only on failure. That error is shown and false is returned.
bool AppDelegate::setAutoStartUp(bool on) {
    if (auto error = registerLoginItem(on, QCoreApplication::applicationFilePath())) {
        showErrorAlert(*error);
        return false;
    }
    return true;
}

void AppDelegate::showAboutDialog() {
    runAlert({"Corvane",
              QString("Corvane %1 (build %2)\nNetworked serial ports: one terminal per mapped serial port of an "
                      "Ulbar device server.")
                  .arg(CORVANE_VERSION, CORVANE_BUILD_NUMBER),
              AlertStyle::Informational,
              {}});
}

// setQuitting must come first, so the window's close check is skipped and unapplied changes are
// dropped.
void AppDelegate::actionQuit() {
    window_->setQuitting();
    QCoreApplication::quit();
}

void AppDelegate::applicationWillTerminate() { terminateUlbard(); }

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) updateStatusImage();
    return QObject::eventFilter(watched, event);
}

// A window colour with lightness below 128 (of 255) selects the dark icon, added at 18x18. The
// name is kept even when there is no tray icon yet.
void AppDelegate::updateStatusImage() {
    const bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
    statusImageName_ = dark ? "StatusBar-dark.png" : "StatusBar.png";
    QIcon icon;
    icon.addFile(":/" + statusImageName_, QSize(18, 18));
    if (status_item_) status_item_->setIcon(icon);
}

// For each "install" argument, registers the login item, showing any error without stopping, then
// asks whether to launch. Cancel returns false. Without an "install" argument, it returns true.
bool handleInstallArguments(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument != "install") continue;
        if (auto error = registerLoginItem(true, QCoreApplication::applicationFilePath())) showErrorAlert(*error);
        if (showConfirmAlert("Do you want to launch Corvane?") == kSecondButton) return false;
    }
    return true;
}

}  // namespace corvane::gui
