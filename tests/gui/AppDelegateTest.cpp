// The tray shell without a daemon: the menu, the status image following the
// palette, "Open at Login" against a private XDG_CONFIG_HOME, the "install"
// argument both ways, and when to tell the user about a port's link.
#include <QApplication>
#include <QFileInfo>
#include <QPalette>
#include <QtTest>

#include "AppController.h"
#include "AppDelegate.h"
#include "GuiTestEnv.h"
#include "LinkWatcher.h"
#include "LoginItem.h"
#include "ScriptedResponder.h"

using namespace corvane;
using namespace corvane::gui;
using namespace corvane::gui::test;

namespace {

// The program an Exec value starts (a single quoted argument).
QString execProgram(const QString& desktopFile) {
    // A file that cannot be opened yields an empty string, so the comparison with
    // applicationFilePath below fails instead of reading on.
    QFile file(desktopFile);
    if (!file.open(QIODevice::ReadOnly)) return {};
    for (QString line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (!line.startsWith("Exec=")) continue;
        // This undoes the desktop-file string escape first, and the loop then drops the Exec-level
        // backslashes. For example, a stored value of "/x/\\$HOME\\`id\\`\\\"q\\\"" becomes
        // "/x/\$HOME\`id\`\"q\"" here and /x/$HOME`id`"q" after the loop.
        QString value = line.mid(5).replace("\\\\", "\\");  // string-level escape
        QString program;
        // The loop runs from index 1 up to one before the end, so it skips both enclosing quotes.
        // It reads the value as a single quoted argument.
        for (qsizetype i = 1; i + 1 < value.size(); ++i) {  // inside the quotes
            // A backslash makes the next character literal: the loop steps past the backslash and
            // keeps only the character after it.
            if (value[i] == '\\') ++i;
            program += value[i];
        }
        // Only the first Exec= line counts. Any later one is ignored.
        return program;
    }
    return {};
}

}  // namespace

