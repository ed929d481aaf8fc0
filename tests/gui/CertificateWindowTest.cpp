// The certificate window and its import panel on real widgets (offscreen),
// real files and OpenSSL, every alert and open panel answered by the script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QDateTime>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>

#include <QRegularExpression>

#include <algorithm>
#include <functional>
#include <set>

#include "AppController.h"
#include "AppTestEnv.h"
#include "CertTestKit.h"
#include "CertificateWindow.h"
#include "Paths.h"
#include "ScriptedResponder.h"
#include "TextThumbnail.h"
#include "security/Secure.h"
#include "ui_CertificateWindow.h"
#include "ui_ImportPanel.h"

using namespace corvane;
using namespace corvane::gui;
using namespace corvane::test;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

QString cell(const CertificateWindow& w, int row, const QString& title) {
    QAbstractItemModel* m = w.certTableModel();
    for (int c = 0; c < m->columnCount(); ++c)
        if (m->headerData(c, Qt::Horizontal).toString() == title) return m->index(row, c).data().toString();
    ADD_FAILURE() << "no column " << title.toStdString();
    return {};
}

std::vector<std::string> listedNames(const CertificateWindow& w) {
    std::vector<std::string> names;
    for (const auto& info : w.deviceCertArray()) names.push_back(info.fileName);
    std::sort(names.begin(), names.end());
    return names;
}

std::string hashOf(const std::string& path) { return *getCertificateHash(readCertificate(path).get()); }

bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether a button or label shows the given resource image.
bool shows(const QIcon& icon, const char* resource) {
    return icon.pixmap(24, 24).toImage() == QIcon(resource).pixmap(24, 24).toImage();
}
bool shows(const QLabel* label, const char* resource) {
    return label->pixmap().toImage() == QIcon(resource).pixmap(24, 24).toImage();
}

class CertWindow : public ::testing::Test {
protected:
    std::string trusted(const std::string& name) const { return trustDir() + name; }
    std::string scratch(const std::string& name) const { return work.path() + "/" + name; }

    PrivateHome home;
    LogCapture log;
    testsupport::TempDir work;
    gui::test::ScriptedResponder responder;
};

TEST_F(CertWindow, ListsPemFilesByColumnTitleAndCleansOnlyDanglingLinks) {
    prepareLocalCredentials();
    writeSelfSigned(trusted("a.pem"), {{{"C", "DE"}, {"O", "Works"}, {"CN", "dev=a"}}});
    writeSelfSigned(trusted("b.PEM"));                                   // upper case: not ours
    writeSelfSigned(trusted("nocn.pem"), {{{"O", "Nameless"}}, "991231235959Z", "20440301120000Z"});
    ASSERT_TRUE(writeFile(trusted("junk.pem"), "not a certificate\n"));
    ASSERT_TRUE(writeFile(trusted("notes.123"), "a regular file with a digits-only extension\n"));
    ASSERT_EQ(::symlink(trusted("a.pem").c_str(), trusted("aaaaaaaa.0").c_str()), 0);
    ASSERT_EQ(::symlink(trusted("gone.pem").c_str(), trusted("bbbbbbbb.0").c_str()), 0);
    ASSERT_EQ(::symlink(trusted("gone.PEM").c_str(), trusted("c.PEM").c_str()), 0);

    CertificateWindow w;
    EXPECT_EQ(listedNames(w), (std::vector<std::string>{"a.pem", "nocn.pem"}));
    EXPECT_FALSE(isLink(trusted("bbbbbbbb.0"))) << "dangling hash link removed";
    EXPECT_TRUE(isLink(trusted("aaaaaaaa.0")));
    EXPECT_TRUE(isLink(trusted("c.PEM"))) << "an upper-case PEM name is not taken for a link";
    EXPECT_TRUE(fileExists(trusted("notes.123")));
    EXPECT_TRUE(fileExists(trusted("b.PEM")));

    const int a = w.deviceCertArray()[0].fileName == "a.pem" ? 0 : 1, n = 1 - a;
    EXPECT_EQ(cell(w, a, "File Name"), "a.pem");
    EXPECT_EQ(cell(w, a, "Subject"), "dev") << "the CN alone, cut at '='";
    EXPECT_EQ(cell(w, a, "Issuer"), "dev");
    EXPECT_EQ(cell(w, a, "Issue Date"), "2024-03-01 12:00:00");
    EXPECT_EQ(cell(w, a, "Expiration Date"), "2044-03-01 12:00:00");
    EXPECT_EQ(cell(w, n, "Subject"), "");
    EXPECT_EQ(cell(w, n, "Issuer"), "");
    EXPECT_EQ(cell(w, n, "Issue Date"), "1999-12-31 23:59:59");
    EXPECT_EQ(CertificateTableModel::cellValue(w.deviceCertArray()[0], "Owner"), "null");
}

