// The mapping window and the tray shell against the real ulbard (copied into
// a private home) and the device simulator: Apply hands the table to the
// daemon, the State column follows a device that goes away and comes back, an
// empty list stops the daemon, launching starts it and quitting kills it.
// Daemon control kills every ulbard on the machine: these run alone.
#include <QSignalSpy>
#include <QtTest>

#include <chrono>
#include <filesystem>

#include "AppController.h"
#include "AppDelegate.h"
#include "GuiTestEnv.h"
#include "ScriptedResponder.h"
#include "sim_device.h"
#include "ui_MappingWindow.h"

using namespace corvane;
using namespace corvane::gui;
using namespace corvane::gui::test;
using testsupport::daemonsUnder;

namespace {

constexpr int kBasePort = 7950;  // the daemon takes data ports up to 9999
const std::string kDevice = "127.0.0.77";

int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// A private home holding the daemon, and a simulated device with three ports.
struct World {
    World() {
        testsupport::copyFile(ULBARD_BINARY, env.home / "ulbard", 0755);
        std::filesystem::create_directory(env.home / "log");
    }
    ~World() { testsupport::killAllUnder("ulbard", env.home.path()); }

    // A row for serial port `index` of the device, named by the allocator.
    TtyPortItem newRow(int index) {
        const std::string name = getTtySetAnySpare().value_or("none");
        addTtySet(name);
        return {name, kDevice, kBasePort + index, 0};
    }
    bool portConnected(int index) const {
        return sim.stat("stats " + kDevice + " " + std::to_string(index), "connected") == 1;
    }

    GuiEnv env;
    SimDevice sim{env.home.path(), {"--address", kDevice, "--ports", "3", "--base-port", std::to_string(kBasePort)}};
};

bool applyWithOk(AppController& w) {
    ScriptedResponder responder;
    responder.answer(kFirstButton);
    w.clickApply();
    return responder.alerts.size() == 1 && responder.unanswered.empty();
}

// Refreshes the window's State column until row `row` reads `text`.
bool waitForState(AppController& w, int row, const QString& text) {
    const bool reached = testsupport::waitFor(
        [&] {
            w.refreshLinkStates(nowMs());
            return w.stateCellFor(row).text == text;
        },
        std::chrono::seconds(40));
    if (!reached) qWarning() << "row" << row << "shows" << w.stateCellFor(row).text << "not" << text;
    return reached;
}

}  // namespace

class AppControllerDaemonTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void applyHandsTheTableToTheDaemon() {
        World world;
        QVERIFY(world.sim.ok());
        AppController w;
        const TtyPortItem first = world.newRow(0), second = world.newRow(1);
        w.setTtyPortArray({second, first});
        QVERIFY(w.ui().buttonApply->isEnabled());
        QVERIFY(applyWithOk(w));
        QCOMPARE(world.env.table(), GuiEnv::tableText({first, second}));  // written sorted by name
        QVERIFY(!w.ui().buttonApply->isEnabled() && !w.ui().reset_button->isEnabled());
        QVERIFY(testsupport::waitFor([&] { return world.portConnected(0) && world.portConnected(1); },
                                     std::chrono::seconds(30)));
        QVERIFY(waitForState(w, 0, "connected"));
        QVERIFY(waitForState(w, 1, "connected"));
        QVERIFY(testsupport::fileExists(world.env.dev / first.ttyName));

