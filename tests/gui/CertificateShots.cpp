// Draws the certificate window and the import panel, filled with sample
// certificates in a private home, into two PNG files for the documentation:
//   certificate_shots OUTPUT_DIR
// writes OUTPUT_DIR/certificate-window.png and OUTPUT_DIR/import-panel.png.
#include <stdlib.h>

#include <QApplication>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <filesystem>
#include <string>

#include "CertTestKit.h"
#include "CertificateWindow.h"
#include "ScriptedResponder.h"
#include "security/Secure.h"
#include "ui_CertificateWindow.h"
#include "ui_ImportPanel.h"

using namespace corvane;
using namespace corvane::test;

namespace {

bool save(QWidget* widget, const QString& path) {
    QApplication::processEvents();
    const bool ok = widget->grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "cannot write", path.toUtf8().constData());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    char home[] = "/tmp/corvane-shots.XXXXXX";
    if (::mkdtemp(home) == nullptr) return 1;
    const std::string h = home;
    ::setenv("CORVANE_HOME", home, 1);
    ::setenv("CORVANE_DEV_DIR", home, 1);
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);

    prepareLocalCredentials();
    const std::string trust = h + "/certificate/";
    writeSelfSigned(trust + "lab-bench-7.pem", {{{"C", "CA"}, {"O", "Harbour Labs"}, {"CN", "ulbar-lab-bench-7"}},
                                                "250114090000Z", "20450114090000Z"});
    writeSelfSigned(trust + "line-3-north.pem", {{{"O", "Mill Floor"}, {"CN", "ulbar-line3-north"}},
                                                 "260602071500Z", "20360530071500Z"});
    writeSelfSigned(trust + "dock-gate.pem", {{{"CN", "ulbar-dock-gate"}}, "241120160000Z", "20341118160000Z"});
    for (const char* name : {"lab-bench-7.pem", "line-3-north.pem", "dock-gate.pem"}) rehashCertificate(trust + name);

    gui::CertificateWindow window;
    window.show();
    QApplication::processEvents();  // the refresh on activation first: it reloads the table
    window.ui().certTableView->selectRow(1);
    bool ok = save(&window, out + "/certificate-window.png");

    // The panel with one file that holds a matching key and certificate.
    PrivateKey key = newKey();
    Certificate cert = makeCert(key.get(), {{{"CN", "workstation-12"}}, "260101000000Z", "20360101000000Z"});
    const std::string both = h + "/workstation-12.pem";
    writePem(both, key.get(), cert.get());
    gui::test::ScriptedResponder responder;
    window.clickImport();
    responder.choose({QString::fromStdString(both)});
    window.panelUi().buttonPanelPKey->click();
    ok = save(window.panelImport(), out + "/import-panel.png") && ok;

    std::error_code ec;
    std::filesystem::remove_all(h, ec);
    return ok ? 0 : 1;
}