TEST_F(CertWindow, EmptyTrustDirectoryAndTheLocalCertificate) {
    CertificateWindow w;
    EXPECT_EQ(w.certTableModel()->rowCount(), 0);
    const Ui::CertificateWindow& ui = w.ui();
    EXPECT_TRUE(ui.textFieldSubject->text().contains(QRegularExpression("^Corvane[0-9]+$")))
        << ui.textFieldSubject->text().toStdString();
    EXPECT_EQ(ui.textFieldIssuer->text(), ui.textFieldSubject->text());
    const auto format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    const QDateTime from = QDateTime::fromString(ui.textFieldNotBefore->text(), format);
    const QDateTime to = QDateTime::fromString(ui.textFieldNotAfter->text(), format);
    EXPECT_EQ(from.daysTo(to), 7300);
    EXPECT_EQ(ui.imageViewValidationStatus->accessibleDescription(), "Valid");
    EXPECT_TRUE(shows(ui.imageViewValidationStatus, ":/checkmark.seal.fill.png"));

    // An identity that can no longer be read shows empty fields and the invalid seal.
    ASSERT_TRUE(writeFile(localCertPath(), "damaged\n"));
    w.updateCertificateWindowUI();
    EXPECT_EQ(ui.textFieldSubject->text(), "");
    EXPECT_EQ(ui.textFieldNotAfter->text(), "");
    EXPECT_EQ(ui.imageViewValidationStatus->accessibleDescription(), "Invalid");
    EXPECT_TRUE(shows(ui.imageViewValidationStatus, ":/xmark.seal.fill.png"));
}

TEST_F(CertWindow, AddCopiesAndLinksValidFilesAndWarnsOncePerInvalidOne) {
    CertificateWindow w;
    makeCaAndLeaf(work.path(), "ca.pem", "/CN=Other Authority");  // leaf.pem: issued by another authority
    writeSelfSigned(scratch("one.pem"), {{{"CN", "one"}}});
    writeSelfSigned(scratch("two.pem"), {{{"CN", "two"}}});
    writeSelfSigned(scratch("upper.PEM"));
    responder.choose({QString::fromStdString(scratch("one.pem")), QString::fromStdString(scratch("leaf.pem")),
                      QString::fromStdString(scratch("upper.PEM")), QString::fromStdString(scratch("two.pem"))});
    w.clickDeviceCertAdd();

    ASSERT_EQ(responder.panels.size(), 1u);
    EXPECT_TRUE(responder.panels[0].multiple);
    EXPECT_EQ(responder.panels[0].nameFilters, QStringList{"PEM files (*.pem)"});
    ASSERT_EQ(responder.alerts.size(), 2u);
    EXPECT_EQ(responder.alerts[0].title, "[WARNING]");
    EXPECT_EQ(responder.alerts[0].text, "The file \"leaf.pem\" is an invalid certificate");
    EXPECT_EQ(responder.alerts[1].text, "The file \"upper.PEM\" is an invalid certificate");
    EXPECT_TRUE(log.has("[CertificateWindow][clickDeviceCertAdd]["));
    EXPECT_EQ(listedNames(w), (std::vector<std::string>{"one.pem", "two.pem"}));
    EXPECT_TRUE(isLink(trusted(hashOf(scratch("one.pem")) + ".0")));
    EXPECT_TRUE(isLink(trusted(hashOf(scratch("two.pem")) + ".0")));
    EXPECT_FALSE(fileExists(trusted("leaf.pem")));
    EXPECT_FALSE(fileExists(trusted("upper.PEM")));
}

