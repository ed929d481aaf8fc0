// The application shell: the tray icon and its menu, opening at login, About,
// the daemon following the application's life, and the mapping window shown
// at launch and from the menu.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

namespace corvane::gui {

class AppController;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(AppController* window, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Tray icon, daemon restart, mapping window in front.
    void applicationDidFinishLaunching();

    void initMenuBar();
    std::unique_ptr<QMenu> createMenu();

    QMenu* statusMenu() const { return status_menu_.get(); }
    QSystemTrayIcon* statusItem() const { return status_item_.get(); }
    QAction* openAtLoginAction() const { return openAtLogin_; }
    // "StatusBar.png" or "StatusBar-dark.png", as chosen for the current palette.
    QString statusImageName() const { return statusImageName_; }

    bool getAutoStartUp();
    bool setAutoStartUp(bool on);

public Q_SLOTS:
    void clickStatusItemButton();
    void openMappingWindow();
    void toggleAutoStartUp();
    void showAboutDialog();
    void actionQuit();
    void applicationWillTerminate();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateStatusImage();

    std::unique_ptr<QSystemTrayIcon> status_item_;
    std::unique_ptr<QMenu> status_menu_;
    AppController* window_;
    QAction* openAtLogin_ = nullptr;
    QString statusImageName_;
};

// The "install" arguments: each registers the login item and asks whether to
// launch. False when the answer was not to launch.
bool handleInstallArguments(const QStringList& arguments);

}  // namespace corvane::gui