// Each slot builds its own GuiEnv, so the autostart files and logs of one test cannot be seen by
// the next.
class AppDelegateTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Separators are compared as "-", so the indexes used below (0 for About, 2 for TTY Port
    // Mapping, last for Quit) follow this exact order.
    void statusMenuAndTrayIcon() {
        GuiEnv env;
        AppController window;
        AppDelegate delegate(&window);
        delegate.initMenuBar();
        QStringList titles;
        for (QAction* a : delegate.statusMenu()->actions()) titles << (a->isSeparator() ? "-" : a->text());
        QCOMPARE(titles, (QStringList{"About Corvane", "-", "TTY Port Mapping", "-", "Open at Login", "-", "Quit Corvane"}));
        QAction* quit = delegate.statusMenu()->actions().last();
        QCOMPARE(quit->shortcut(), QKeySequence("Ctrl+Q"));
        QCOMPARE(quit->toolTip(), QString("Click to quit Corvane"));
        QVERIFY(delegate.openAtLoginAction()->isCheckable() && !delegate.openAtLoginAction()->isChecked());
        QCOMPARE(delegate.statusItem()->toolTip(), QString("Map TTY to Ulbar IP address."));

        // "TTY Port Mapping" shows the window; closing it leaves the tray.
        QVERIFY(!window.isVisible());
        // Separators are actions too, which is why "TTY Port Mapping" is at index 2 rather than 1.
        delegate.statusMenu()->actions()[2]->trigger();
        QVERIFY(window.isVisible());
        window.close();
        QVERIFY(!window.isVisible());

        // The responder must exist before About is triggered so that it captures the dialog's
        // title and text.
        ScriptedResponder responder;
        delegate.statusMenu()->actions()[0]->trigger();
        QCOMPARE(responder.lastTitle(), QString("Corvane"));
        QVERIFY(responder.lastText().contains(CORVANE_VERSION));
    }

    // Only the Window colour differs: 30,30,30 counts as dark and selects the -dark image, while
    // 240,240,240 selects the plain one.
    void statusImageFollowsThePalette() {
        GuiEnv env;
        const QPalette original = QApplication::palette();
        AppController window;
        AppDelegate delegate(&window);
        delegate.initMenuBar();
        QPalette dark = original;
        dark.setColor(QPalette::Window, QColor(30, 30, 30));
        QPalette light = original;
        light.setColor(QPalette::Window, QColor(240, 240, 240));
        QApplication::setPalette(dark);
        QCOMPARE(delegate.statusImageName(), QString("StatusBar-dark.png"));
        QApplication::setPalette(light);
        QCOMPARE(delegate.statusImageName(), QString("StatusBar.png"));
        QVERIFY(!delegate.statusItem()->icon().isNull());
        // The application palette is process-wide, so it is put back for the slots that follow.
        QApplication::setPalette(original);
    }

    void openAtLoginOnAndOff() {
        GuiEnv env;
        AppController window;
        AppDelegate delegate(&window);
        delegate.initMenuBar();
        QAction* item = delegate.openAtLoginAction();
        // The expected path is built from env.config, which shows that autostartFilePath resolves
        // under the test's own config directory.
        const QString desktop = QString::fromStdString(env.config / "autostart/Corvane.desktop");
        QCOMPARE(autostartFilePath(), desktop);

        // Each trigger toggles the item. Turning it on writes the desktop file, whose Exec must
        // name this very test binary and point at an executable.
        item->trigger();  // on
        QVERIFY(item->isChecked());
        QVERIFY(QFileInfo(desktop).isFile());
        QCOMPARE(execProgram(desktop), QCoreApplication::applicationFilePath());
        QVERIFY(QFileInfo(execProgram(desktop)).isExecutable());
        QVERIFY(delegate.getAutoStartUp());
        QVERIFY(env.logged("[AppDelegate][-[AppDelegate getAutoStartUp]]"));
        QVERIFY(env.logged("[INFO]: The service has been successfully registered and is eligible to run"));

        item->trigger();  // off
        QVERIFY(!item->isChecked());
        QVERIFY(!QFileInfo::exists(desktop));
        QVERIFY(!delegate.getAutoStartUp());
        QVERIFY(env.logged("[ERROR]: The service hasn\u2019t registered"));

        // An entry hidden by the desktop counts as off; the menu shows it when it opens.
        testsupport::writeFile(desktop.toStdString(), "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
        // The file exists, yet the mark stays off, so the check reads Hidden rather than relying
        // on the file merely existing.
        delegate.clickStatusItemButton();
        QVERIFY(!item->isChecked());
        // This hides the menu that the click opened.
        delegate.statusMenu()->hide();
    }

    void openAtLoginFailureWarnsAndKeepsTheMark() {
        GuiEnv env;
        // A plain file sits where the autostart directory belongs, so the entry cannot be written
        // and turning the item on fails.
        testsupport::writeFile(env.config / "autostart", "a file where the directory should be");
        AppController window;
        AppDelegate delegate(&window);
        delegate.initMenuBar();
        ScriptedResponder responder;
        delegate.openAtLoginAction()->trigger();
        QVERIFY(!delegate.openAtLoginAction()->isChecked());
        // The first alert carries the domain and code of the error. The second is the short
        // summary.
        QCOMPARE(responder.alerts.size(), size_t(2));
        QCOMPARE(responder.alerts[0].title, QString("[ERROR]"));
        QVERIFY(responder.alerts[0].text.startsWith("[Domain]:\nCorvaneLoginItem\n\n[Code]:\n"));
        QCOMPARE(responder.alerts[1].text, QString("Turn On Open at Login Failed!"));
    }

    void execValueQuotesSpecialCharacters() {
        // Spaces need only the surrounding quotes.
        QCOMPARE(desktopExecValue("/opt/My Apps/Corvane"), QString("\"/opt/My Apps/Corvane\""));
        // $, backtick and quote each get a backslash, and the string-level escape then doubles it,
        // so the file holds two backslashes before each.
        QCOMPARE(desktopExecValue("/x/$HOME`id`\"q\""), QString("\"/x/\\\\$HOME\\\\`id\\\\`\\\\\"q\\\\\"\""));
    }

    // "questions" is the number of alerts, and every one of them is the launch question. The
    // Cancel rows show that the autostart file is written whatever the answer is. "twice, Cancel
    // first" shows that one Cancel ends the questioning.
    void installArgument_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<bool>("launch");
        QTest::addColumn<int>("questions");
        QTest::addColumn<bool>("registered");
        QTest::newRow("no argument") << QStringList{"Corvane"} << QList<int>{} << true << 0 << false;
        QTest::newRow("install, OK") << QStringList{"Corvane", "install"} << QList<int>{kFirstButton} << true << 1 << true;
        QTest::newRow("install, Cancel") << QStringList{"Corvane", "install"} << QList<int>{kSecondButton} << false << 1
                                         << true;
        QTest::newRow("install twice") << QStringList{"Corvane", "install", "install"}
                                       << QList<int>{kFirstButton, kFirstButton} << true << 2 << true;
        QTest::newRow("twice, Cancel first") << QStringList{"Corvane", "install", "install"}
                                             << QList<int>{kSecondButton} << false << 1 << true;
    }
    void installArgument() {
        QFETCH(QStringList, arguments);
        QFETCH(QList<int>, answers);
        QFETCH(bool, launch);
        QFETCH(int, questions);
        QFETCH(bool, registered);
        GuiEnv env;
        ScriptedResponder responder;
        // Answers are queued before the call. The unanswered check at the end fails whenever a row
        // supplies more answers than were asked for.
        for (int a : answers) responder.answer(a);
        // The return value tells whether the application should go on launching.
        QCOMPARE(handleInstallArguments(arguments), launch);
        QCOMPARE(static_cast<int>(responder.alerts.size()), questions);
        for (const auto& alert : responder.alerts) QCOMPARE(alert.text, QString("Do you want to launch Corvane?"));
        QCOMPARE(QFileInfo(autostartFilePath()).isFile(), registered);
        QVERIFY(responder.unanswered.empty());
    }

    // A port is reported after more than 10 s away from "connected" and when
    // it is back, at most once a minute; never before it was once connected.
    void linkNotices() {
        using N = std::vector<std::pair<std::string, bool>>;
        // "at" is the time in milliseconds given to update. "connected" holds every watched port.
        // "expect" lists the notices in order as (name, down).
        struct Step {
            int64_t at;
            std::map<std::string, bool> connected;
            N expect;
        };
        // b leaves at 5000, so at 15000 it has been away for exactly 10000 ms and stays silent,
        // while at 15001 it has been away for 10001 ms and is reported. At 20000 it is only 4999
        // ms after that notice, so its return is held back. At 80000 it is 64999 ms after the
        // notice, so "back" is told.
        const std::vector<Step> steps = {
            {0, {{"a", false}, {"b", true}}, {}},        // a never connected: silent
            {5000, {{"a", false}, {"b", false}}, {}},    // b leaves
            {15000, {{"a", false}, {"b", false}}, {}},   // exactly 10 s: not yet
            {15001, {{"a", false}, {"b", false}}, {{"b", true}}},
            {20000, {{"a", true}, {"b", true}}, {}},     // b back within the minute: held back
            {30000, {{"a", true}, {"b", false}}, {}},    // and down again: nothing to say
            {75001, {{"a", true}, {"b", false}}, {}},    // still the state last told
            {80000, {{"a", true}, {"b", true}}, {{"b", false}}},
            {81000, {{"a", true}}, {}},                  // b no longer watched
            {82000, {{"a", true}, {"b", false}}, {}},    // watched anew: not seen connected yet
        };
        // One watcher serves every step because its memory of past states and notices carries over
        // from one step to the next.
        LinkWatcher watcher;
        for (const auto& step : steps) {
            N got;
            // n.down is true when the notice reports a loss and false when it reports a return.
            for (const auto& n : watcher.update(step.connected, step.at)) got.emplace_back(n.name, n.down);
            QVERIFY2(got == step.expect, qPrintable(QString("at %1 ms").arg(step.at)));
        }
    }
};

// QTEST_MAIN creates the application object and runs the private slots. installArgument runs once
// for each row of its _data function.
QTEST_MAIN(AppDelegateTest)
#include "AppDelegateTest.moc"