TEST_F(CertWindow, ReAddingAnExistingNameAsksAndCancelSkipsOnlyThatFile) {
    CertificateWindow w;
    writeSelfSigned(scratch("dev.pem"), {{{"CN", "first"}}});
    responder.choose({QString::fromStdString(scratch("dev.pem"))});
    w.clickDeviceCertAdd();
    const std::string hash = hashOf(scratch("dev.pem"));

    // A new certificate under the same name, with the same subject.
    testsupport::TempDir other;
    const std::string renewed = other.path() + "/dev.pem";
    writeSelfSigned(renewed, {{{"CN", "first"}}});
    writeSelfSigned(scratch("extra.pem"), {{{"CN", "extra"}}});

    responder.choose({QString::fromStdString(renewed), QString::fromStdString(scratch("extra.pem"))});
    responder.answer(kSecondButton);
    w.clickDeviceCertAdd();
    EXPECT_EQ(responder.lastText(), "The file \"dev.pem\" is already exist.\nDo you want to replcae it?");
    EXPECT_EQ(readFile(trusted("dev.pem")), readFile(scratch("dev.pem"))) << "Cancel keeps the trusted file";
    EXPECT_FALSE(isLink(trusted(hash + ".1")));
    EXPECT_EQ(listedNames(w), (std::vector<std::string>{"dev.pem", "extra.pem"}));

    responder.choose({QString::fromStdString(renewed)});
    responder.answer(kFirstButton);
    w.clickDeviceCertAdd();
    EXPECT_EQ(readFile(trusted("dev.pem")), readFile(renewed)) << "OK replaces it";
    EXPECT_TRUE(isLink(trusted(hash + ".0")));
    EXPECT_TRUE(isLink(trusted(hash + ".1"))) << "and links it once more";
    EXPECT_TRUE(responder.unanswered.empty());
}

