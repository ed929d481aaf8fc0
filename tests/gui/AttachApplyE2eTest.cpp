// The tray application from Search to relayed bytes: the mapping window's
// thread joins the host namespace of a lab with simulated devices, so the
// daemon that Apply starts relays there. Search, tick all, OK, Apply; then a
// serial program talks to each device through its new port. Daemon control
// kills every ulbard on the machine, so this runs alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QtTest>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <map>

#include "AddUlbarWindow.h"
#include "AppController.h"
#include "AttachRules.h"
#include "GuiTestEnv.h"
#include "ModalSession.h"
#include "ScriptedResponder.h"
#include "SearchLab.h"
#include "tty_client.h"
#include "ui_AddUlbarPair.h"
#include "ui_MappingWindow.h"

using namespace corvane;
using namespace corvane::gui;

namespace {

// The calling thread in network namespace `name` until destruction.
class InNamespace {
public:
    explicit InNamespace(const std::string& name)
        : own_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
          target_(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC)) {
        joined_ = own_.valid() && target_.valid() && ::setns(target_.get(), CLONE_NEWNET) == 0;
    }
    ~InNamespace() {
        if (joined_ && ::setns(own_.get(), CLONE_NEWNET) != 0) std::abort();  // never carry on in the lab
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool joined() const { return joined_; }

private:
    UniqueFd own_, target_;
    bool joined_ = false;
};

}  // namespace

TEST(AttachApplyE2e, SearchTickApplyAndRelay) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", searchtest::kKnownModel, "--ports", "8"}));
    ASSERT_TRUE(lab.addDevice("10.77.0.11", {"--dsci", searchtest::kUnknownModel, "--dsci-ports", "2", "--ports", "2"}));
    test::GuiEnv env;
    test::ScriptedResponder responder;
    ASSERT_TRUE(testsupport::copyFile(ULBARD_BINARY, env.home / "ulbard", 0755));
    env.writeTable({});
    {
        InNamespace inLab(lab.net().host());
        ASSERT_TRUE(inLab.joined());
        AppController w;
        const ModalRunner previous = setModalRunner([&](QDialog& d) {
            auto& dialog = dynamic_cast<AddUlbarWindow&>(d);
            dialog.setSearchRunner([&] {
                search::FoundDevices found;
                EXPECT_TRUE(lab.net().runIn(lab.net().host(), [&] { found = search::findDevices(500); }));
                return found;
            });
            QTest::mouseClick(dialog.ui().search_button, Qt::LeftButton);
            QTest::mouseClick(dialog.ui().select_all_button, Qt::LeftButton);
            QTest::mouseClick(dialog.ui().ok_button, Qt::LeftButton);
            return dialog.result();
        });
        QTest::mouseClick(w.ui().buttonAttach, Qt::LeftButton);
        setModalRunner(previous);
        ASSERT_EQ(w.ttyPortArray().size(), 10u);
        responder.answer(kFirstButton);  // Apply's question
        QTest::mouseClick(w.ui().buttonApply, Qt::LeftButton);
        EXPECT_EQ(responder.alerts.size(), 1u) << responder.lastText().toStdString();
        EXPECT_TRUE(responder.unanswered.empty());

        std::map<std::string, std::string> lastName;
        for (const auto& row : w.ttyPortArray()) lastName[row.ttyIp] = row.ttyName;
        for (const auto& [address, name] : lastName) {
            SCOPED_TRACE(address + " " + name);
            const std::string path = env.dev / name;
            ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(path); }, std::chrono::seconds(30)));
            // The device's last port has the daemon's connection.
            const int last = address == "10.77.0.10" ? 7 : 1;
            ASSERT_TRUE(testsupport::waitFor(
                [&] {
                    const auto answer = lab.control(address, "stats " + address + " " + std::to_string(last));
                    return testsupport::simField(answer, "connected").value_or(0) == 1;
                },
                std::chrono::seconds(30)));
            Port port(path);
            ASSERT_TRUE(port.ok());
            const std::string data = testsupport::randomBytes(4096, 9);
            EXPECT_TRUE(port.roundTrip(data, 60) == data);
        }
        w.setQuitting();
    }
    testsupport::killAllUnder("ulbard", env.home.path());
}

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
