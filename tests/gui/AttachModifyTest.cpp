// The Add-device dialog, the Modify dialog and the mapping window's Attach and
// Modify: real widgets offscreen, alerts answered by the scripted responder,
// each modal session worked by the test through the modal runner. The search
// runs for real inside a network namespace lab with simulated devices.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "AddUlbarWindow.h"
#include "AppController.h"
#include "AttachRules.h"
#include "GuiTestEnv.h"
#include "ModalSession.h"
#include "ModifyUlbarPair.h"
#include "ScriptedResponder.h"
#include "SearchLab.h"
#include "ui_AddUlbarPair.h"
#include "ui_MappingWindow.h"
#include "ui_ModifyUlbarPair.h"

using namespace corvane;
using namespace corvane::gui;
using namespace corvane::gui::test;

namespace {

constexpr int kOpen = -1;  // the session was not ended

TtyPortItem row(const char* name, const char* ip, int port = 950, int ssl = 0) { return {name, ip, port, ssl}; }

std::vector<int> ports(const std::vector<TtyPortItem>& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(r.ttyPort);
    return out;
}

std::vector<QString> texts(const ScriptedResponder& responder) {
    std::vector<QString> out;
    for (const auto& a : responder.alerts) out.push_back(a.text);
    return out;
}

// Works the next modal sessions with `work`; the result is the dialog's result
// after it (kOpen when the dialog was left open).
class ModalScript {
public:
    explicit ModalScript(std::function<void(QDialog&)> work) {
        previous_ = setModalRunner([this, work](QDialog& dialog) {
            ++sessions;
            dialog.setResult(kOpen);
            work(dialog);
            return dialog.result();
        });
    }
    ~ModalScript() { setModalRunner(previous_); }
    int sessions = 0;

private:
    ModalRunner previous_;
};

search::FoundDevice device(const char* address, const char* mac, const char* model, int count) {
    return {"dsci", address, mac, model, count, "table"};
}

// Searches that answer with fixed devices: the dialog's own handling of what
// a search returns, without a network.
AddUlbarWindow::SearchRunner answers(search::FoundDevices devices) {
    return [devices] { return devices; };
}

class AttachModifyTest : public ::testing::Test {
protected:
    GuiEnv env;
    ScriptedResponder responder;
};

// --- Modify dialog ------------------------------------------------------------------

TEST_F(AttachModifyTest, ModifyDialogStartsFromTheLowestNameAndListsTheRowsInNameOrder) {
    ModifyUlbarPair dialog({row("ttys010", "10.0.0.5", 960, 1), row("ttys003", "10.0.0.5", 950, 2)});
    EXPECT_EQ(dialog.ui().TTY_name_field->text(), "ttys003");
    EXPECT_EQ(dialog.ui().IP_address_field->text(), "10.0.0.5");
    EXPECT_EQ(dialog.ui().port_field->text(), "950");
    EXPECT_EQ(dialog.ui().SSL_pop_up_button->currentIndex(), 2);
    EXPECT_EQ(dialog.selectedModel()->cellText("TTY Name", 0), "ttys003");
    EXPECT_EQ(dialog.selectedModel()->cellText("SSL", 1), "Encrypted");
    EXPECT_EQ(dialog.popover()->size(), QSize(470, 88));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(dialog.ui().selected_port_info_view, &enter);  // the pointer rests on the icon
    EXPECT_TRUE(dialog.popover()->isVisible());
}

TEST_F(AttachModifyTest, ModifyOkChecksAsksAndSummarises) {
    const std::vector<TtyPortItem> consecutive{row("ttys003", "10.0.0.5", 950), row("ttys004", "10.0.0.5", 951)};
    const std::vector<TtyPortItem> gap{row("ttys003", "10.0.0.5", 950), row("ttys004", "10.0.0.5", 952)};
    const std::vector<TtyPortItem> three{row("ttys001", "10.0.0.5", 950), row("ttys002", "10.0.0.5", 951),
                                         row("ttys003", "10.0.0.5", 952)};
    const QString portWarning = "The data port \"65536\" is invalid.\nThe number should range from 0 to 65535.";
    struct Case {
        const char* what;
        std::vector<TtyPortItem> rows;
        std::function<void(Ui::ModifyUlbarPair&)> edit;
        std::vector<int> answers;
        std::vector<QString> alerts;
        int result;
    } cases[] = {
        {"untouched, boxes off, confirmed", consecutive, [](auto&) {}, {kFirstButton}, {"Nothing Changed?"}, 1},
        {"untouched, boxes off, declined", consecutive, [](auto&) {}, {kSecondButton}, {"Nothing Changed?"}, kOpen},
        {"name box on, rows already count up from the fields", consecutive,
         [](auto& ui) { ui.TTY_name_check_box->setChecked(true); }, {kFirstButton}, {"Nothing Changed?"}, 1},
        {"invalid address whatever the boxes", consecutive,
         [](auto& ui) { ui.IP_address_field->setText("10.0.5"); }, {}, {"The IP address \"10.0.5\" is invalid."}, kOpen},
        {"invalid start name with its box on", consecutive,
         [](auto& ui) {
             ui.TTY_name_check_box->setChecked(true);
             ui.TTY_name_field->setText("ttys1");
         },
         {}, {"The TTY name \"ttys1\" is invalid.\nValid TTY name ranges from ttys000 to ttys999."}, kOpen},
        {"invalid start port with its box on", consecutive,
         [](auto& ui) {
             ui.port_check_box->setChecked(true);
             ui.port_field->setText("65536");
         },
         {}, {portWarning}, kOpen},
        {"start name past ttys999 on a later row", three,
         [](auto& ui) {
             ui.TTY_name_check_box->setChecked(true);
             ui.TTY_name_field->setText("ttys998");
         },
         {}, {"The row ttys003 would be renamed ttys1000.\nValid TTY name ranges from ttys000 to ttys999."}, kOpen},
        {"name box off: its text is not checked", consecutive,
         [](auto& ui) {
             ui.TTY_name_field->setText("xx");
             ui.SSL_check_box->setChecked(true);
             ui.SSL_pop_up_button->setCurrentIndex(1);
         },
         {kFirstButton},
         {"The selected rows:\n\nttys003 | 10.0.0.5 | 950 | Unencrypted\nttys004 | 10.0.0.5 | 951 | Unencrypted\n"
          "\nwill be modified as:\n\nttys003 | 10.0.0.5 | 950 | Encrypted\nttys004 | 10.0.0.5 | 951 | Encrypted\n"},
         1},
        {"a gap in the ports fails the full test: same values on both sides", gap,
         [](auto& ui) { ui.SSL_check_box->setChecked(true); }, {kFirstButton},
         {"The selected rows:\n\nttys003 | 10.0.0.5 | 950 | Unencrypted\nttys004 | 10.0.0.5 | 952 | Unencrypted\n"
          "\nwill be modified as:\n\nttys003 | 10.0.0.5 | 950 | Unencrypted\nttys004 | 10.0.0.5 | 952 | Unencrypted\n"},
         1},
        {"empty start port counts from 0", consecutive,
         [](auto& ui) {
             ui.port_check_box->setChecked(true);
             ui.port_field->setText("");
         },
         {kFirstButton},
         {"The selected rows:\n\nttys003 | 10.0.0.5 | 950 | Unencrypted\nttys004 | 10.0.0.5 | 951 | Unencrypted\n"
          "\nwill be modified as:\n\nttys003 | 10.0.0.5 | 0 | Unencrypted\nttys004 | 10.0.0.5 | 1 | Unencrypted\n"},
         1},
        {"the worked example, declined on the summary", consecutive,
         [](auto& ui) {
             ui.TTY_name_check_box->setChecked(true);
             ui.TTY_name_field->setText("ttys010");
             ui.SSL_check_box->setChecked(true);
             ui.SSL_pop_up_button->setCurrentIndex(2);
         },
         {kSecondButton},
         {"The selected rows:\n\nttys003 | 10.0.0.5 | 950 | Unencrypted\nttys004 | 10.0.0.5 | 951 | Unencrypted\n"
          "\nwill be modified as:\n\nttys010 | 10.0.0.5 | 950 | Encrypted & Authenticated\n"
          "ttys011 | 10.0.0.5 | 951 | Encrypted & Authenticated\n"},
         kOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedResponder local;
        for (int a : c.answers) local.answer(a);
        ModifyUlbarPair dialog(c.rows);
        c.edit(dialog.ui());
        dialog.setResult(kOpen);
        QTest::mouseClick(dialog.ui().ok_button, Qt::LeftButton);
        EXPECT_EQ(texts(local), c.alerts);
        EXPECT_EQ(dialog.result(), c.result);
        EXPECT_TRUE(local.unanswered.empty());
    }
}

TEST_F(AttachModifyTest, ModifyRefusesMixedAddressesAndRenumbersInNameOrder) {
    env.writeTable({});
    AppController w;
    w.setTtyPortArray({row("ttys010", "10.0.0.5", 951, 0), row("ttys003", "10.0.0.5", 950, 0),
                       row("ttys005", "10.0.0.6", 950, 0)});
    ModalScript script([](QDialog& d) {
        auto& dialog = dynamic_cast<ModifyUlbarPair&>(d);
        dialog.ui().TTY_name_check_box->setChecked(true);
        dialog.ui().TTY_name_field->setText("ttys020");
        dialog.ui().port_check_box->setChecked(true);
        dialog.ui().port_field->setText("4001");
        dialog.clickOK();
    });
    w.selectRows({0, 1, 2});
    w.clickModify();
    EXPECT_EQ(script.sessions, 0);
    EXPECT_EQ(responder.lastText(), "Cannot modify different IP Addresses.\nPlease check again!");

    responder.answer(kFirstButton);  // the summary
    w.selectRows({0, 1});
    w.clickModify();
    EXPECT_EQ(script.sessions, 1);
    // ttys003 comes first in name order: it becomes ttys020 with the start port.
    EXPECT_EQ(w.ttyPortArray()[1].description(), "ttys020  10.0.0.5  4001 0\n");
    EXPECT_EQ(w.ttyPortArray()[0].description(), "ttys021  10.0.0.5  4002 0\n");
    EXPECT_EQ(w.ttyPortArray()[2].description(), "ttys005  10.0.0.6  950 0\n");
    EXPECT_TRUE(w.ui().buttonApply->isEnabled());
}

// --- Add-device dialog and Attach ---------------------------------------------------

TEST_F(AttachModifyTest, AddDialogModesAndManualChecks) {
    ::setenv("CORVANE_FACTORY_ADDRESS", "10.9.8.7", 1);
    AddUlbarWindow dialog;
    ::unsetenv("CORVANE_FACTORY_ADDRESS");
    auto& ui = dialog.ui();
    EXPECT_EQ(ui.IP_address_field->text(), "10.9.8.7");
    EXPECT_EQ(ui.port_field->text(), "950");
    EXPECT_EQ(ui.port_amount_field->text(), "1");
    EXPECT_TRUE(dialog.selectSearch() && ui.search_button->isEnabled() && !ui.IP_address_field->isEnabled());

    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // A click on the disabled address field lands in its box and chooses Manual.
    QTest::mouseClick(ui.manual_box, Qt::LeftButton, {}, ui.IP_address_field->geometry().center());
    EXPECT_TRUE(!dialog.selectSearch() && ui.manual_radio->isChecked() && !ui.search_radio->isChecked());
    EXPECT_TRUE(ui.IP_address_field->isEnabled() && !ui.search_button->isEnabled());

    struct Case {
        const char* address;
        const char* port;
        QString warning;  // empty: accepted
    } cases[] = {
        {"10.0.5.9", "", ""},  // an empty port counts as 0
        {"10.0.5.9", "65536", "The data port \"65536\" is invalid.\nThe number should range from 0 to 65535."},
        {"10.0.5.9", "-1", "The data port \"-1\" is invalid.\nThe number should range from 0 to 65535."},
        {"10.0.5", "950", "The IP address \"10.0.5\" is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + std::string(" ") + c.port);
        ScriptedResponder local;
        ui.IP_address_field->setText(c.address);
        ui.port_field->setText(c.port);
        dialog.setResult(kOpen);
        dialog.clickOK();
        EXPECT_EQ(local.lastText(), c.warning);
        EXPECT_EQ(dialog.result(), c.warning.isEmpty() ? 1 : kOpen);
        EXPECT_EQ(ui.port_field->text(), c.port);  // the user's text stays
    }

    QTest::mouseClick(ui.search_radio, Qt::LeftButton);
    EXPECT_TRUE(dialog.selectSearch());
    dialog.show();
    dialog.setResult(kOpen);
    dialog.close();  // closing the window is Cancel
    EXPECT_EQ(dialog.result(), 0);
}

TEST_F(AttachModifyTest, ManualAttachAddsCountedPortsAndZeroPortsAddNothing) {
    env.writeTable({});
    AppController w;
    const std::string first = getTtySetAnySpare().value();
    QString amount = "3";
    ModalScript script([&](QDialog& d) {
        auto& dialog = dynamic_cast<AddUlbarWindow&>(d);
        dialog.clickManualRadio();
        dialog.ui().IP_address_field->setText("10.0.5.9");
        dialog.ui().port_field->setText("4001");
        dialog.ui().port_amount_field->setText(amount);
        dialog.clickOK();
    });
    w.clickAttach();
    ASSERT_EQ(w.ttyPortArray().size(), 3u);
    EXPECT_EQ(ports(w.ttyPortArray()), (std::vector<int>{4001, 4002, 4003}));
    EXPECT_EQ(w.ttyPortArray()[0].ttyName, first);
    EXPECT_TRUE(env.logged("clickAttach: NSModalResponseOK") && env.logged("IP=10.0.5.9"));
    EXPECT_EQ(w.ui().pair_info_field->text(), "3 items");

    amount = "0";
    w.clickAttach();
    EXPECT_EQ(w.ttyPortArray().size(), 3u);
    // The dialog is kept: the second run starts in the mode the user left.
    EXPECT_EQ(script.sessions, 2);
}

TEST_F(AttachModifyTest, SearchAttachMapsTickedDevicesAndWarnsOncePerClashingDevice) {
    env.writeTable({row("ttys101", "10.0.5.9", 950), row("ttys102", "10.0.5.12", 951)});
    AppController w;
    const search::FoundDevices found{
        device("10.0.5.9", "02:00:00:00:00:09", "Tern 2", 2),
        device("10.0.5.10", "02:00:00:00:00:0a", "Tern 20", 20),
        device("10.0.5.11", "02:00:00:00:00:0b", "Tern 4", 4),     // left unticked
        device("10.0.5.12", "02:00:00:00:00:0c", "Tern 2", 2),
        device("10.0.5.13", "02:00:00:00:00:0d", "Tern 0", 0),     // no serial ports
        device("10.0.5.99", "02:00:00:00:00:09", "Tern 2", 2),     // the first device again
    };
    ModalScript script([&](QDialog& d) {
        auto& dialog = dynamic_cast<AddUlbarWindow&>(d);
        dialog.setSearchRunner(answers(found));
        QTest::mouseClick(dialog.ui().search_button, Qt::LeftButton);
        SearchResultsModel* model = dialog.resultsModel();
        ASSERT_EQ(model->rowCount(), 5);
        EXPECT_EQ(model->index(1, 0).data().toString(), "2");
        EXPECT_EQ(model->index(1, model->columnOf("MAC Address")).data().toString(), "02:00:00:00:00:0A");
        EXPECT_EQ(model->index(1, model->columnOf("IP Address")).data().toString(), "10.0.5.10");
        QTest::mouseClick(dialog.ui().select_all_button, Qt::LeftButton);
        EXPECT_TRUE(model->setData(model->index(2, 0), Qt::Unchecked, Qt::CheckStateRole));
        EXPECT_FALSE(model->setData(model->index(2, 1), "x", Qt::EditRole));
        QTest::mouseClick(dialog.ui().ok_button, Qt::LeftButton);
    });
    w.clickAttach();
    const auto& rows = w.ttyPortArray();
    ASSERT_EQ(rows.size(), 2u + 1 + 20 + 1);
    EXPECT_EQ(rows[2].ttyIp, "10.0.5.9");
    EXPECT_EQ(rows[2].ttyPort, 951);
    std::vector<int> want;
    for (int p = 950; p <= 965; ++p) want.push_back(p);
    for (int p = 982; p <= 985; ++p) want.push_back(p);
    EXPECT_EQ(ports({rows.begin() + 3, rows.begin() + 23}), want);
    EXPECT_EQ(rows[23].ttyIp, "10.0.5.12");
    EXPECT_EQ(rows[23].ttyPort, 950);
    EXPECT_EQ(texts(responder),
              (std::vector<QString>{"Some tty ports of Tern 2 were not added because the address 10.0.5.9 and port "
                                    "number already exist.",
                                    "Some tty ports of Tern 2 were not added because the address 10.0.5.12 and port "
                                    "number already exist."}));
}

TEST_F(AttachModifyTest, SearchShowsItIsBusyAndAnEmptySearchSaysSo) {
    env.writeTable({});
    AppController w;
    std::atomic<bool> seen{false};
    bool busy = false, buttonOff = false;
    ModalScript script([&](QDialog& d) {
        auto& dialog = dynamic_cast<AddUlbarWindow&>(d);
        dialog.show();
        dialog.setSearchRunner([&] {
            // Held until the GUI thread has looked at the dialog mid-search.
            QTimer::singleShot(0, &dialog, [&] {
                busy = dialog.ui().busy_indicator->isVisible();
                buttonOff = !dialog.ui().search_button->isEnabled();
                seen = true;
            });
            for (int i = 0; i < 3000 && !seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return search::FoundDevices{};
        });
        dialog.clickSearch();
        QTest::mouseClick(dialog.ui().select_all_button, Qt::LeftButton);
        dialog.clickOK();
    });
    w.clickAttach();
    EXPECT_TRUE(seen && busy && buttonOff);
    EXPECT_EQ(texts(responder), (std::vector<QString>{"Ulbar device cannot be found."}));
    EXPECT_TRUE(w.ttyPortArray().empty());
}

// True once the device's HTTPS port accepts a connection from the lab's host:
// the mDNS search asks only once, so its question must not meet a new link
// that does not forward yet.
bool httpsReachable(searchtest::SearchLab& lab, const std::string& address) {
    return testsupport::waitFor([&] {
        bool ok = false;
        lab.net().runIn(lab.net().host(), [&] {
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(443);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        });
        return ok;
    });
}

// The searches for real: simulated devices in a namespace lab. DSCI devices of
// a model the table knows and of one identified by its information text, a
// secure device, and one that answers both searches (listed once, from DSCI).
TEST_F(AttachModifyTest, SearchFindsSimulatedDevicesAndAttachMapsThem) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", searchtest::kKnownModel}));
    ASSERT_TRUE(lab.addDevice("10.77.0.11", {"--dsci", searchtest::kUnknownModel, "--dsci-model", "Heron 2",
                                             "--dsci-ports", "2"}));
    // Its mDNS answer names the MAC address its DSCI answers carry.
    ASSERT_TRUE(lab.addDevice("10.77.0.12", {"--dsci", searchtest::kKnownModel, "--https", "--mdns", "--mdns-txt",
                                             "mac=02:55:0a:4d:00:0c", "--mdns-txt",
                                             "macAddress_Lan1=02:55:0a:4d:00:0c"}));
    ASSERT_TRUE(lab.addDevice("10.77.0.13", {"--ports", "4", "--https", "--mdns"}));
    ASSERT_TRUE(httpsReachable(lab, "10.77.0.12") && httpsReachable(lab, "10.77.0.13"));
    env.writeTable({});
    AppController w;
    ModalScript script([&](QDialog& d) {
        auto& dialog = dynamic_cast<AddUlbarWindow&>(d);
        dialog.setSearchRunner([&] {
            search::FoundDevices found;
            EXPECT_TRUE(lab.net().runIn(lab.net().host(), [&] { found = search::findDevices(); }));
            return found;
        });
        dialog.clickSearch();
        QTest::mouseClick(dialog.ui().select_all_button, Qt::LeftButton);
        dialog.clickOK();
    });
    w.clickAttach();
    std::map<std::string, std::vector<int>> byAddress;
    for (const auto& r : w.ttyPortArray()) byAddress[r.ttyIp].push_back(r.ttyPort);
    EXPECT_EQ(byAddress["10.77.0.10"], (std::vector<int>{950, 951, 952, 953, 954, 955, 956, 957}));
    EXPECT_EQ(byAddress["10.77.0.11"], (std::vector<int>{950, 951}));
    EXPECT_EQ(byAddress["10.77.0.12"], (std::vector<int>{950, 951, 952, 953, 954, 955, 956, 957}));
    EXPECT_EQ(byAddress["10.77.0.13"], (std::vector<int>{950, 951, 952, 953}));
    EXPECT_TRUE(env.logged("Ulbar is duplicated"));
    EXPECT_TRUE(responder.alerts.empty());
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