TEST_F(CertWindow, RemoveAsksThenDeletesTheSelectedFilesAndTheirLinks) {
    CertificateWindow w;
    QStringList files;
    for (const char* name : {"r1.pem", "r2.pem", "r3.pem"}) {
        writeSelfSigned(scratch(name), {{{"CN", name}}});
        files << QString::fromStdString(scratch(name));
    }
    responder.choose(files);
    w.clickDeviceCertAdd();
    ASSERT_EQ(w.certTableModel()->rowCount(), 3);

    w.clickDeviceCertRemove();  // nothing selected: nothing asked
    EXPECT_TRUE(responder.alerts.empty());

    QTableView* table = w.ui().certTableView;
    std::vector<std::string> chosen;
    for (int row : {0, 2}) {
        table->selectionModel()->select(w.certTableModel()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        chosen.push_back(w.deviceCertArray()[size_t(row)].fileName);
    }
    responder.answer(kSecondButton);
    w.clickDeviceCertRemove();
    EXPECT_EQ(responder.lastText(),
              "Are you sure you want to permanently delete the file(s)?\nThis action cannot be undone.");
    EXPECT_EQ(w.certTableModel()->rowCount(), 3);

    responder.answer(kFirstButton);
    w.clickDeviceCertRemove();
    ASSERT_EQ(w.certTableModel()->rowCount(), 1);
    for (const auto& name : chosen) {
        EXPECT_FALSE(fileExists(trusted(name)));
        EXPECT_FALSE(isLink(trusted(hashOf(scratch(name)) + ".0"))) << "its link went at the refresh";
    }
    const std::string kept = w.deviceCertArray()[0].fileName;
    EXPECT_TRUE(isLink(trusted(hashOf(scratch(kept)) + ".0")));
}

// While the question is open the window may come to the front again and list
// the directory anew; what is removed is still what was selected.
TEST_F(CertWindow, RemoveDeletesWhatWasSelectedWhenTheListChangesDuringTheQuestion) {
    QStringList files;
    for (const char* name : {"s1.pem", "s2.pem", "s3.pem"}) {
        writeSelfSigned(scratch(name), {{{"CN", name}}});
        files << QString::fromStdString(scratch(name));
    }
    responder.choose(files);
    CertificateWindow w;
    w.clickDeviceCertAdd();
    ASSERT_EQ(w.certTableModel()->rowCount(), 3);
    const std::string selected = w.deviceCertArray()[2].fileName;
    const std::string removedMeanwhile = w.deviceCertArray()[0].fileName;
    w.ui().certTableView->selectRow(2);

    struct RefreshingResponder final : DialogResponder {
        std::function<void()> duringQuestion;
        int runAlert(const AlertRequest&) override {
            duringQuestion();
            return kFirstButton;
        }
        QStringList runOpenPanel(const OpenPanelRequest&) override { return {}; }
    } refreshing;
    refreshing.duringQuestion = [&] {
        ASSERT_EQ(::unlink(trusted(removedMeanwhile).c_str()), 0);
        w.updateCertificateWindowUI();
    };
    DialogResponder* previous = setDialogResponder(&refreshing);
    w.clickDeviceCertRemove();
    setDialogResponder(previous);

    EXPECT_FALSE(fileExists(trusted(selected)));
    ASSERT_EQ(w.certTableModel()->rowCount(), 1);
    EXPECT_NE(w.deviceCertArray()[0].fileName, selected);
}

TEST_F(CertWindow, ExportCopiesAndAsksBeforeReplacing) {
    CertificateWindow w;
    const std::string dest = scratch("local_cert.pem");
    responder.choose({});  // panel cancelled
    w.clickExport();
    ASSERT_EQ(responder.panels.size(), 1u);
    EXPECT_TRUE(responder.panels[0].directories);
    EXPECT_TRUE(responder.alerts.empty());

    responder.choose({QString::fromStdString(work.path())});
    w.clickExport();
    ASSERT_EQ(responder.alerts.size(), 1u) << "no question without an existing file";
    EXPECT_EQ(responder.lastText(), "Export local certificate success.");
    EXPECT_EQ(readFile(dest), readFile(localCertPath()));

    ASSERT_TRUE(writeFile(dest, "older copy\n"));
    responder.choose({QString::fromStdString(work.path())});
    responder.answer(kSecondButton);
    w.clickExport();
    EXPECT_EQ(responder.lastText(), "The file \"local_cert.pem\" is already exist.\nDo you want to replcae it?");
    EXPECT_EQ(readFile(dest), "older copy\n");

    responder.choose({QString::fromStdString(work.path() + "/")});
    responder.answer(kFirstButton);
    w.clickExport();
    EXPECT_EQ(responder.lastText(), "Export local certificate success.");
    EXPECT_EQ(readFile(dest), readFile(localCertPath()));

    responder.choose({QString::fromStdString(work.path() + "/missing-dir")});
    w.clickExport();
    EXPECT_TRUE(responder.lastText().startsWith("Export local certificate failed: ")) << responder.lastText().toStdString();
}

TEST_F(CertWindow, RegenerateOnlyAfterOk) {
    CertificateWindow w;
    const QString before = w.ui().textFieldSubject->text();
    const std::string keyBefore = readFile(localKeyPath());
    responder.answer(kSecondButton);
    w.clickRegenerate();
    EXPECT_TRUE(responder.lastText().startsWith("Are you sure you want to regenerate a new certificate?\n\n"));
    EXPECT_EQ(w.ui().textFieldSubject->text(), before);
    EXPECT_EQ(readFile(localKeyPath()), keyBefore);

    responder.answer(kFirstButton);
    w.clickRegenerate();
    EXPECT_NE(w.ui().textFieldSubject->text(), before);
    EXPECT_NE(readFile(localKeyPath()), keyBefore);
    EXPECT_EQ(w.ui().imageViewValidationStatus->accessibleDescription(), "Valid");
    PrivateKey key = readPrivateKey(localKeyPath());
    Certificate cert = readCertificate(localCertPath());
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

// The import panel's table of outcomes for each way of choosing files.
TEST_F(CertWindow, ImportPanelShowsTheOutcomeOfEachChoice) {
    PrivateKey mine = newKey(), other = newKey();
    Certificate mineCert = makeCert(mine.get(), {{{"CN", "mine"}}});
    Certificate otherCert = makeCert(other.get(), {{{"CN", "other"}}});
    ASSERT_TRUE(writePem(scratch("both.pem"), mine.get(), mineCert.get()));
    ASSERT_TRUE(writePem(scratch("mine.key.pem"), mine.get(), nullptr));
    ASSERT_TRUE(writePem(scratch("other.cert.pem"), nullptr, otherCert.get()));
    ASSERT_TRUE(writePem(scratch("locked.pem"), mine.get(), nullptr, "secret phrase"));
    makeCaAndLeaf(work.path(), "ca.pem", "/CN=Other Authority");

    struct Step {
        bool keyButton;
        std::string file;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        bool keyValid, certValid, importable, mismatch;
        bool keyAdd, certAdd;  // slots still showing the add image
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"one file, key button", {{true, "both.pem"}}, true, true, true, false, false, false, nullptr},
        {"one file, certificate button", {{false, "both.pem"}}, true, true, true, false, false, false, nullptr},
        {"pair that does not belong together",
         {{true, "mine.key.pem"}, {false, "other.cert.pem"}}, false, false, false, true, false, false, nullptr},
        {"key without a certificate keeps the earlier certificate",
         {{false, "other.cert.pem"}, {true, "mine.key.pem"}}, false, false, false, true, false, false, nullptr},
        {"certificate of another authority", {{true, "leaf.key"}, {false, "leaf.pem"}},
         true, false, false, false, false, false, nullptr},
        {"key only", {{true, "mine.key.pem"}}, true, false, false, false, false, true, nullptr},
        {"certificate only", {{false, "other.cert.pem"}}, false, true, false, false, true, false, nullptr},
        {"key behind a pass phrase", {{true, "locked.pem"}}, false, false, false, false, true, true,
         "Cannot read private key from the file"},
        {"a key file chosen for the certificate", {{false, "mine.key.pem"}}, false, false, false, false, true, true,
         "Cannot read certificate from the file"},
    };
    CertificateWindow w;
    const Ui::ImportPanel& p = w.panelUi();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w.clickImport();
        EXPECT_TRUE(w.panelImport()->isVisible());
        responder.alerts.clear();
        for (const Step& s : c.steps) {
            responder.choose({QString::fromStdString(scratch(s.file))});
            s.keyButton ? p.buttonPanelPKey->click() : p.buttonPanelCert->click();
        }
        EXPECT_EQ(p.imageViewPanelPKeyValidStatus->accessibleDescription(), c.keyValid ? "Valid" : "Invalid");
        EXPECT_EQ(p.imageViewPanelPKeyValidStatus->toolTip(),
                  c.keyValid ? "Private Key is Valid" : "Private Key is Invalid");
        EXPECT_TRUE(shows(p.imageViewPanelPKeyValidStatus,
                          c.keyValid ? ":/checkmark.seal.fill.png" : ":/xmark.seal.fill.png"));
        EXPECT_EQ(p.imageViewPanelCertValidStatus->accessibleDescription(), c.certValid ? "Valid" : "Invalid");
        EXPECT_EQ(p.imageViewPanelCertValidStatus->toolTip(),
                  c.certValid ? "Certificate is Valid" : "Certificate is Invalid");
        EXPECT_EQ(p.buttonPanelImport->isEnabled(), c.importable);
        EXPECT_EQ(p.textFieldPanelLog->text(), c.mismatch ? "Private Key & Certificate are Mismatched" : "");
        EXPECT_EQ(shows(p.buttonPanelPKey->icon(), ":/NSAddTemplate.png"), c.keyAdd);
        EXPECT_EQ(shows(p.buttonPanelCert->icon(), ":/NSAddTemplate.png"), c.certAdd);
        if (c.warning) {
            ASSERT_EQ(responder.alerts.size(), 1u);
            EXPECT_EQ(responder.lastTitle(), "[WARNING]");
            EXPECT_EQ(responder.lastText(), c.warning);
        } else {
            EXPECT_TRUE(responder.alerts.empty());
        }
        w.clickPanelCancel();
        EXPECT_FALSE(w.panelImport()->isVisible());
        EXPECT_EQ(w.importedPKey(), nullptr);
        EXPECT_EQ(w.importedCert(), nullptr);
    }

    // Opening again after Cancel starts empty.
    w.clickImport();
    EXPECT_TRUE(shows(p.buttonPanelPKey->icon(), ":/NSAddTemplate.png"));
    EXPECT_TRUE(shows(p.buttonPanelCert->icon(), ":/NSAddTemplate.png"));
    EXPECT_EQ(p.imageViewPanelPKeyValidStatus->accessibleDescription(), "Invalid");
    EXPECT_EQ(p.imageViewPanelCertValidStatus->accessibleDescription(), "Invalid");
    EXPECT_FALSE(p.buttonPanelImport->isEnabled());
}

