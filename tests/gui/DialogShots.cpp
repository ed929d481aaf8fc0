// Pictures of the Add-device and Modify dialogs for the documentation, taken
// by scripts/screenshots on its virtual display. The search results come from
// simulated devices in a network namespace lab; without root that picture is
// skipped with a message.
//   dialog_shots OUT_DIR
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QtTest>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "AddUlbarWindow.h"
#include "AttachRules.h"
#include "ModifyUlbarPair.h"
#include "SearchLab.h"
#include "ui_AddUlbarPair.h"
#include "ui_ModifyUlbarPair.h"

using namespace corvane;
using namespace corvane::gui;

namespace {

// Shows the window and waits until it is exposed; if that never happens it returns false without
// printing anything. Otherwise it grabs the widget's own pixels, prints one ok/FAILED line and
// hides the window again so the next picture does not have this one still open.
bool save(QWidget& window, const QString& path) {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    QTest::qWait(300);  // let the window manager settle the frame
    const bool ok = window.grab().save(path);
    std::printf("%s %s\n", ok ? "ok: saved" : "FAILED: could not save", path.toUtf8().constData());
    window.hide();
    return ok;
}

// The dialog starts from two rows on the same address, ports 950 and 951, both with SSL 0. It then
// ticks the TTY-name and SSL boxes and fills in values, so the picture shows the dialog with
// pending changes.
bool modifyShot(const QString& out) {
    ModifyUlbarPair dialog({{"ttys003", "10.0.0.5", 950, 0}, {"ttys004", "10.0.0.5", 951, 0}});
    dialog.ui().TTY_name_check_box->setChecked(true);
    dialog.ui().TTY_name_field->setText("ttys010");
    dialog.ui().SSL_check_box->setChecked(true);
    dialog.ui().SSL_pop_up_button->setCurrentIndex(2);
    return save(dialog, out + "/modify-dialog.png");
}

// Both skip cases return true, so main still exits 0 without root or without a usable lab. False
// comes only from devices that fail to start or from a failed save.
bool addShot(const QString& out) {
    if (::geteuid() != 0) {
        std::printf("skipped: the Add-device picture searches simulated devices in a network namespace lab, "
                    "which needs root\n");
        return true;
    }
    searchtest::SearchLab lab;
    if (!lab.net().usable() || !lab.ready()) {
        std::printf("skipped: no network namespace lab: %s\n", lab.net().skipReason().c_str());
        return true;
    }
    if (!lab.addDevice("10.77.0.10", {"--dsci", searchtest::kKnownModel}) ||
        !lab.addDevice("10.77.0.11", {"--dsci", searchtest::kUnknownModel, "--dsci-model", "Heron 2", "--dsci-ports",
                                      "2"}) ||
        !lab.addDevice("10.77.0.12", {"--ports", "4", "--https", "--mdns"})) {
        std::printf("FAILED: the simulated devices did not start\n");
        return false;
    }
    AddUlbarWindow dialog;
    // The runner replaces the dialog's own search. It retries until at least three devices are
    // found, and it clears `found` before each try so results from earlier attempts are not
    // counted twice.
    dialog.setSearchRunner([&] {
        search::FoundDevices found;
        // The mDNS question is asked once: wait until the secure device's link forwards.
        testsupport::waitFor([&] {
            found.clear();
            lab.net().runIn(lab.net().host(), [&] { found = search::findDevices(); });
            return found.size() >= 3;
        });
        return found;
    });
    dialog.show();
    dialog.clickSearch();
    // Only rows 0 and 2 are checked, so the picture shows both a selected and an unselected
    // result.
    dialog.resultsModel()->setData(dialog.resultsModel()->index(0, 0), Qt::Checked, Qt::CheckStateRole);
    dialog.resultsModel()->setData(dialog.resultsModel()->index(2, 0), Qt::Checked, Qt::CheckStateRole);
    return save(dialog, out + "/add-device-dialog.png");
}

}  // namespace

// Exit codes: 2 for wrong usage, 1 if a picture failed, 0 otherwise. The temporary install and TTY
// directories live for all of main, so neither dialog touches a real install.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dialog_shots OUT_DIR\n");
        return 2;
    }
    QApplication app(argc, argv);
    testsupport::TempDir home{"cvs"}, dev{"cvt"};
    ::setenv("CORVANE_HOME", home.path().c_str(), 1);
    ::setenv("CORVANE_DEV_DIR", dev.path().c_str(), 1);
    const QString out = QString::fromLocal8Bit(argv[1]);
    // The && skips the Add-device picture if the Modify picture already failed.
    const bool ok = modifyShot(out) && addShot(out);
    return ok ? 0 : 1;
}