        // A row added but not applied has a blank State.
        std::vector<TtyPortItem> rows = w.ttyPortArray();
        rows.push_back(world.newRow(2));
        w.setTtyPortArray(rows);
        w.refreshLinkStates(nowMs());
        QCOMPARE(w.stateCellFor(2).text, QString());
    }

    // Applying a further row reloads the running daemon: the unchanged port
    // stays connected on its first connection.
    void applyReloadKeepsUnchangedPortsOpen() {
        World world;
        QVERIFY(world.sim.ok());
        AppController w;
        w.setTtyPortArray({world.newRow(0)});
        QVERIFY(applyWithOk(w));
        QVERIFY(waitForState(w, 0, "connected"));
        QVERIFY(testsupport::waitFor([&] { return daemonsUnder(world.env.home.path()).size() == 1; }));
        const std::vector<pid_t> daemons = daemonsUnder(world.env.home.path());
        const long long accepted = world.sim.stat("stats " + kDevice + " 0", "accepted");

        std::vector<TtyPortItem> rows = w.ttyPortArray();
        rows.push_back(world.newRow(1));
        w.setTtyPortArray(rows);
        QVERIFY(applyWithOk(w));
        QVERIFY(testsupport::waitFor([&] { return world.portConnected(1); }, std::chrono::seconds(30)));
        QVERIFY(waitForState(w, 1, "connected"));
        QCOMPARE(daemonsUnder(world.env.home.path()), daemons);
        QCOMPARE(world.sim.stat("stats " + kDevice + " 0", "accepted"), accepted);
        QVERIFY(world.portConnected(0));
    }

    void stateColumnFollowsTheDevice() {
        World world;
        QVERIFY(world.sim.ok());
        AppController w;
        QSignalSpy notices(&w, &AppController::linkNotice);
        w.setTtyPortArray({world.newRow(0)});
        QVERIFY(applyWithOk(w));
        QVERIFY(waitForState(w, 0, "connected"));

        QCOMPARE(world.sim.command("fault " + kDevice + " 0 refuse"), std::string("ok"));
        QCOMPARE(world.sim.command("drop " + kDevice + " 0"), std::string("ok"));
        QVERIFY(waitForState(w, 0, "waiting to retry"));
        QCOMPARE(w.stateCellFor(0).dot.isNull(), false);
        QCOMPARE(notices.count(), 0);  // not yet away for 10 s
        w.refreshLinkStates(nowMs() + 11'000);
        if (w.stateCellFor(0).text != "connected") {  // the next refresh sees the same outage
            QCOMPARE(notices.count(), 1);
            QVERIFY(notices[0][1].toString().contains("has not been connected for more than 10 seconds"));
        }

        QCOMPARE(world.sim.command("fault " + kDevice + " 0 none"), std::string("ok"));
        QVERIFY(waitForState(w, 0, "connected"));
        w.refreshLinkStates(nowMs() + 72'000);
        QVERIFY(notices.count() >= 1);
        QVERIFY(notices.last()[1].toString().endsWith("is connected again."));
    }

    void launchStartsTheDaemonAnEmptyListStopsItQuitKillsIt() {
        World world;
        QVERIFY(world.sim.ok());
        world.env.writeTable({world.newRow(0)});
        clearTtySet();
        AppController w;
        AppDelegate delegate(&w);
        delegate.applicationDidFinishLaunching();
        QVERIFY(w.isVisible());
        QVERIFY(testsupport::waitFor([&] { return daemonsUnder(world.env.home.path()).size() == 1; }));
        QVERIFY(waitForState(w, 0, "connected"));

        // Detach the only row and close the window, answering "Apply" and "OK":
        // the file keeps its header, no daemon runs.
        ScriptedResponder responder;
        w.selectRows({0});
        responder.answer(kFirstButton);
        w.clickDetach();
        QVERIFY(w.ui().buttonApply->isEnabled());
        responder.answer(kFirstButton);
        responder.answer(kFirstButton);
        QVERIFY(w.close());
        QCOMPARE(responder.alerts[1].title, QString("Caution!"));
        QCOMPARE(responder.lastText(), QString("Do you want to apply the chages?"));
        QVERIFY(!w.isVisible());
        QCOMPARE(world.env.table(), kHeader);
        QVERIFY(testsupport::waitFor([&] { return daemonsUnder(world.env.home.path()).empty(); }));

        // Back with a row, then quit: the daemon goes with the application.
        w.setTtyPortArray({world.newRow(0)});
        responder.answer(kFirstButton);
        w.clickApply();
        QVERIFY(testsupport::waitFor([&] { return daemonsUnder(world.env.home.path()).size() == 1; }));
        delegate.applicationWillTerminate();
        QVERIFY(testsupport::waitFor([&] { return daemonsUnder(world.env.home.path()).empty(); }));
        QVERIFY(waitForState(w, 0, "daemon not running"));
        QVERIFY(responder.unanswered.empty());
    }
};

QTEST_MAIN(AppControllerDaemonTest)
#include "AppControllerDaemonTest.moc"