TEST_F(CertWindow, ImportWritesThePairAndAFailedWriteKeepsTheOldIdentity) {
    PrivateKey mine = newKey();
    Certificate mineCert = makeCert(mine.get(), {{{"CN", "imported host"}}});
    ASSERT_TRUE(writePem(scratch("both.pem"), mine.get(), mineCert.get()));
    CertificateWindow w;
    const std::string oldKey = readFile(localKeyPath()), oldCert = readFile(localCertPath());

    // The certificate cannot be written (a directory stands in its place):
    // a warning, not the success alert, and the old key is back.
    ASSERT_EQ(::rename(localCertPath().c_str(), scratch("saved-cert.pem").c_str()), 0);
    ASSERT_EQ(::mkdir(localCertPath().c_str(), 0755), 0);
    w.clickImport();
    responder.choose({QString::fromStdString(scratch("both.pem"))});
    w.panelUi().buttonPanelPKey->click();
    w.panelUi().buttonPanelImport->click();
    EXPECT_EQ(responder.lastTitle(), "[WARNING]");
    EXPECT_TRUE(responder.lastText().startsWith("Import private key & certificate failed")) << responder.lastText().toStdString();
    EXPECT_EQ(readFile(localKeyPath()), oldKey);
    EXPECT_TRUE(w.panelImport()->isVisible()) << "the choice stays for another try";
    EXPECT_NE(w.importedPKey(), nullptr);

    ASSERT_EQ(::rmdir(localCertPath().c_str()), 0);
    ASSERT_EQ(::rename(scratch("saved-cert.pem").c_str(), localCertPath().c_str()), 0);
    w.panelUi().buttonPanelImport->click();
    EXPECT_EQ(responder.lastTitle(), "[INFO]");
    EXPECT_EQ(responder.lastText(), "Import private key & certificate successful");
    EXPECT_FALSE(w.panelImport()->isVisible());
    EXPECT_EQ(w.importedPKey(), nullptr);
    PrivateKey key = readPrivateKey(localKeyPath());
    EXPECT_EQ(EVP_PKEY_eq(key.get(), mine.get()), 1);
    EXPECT_EQ(X509_cmp(readCertificate(localCertPath()).get(), mineCert.get()), 0);
    EXPECT_NE(readFile(localCertPath()), oldCert);
    EXPECT_EQ(w.ui().textFieldSubject->text(), "imported host");
}

