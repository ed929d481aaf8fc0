// The certificate window against the real daemon and the simulator: trust
// added and removed through the window decides whether a verified port comes
// up after the window's own daemon restart, and an identity imported through
// the panel is the one the daemon presents to a device that asks for it.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTableView>
#include <QToolButton>

#include <cstdlib>

#include "AppTestEnv.h"
#include "CertTestKit.h"
#include "CertificateWindow.h"
#include "PCH.h"
#include "ScriptedResponder.h"
#include "daemon_fixture.h"
#include "sim_device.h"
#include "ui_CertificateWindow.h"
#include "ui_ImportPanel.h"

using namespace corvane;
using namespace corvane::gui;
using namespace testsupport;

namespace {

const char* kVerifyError = "SSL verification error: ";

// A key and a self-signed certificate for it, valid now.
bool makeIdentity(const std::string& key, const std::string& cert, const std::string& cn) {
    PrivateKey k = corvane::test::writeSelfSigned(cert, {{{"CN", cn}}});
    return corvane::test::writePem(key, k.get(), nullptr);
}

// The window works on the daemon's private home; daemons it starts report
// sanitizer findings beside it, where DaemonHome looks for them.
class CertEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CORVANE_HOME", h.home().c_str(), 1);
        ::setenv("CORVANE_DEV_DIR", h.devDir().c_str(), 1);
        saved_ = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        ::setenv("ASAN_OPTIONS", ("detect_leaks=0:log_path=" + h.home() + "/asan").c_str(), 1);
        ::setenv("UBSAN_OPTIONS", ("print_stacktrace=1:log_path=" + h.home() + "/asan").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANE_HOME");
        ::unsetenv("CORVANE_DEV_DIR");
        ::unsetenv("UBSAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", saved_.c_str(), 1);
    }
    std::string file(const std::string& name) const { return h.home() + "/" + name; }

    DaemonHome h;
    gui::test::ScriptedResponder responder;
    std::string saved_;
};

TEST_F(CertEndToEnd, DeviceCertificateAddedThroughTheWindowIsTrustedUntilRemoved) {
    ASSERT_TRUE(makeIdentity(file("device.key"), file("device.pem"), "ulbar-device-15"));
    SimDevice sim(h.home(), {"--address", "127.77.15.1", "--tls-cert", file("device.pem"), "--tls-key",
                             file("device.key")});
    ASSERT_TRUE(sim.ok());
    const int n = pickTtyBase(1);
    h.writeConfig(std::string(corvane::test::kHeader) + h.mapping(n, "127.77.15.1", 950, 2));

    CertificateWindow w;
    responder.choose({QString::fromStdString(file("device.pem"))});
    w.clickDeviceCertAdd();
    EXPECT_TRUE(responder.alerts.empty()) << responder.lastText().toStdString();
    ASSERT_TRUE(h.waitPortState(n, 9, 60)) << h.eventLog();
    EXPECT_NE(h.eventLog().find("SSL_get_verify_result pass"), std::string::npos);
    EXPECT_EQ(h.eventLog().find(kVerifyError), std::string::npos);
    const pid_t trusting = h.pid();

    ASSERT_EQ(w.certTableModel()->rowCount(), 1);
    w.ui().certTableView->selectRow(0);
    responder.answer(kFirstButton);
    w.clickDeviceCertRemove();
    EXPECT_EQ(w.certTableModel()->rowCount(), 0);
    ASSERT_TRUE(waitFor([&] { return h.pid() > 0 && h.pid() != trusting; }, std::chrono::seconds(30)))
        << "the window restarted the daemon";
    EXPECT_TRUE(h.waitEventLog(kVerifyError, 1, 60)) << h.eventLog();
    EXPECT_TRUE(waitFor([&] { return h.portState(n) != 9; }, std::chrono::seconds(30)));
    EXPECT_EQ(responder.alerts.size(), 1u) << "only the question";
}

TEST_F(CertEndToEnd, IdentityImportedThroughThePanelIsPresentedToDevicesThatAsk) {
    ASSERT_TRUE(makeIdentity(file("own.key"), file("own.pem"), "imported-host-15"));
    ASSERT_TRUE(writeFile(file("own-both.pem"), readFile(file("own.key")) + readFile(file("own.pem"))));
    SimDevice sim(h.home(), {"--address", "127.77.15.2", "--tls-selfsigned", "--tls-request-client-cert"});
    ASSERT_TRUE(sim.ok());
    const int n = pickTtyBase(1);
    h.writeConfig(std::string(corvane::test::kHeader) + h.mapping(n, "127.77.15.2", 950, 1));

    CertificateWindow w;
    w.clickImport();
    responder.choose({QString::fromStdString(file("own-both.pem"))});
    w.panelUi().buttonPanelCert->click();
    ASSERT_TRUE(w.panelUi().buttonPanelImport->isEnabled());
    w.panelUi().buttonPanelImport->click();
    ASSERT_EQ(responder.lastText(), "Import private key & certificate successful");

    // The import leaves the running daemon alone; its next start presents the new identity.
    ASSERT_TRUE(restartUlbard());
    ASSERT_TRUE(h.waitPortState(n, 9, 60)) << h.eventLog();
    EXPECT_NE(sim.command("peercert 127.77.15.2 0").find("imported-host-15"), std::string::npos)
        << sim.command("peercert 127.77.15.2 0");
}

}  // namespace

CORVANE_GUI_GTEST_MAIN