TEST_F(CertWindow, PreviewThumbnailsHideKeyMaterial) {
    PrivateKey key = newKey();
    Certificate cert = makeCert(key.get(), {});
    ASSERT_TRUE(writePem(scratch("both.pem"), key.get(), cert.get()));
    const QByteArray text = QByteArray::fromStdString(readFile(scratch("both.pem")));
    const QStringList lines = thumbnailLines(text);
    EXPECT_EQ(lines.value(0), "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(lines.value(1), "(private key hidden)");
    EXPECT_EQ(lines.value(2), "-----END PRIVATE KEY-----");
    EXPECT_EQ(lines.value(3), "-----BEGIN CERTIFICATE-----");
    const QString body = QString::fromLatin1(text).split('\n').value(1);
    EXPECT_FALSE(lines.join('\n').contains(body)) << "no line of the key's body";

    QToolButton button;
    EXPECT_EQ(CertificateWindow::setNSButtonPreviewImage(nullptr, "x"), 1);
    EXPECT_EQ(CertificateWindow::setNSButtonPreviewImage(&button, ""), 1);
    EXPECT_EQ(CertificateWindow::setNSButtonPreviewImage(&button, QString::fromStdString(scratch("nothing.pem"))), 2);
    EXPECT_TRUE(log.has("setNSButtonPreviewImage(): failed to create preview image for file at path: "));
    EXPECT_EQ(CertificateWindow::setNSButtonPreviewImage(&button, QString::fromStdString(scratch("both.pem"))), 0);
    EXPECT_EQ(button.icon().availableSizes().value(0), QSize(300, 300));
}

TEST_F(CertWindow, HoverTintsTheThreeButtonsAndSecurityKeepsOneWindow) {
    CertificateWindow w;
    QPushButton* b = w.ui().buttonExportCert;
    const QColor resting = b->palette().color(QPalette::Button);
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    QApplication::sendEvent(b, &enter);
    EXPECT_NE(b->palette().color(QPalette::Button), resting);
    QApplication::sendEvent(b, &leave);
    EXPECT_EQ(b->palette().color(QPalette::Button), resting);

    AppController controller;
    controller.clickSecurity();
    CertificateWindow* first = controller.certificateWindow();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    first->close();
    controller.clickSecurity();
    EXPECT_EQ(controller.certificateWindow(), first);
    EXPECT_TRUE(first->isVisible());
}

// Each installation names its certificate with a number of its own: two
// fresh homes set up by two separate processes differ.
TEST(CertNames, TwoFreshInstallationsGetDifferentNames) {
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        testsupport::TempDir dir;
        std::string out;
        ASSERT_EQ(testsupport::run({CORVANECTL_PATH, "cert", "show", "--json"}, &out,
                                   {{"CORVANE_HOME", dir.path()}, {"CORVANE_DEV_DIR", dir.path()}}),
                  0);
        const auto at = out.find("\"subject_cn\": \"Corvane");
        ASSERT_NE(at, std::string::npos) << out;
        names.insert(out.substr(at, out.find('\n', at) - at));
    }
    EXPECT_EQ(names.size(), 2u);
}

}  // namespace

CORVANE_GUI_GTEST_MAIN
