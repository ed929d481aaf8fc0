/*
 * Drives the certificate window and its floating import panel. Every action that touches files
 * (regenerate, import, adding or removing trusted certificates) ends in updateCertificateWindowUI,
 * as does the window coming to the front. That refresh calls prepareLocalCredentials, re-reads the
 * local certificate into the text fields and seal image, and refills deviceCertArray_ from the
 * trust directory. The table model reads that vector through a reference, so a model reset is all
 * it needs. The panel holds a pending key and certificate in importedPKey_ and importedCert_ until
 * Import or Cancel, and updateImportPanelUI must follow every change to them. Changes to the
 * trusted set also restart the daemon.
 */
#include "CertificateWindow.h"

#include <QEvent>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QToolButton>

#include <algorithm>

#include "Alerts.h"
#include "AppLog.h"
#include "FileUtil.h"
#include "PCH.h"
#include "Resources.h"
#include "Paths.h"
#include "UiHelpers.h"
#include "TextThumbnail.h"
#include "security/LocalIdentity.h"
#include "security/TrustStore.h"
#include "ui_CertificateWindow.h"
#include "ui_ImportPanel.h"

// The icons live in the static gui library; naming the initialiser keeps the
// linker from dropping them.
static void initCertificateResource() { Q_INIT_RESOURCE(certificate); }

namespace corvane::gui {
namespace {

// Unit name passed to CORVANE_LOG_ERROR for this window's messages.
constexpr const char* kUnit = "CertificateWindow";
// Size limit handed to copyFileAtomically on export: 1024 * 1024 = 1,048,576 bytes.
constexpr size_t kMaxCertificateFile = 1024 * 1024;
// Name the exported copy gets inside the chosen directory; the overwrite question shows the same
// name.
const QString kLocalCertName = QStringLiteral("local_cert.pem");
const QStringList kPemFilter = {QStringLiteral("PEM files (*.pem)")};

QString q(const std::string& s) { return QString::fromStdString(s); }
// A missing optional value gives an empty QString, so an absent certificate field shows as a blank
// cell or text field.
QString q(const std::optional<std::string>& s) { return s ? q(*s) : QString(); }

QString replaceQuestion(const QString& name) {
    return QString("The file \"%1\" is already exist.\nDo you want to replcae it?").arg(name);
}

// The background of a hovered button: the selection colour, toned down.
QColor hoverColour(const QPalette& palette) {
    // One third selection colour and two thirds button colour per channel. Example: Highlight
    // (0,120,215) and Button (240,240,240) give red (0+480)/3=160, green (120+480)/3=200 and blue
    // (215+480)/3=231.
    const QColor a = palette.color(QPalette::Highlight), b = palette.color(QPalette::Button);
    return QColor((a.red() + 2 * b.red()) / 3, (a.green() + 2 * b.green()) / 3, (a.blue() + 2 * b.blue()) / 3);
}

}  // namespace

// Keeps a reference to rows, not a copy, so the window's vector must outlive the model. New rows
// reach the view when the vector's contents are replaced and reload() is called. The order of the
// titles fixes the column order.
CertificateTableModel::CertificateTableModel(const std::vector<CertificateInfo>& rows, QObject* parent)
    : QAbstractTableModel(parent),
      rows_(rows),
      titles_{"File Name", "Subject", "Issuer", "Issue Date", "Expiration Date"} {}

// A column is matched by its title; a title with no match shows "null".
QString CertificateTableModel::cellValue(const CertificateInfo& info, const QString& title) {
    if (title == "File Name") return q(info.fileName);
    if (title == "Subject") return q(info.subjectCommonName);
    if (title == "Issuer") return q(info.issuerCommonName);
    if (title == "Issue Date") return q(info.notBefore);
    if (title == "Expiration Date") return q(info.notAfter);
    return QStringLiteral("null");
}

// The model holds no data of its own, so a full reset just makes attached views query rowCount and
// data again against the current vector.
void CertificateTableModel::reload() {
    beginResetModel();
    endResetModel();
}

int CertificateTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CertificateTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(titles_.size());
}

QVariant CertificateTableModel::data(const QModelIndex& index, int role) const {
    // Only display text is offered; the check against rowCount() keeps the vector index in range.
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) return {};
    return cellValue(rows_[static_cast<size_t>(index.row())], titles_[index.column()]);
}

QVariant CertificateTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal display headers get a title; a section out of range returns an empty
    // QVariant instead of indexing past titles_.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= titles_.size())
        return {};
    return titles_[section];
}

CertificateWindow::CertificateWindow(QWidget* parent)
    : QWidget(parent, Qt::Window),
      ui_(std::make_unique<Ui::CertificateWindow>()),
      panelUi_(std::make_unique<Ui::ImportPanel>()) {
    ensureResources();
    // The static local makes the resource initialiser run once per process, at the first window
    // built, however many windows follow.
    static const bool registered = (initCertificateResource(), true);
    (void)registered;
    ui_->setupUi(this);
    setWindowIcon(QIcon(":/Corvane.png"));
    // The model is given the member vector itself. It is still empty here and is filled by
    // updateCertificateWindowUI at the end of the constructor.
    model_ = new CertificateTableModel(deviceCertArray_, this);
    QTableView* table = ui_->certTableView;
    table->setModel(model_);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->setWordWrap(false);
    // Fixed widths for the first four columns; the fifth, Expiration Date, stretches over the
    // rest.
    table->setColumnWidth(0, 160);
    table->setColumnWidth(1, 150);
    table->setColumnWidth(2, 150);
    table->setColumnWidth(3, 150);

    // The import panel floats over this window and belongs to it.
    panelImport_ = new QDialog(this, Qt::Tool);
    panelUi_->setupUi(panelImport_);
    // Non-modal, so the certificate window stays usable while the panel is open.
    panelImport_->setModal(false);

    connect(ui_->buttonRegenerateCert, &QPushButton::clicked, this, &CertificateWindow::clickRegenerate);
    connect(ui_->buttonImportPKeyCert, &QPushButton::clicked, this, &CertificateWindow::clickImport);
    connect(ui_->buttonExportCert, &QPushButton::clicked, this, &CertificateWindow::clickExport);
    connect(ui_->buttonDeviceCertAdd, &QPushButton::clicked, this, &CertificateWindow::clickDeviceCertAdd);
    connect(ui_->buttonDeviceCertRemove, &QPushButton::clicked, this, &CertificateWindow::clickDeviceCertRemove);
    connect(panelUi_->buttonPanelPKey, &QToolButton::clicked, this, &CertificateWindow::clickPanelPKey);
    connect(panelUi_->buttonPanelCert, &QToolButton::clicked, this, &CertificateWindow::clickPanelCert);
    connect(panelUi_->buttonPanelCancel, &QPushButton::clicked, this, &CertificateWindow::clickPanelCancel);
    connect(panelUi_->buttonPanelImport, &QPushButton::clicked, this, &CertificateWindow::clickPanelImport);
    // Closing the panel (its close box, Escape) is Cancel.
    connect(panelImport_, &QDialog::rejected, this, [this] { clearImported(); });

    // WA_Hover makes these buttons receive Enter and Leave, which eventFilter turns into the hover
    // colour.
    for (QPushButton* b : {ui_->buttonRegenerateCert, ui_->buttonImportPKeyCert, ui_->buttonExportCert}) {
        b->setAttribute(Qt::WA_Hover);
        b->installEventFilter(this);
    }

    ui_->textFieldSubject->clear();
    ui_->textFieldIssuer->clear();
    ui_->textFieldNotBefore->clear();
    ui_->textFieldNotAfter->clear();
    // Both refreshes run once here, so the panel starts with add icons and seals for an empty
    // choice, and the window starts with the current files.
    updateImportPanelUI();
    updateCertificateWindowUI();
}

CertificateWindow::~CertificateWindow() = default;

bool CertificateWindow::event(QEvent* event) {
    // Whatever changed the files while the window was in the back shows when
    // it comes to the front again.
    if (event->type() == QEvent::WindowActivate) updateCertificateWindowUI();
    return QWidget::event(event);
}

bool CertificateWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        // This filter is installed only on the three QPushButtons in the constructor, so watched
        // is always one of them.
        auto* button = static_cast<QPushButton*>(watched);
        if (event->type() == QEvent::Enter) {
            QPalette palette = button->palette();
            palette.setColor(QPalette::Button, hoverColour(palette));
            button->setPalette(palette);
        } else {
            button->setPalette(QPalette());  // back to the inherited colours
        }
    }
    // The event is passed on, not consumed, so the button still handles Enter and Leave itself.
    return QWidget::eventFilter(watched, event);
}

void CertificateWindow::setValidStatus(QLabel* label, bool valid, const QString& toolTip) {
    // The seal is drawn at 24×24. When no tooltip is given, the accessible description doubles as
    // the tooltip, so it reads "Valid" or "Invalid".
    label->setPixmap(QIcon(valid ? ":/checkmark.seal.fill.png" : ":/xmark.seal.fill.png").pixmap(24, 24));
    label->setAccessibleDescription(valid ? "Valid" : "Invalid");
    label->setToolTip(toolTip.isEmpty() ? label->accessibleDescription() : toolTip);
}

void CertificateWindow::updateCertificateWindowUI() {
    // Runs before the read below, so the certificate read is the one prepareLocalCredentials
    // leaves in place.
    prepareLocalCredentials();
    if (auto info = extractCertInfoAtPath(localCertPath())) {
        ui_->textFieldSubject->setText(q(info->subjectCommonName));
        ui_->textFieldIssuer->setText(q(info->issuerCommonName));
        ui_->textFieldNotBefore->setText(q(info->notBefore));
        ui_->textFieldNotAfter->setText(q(info->notAfter));
        setValidStatus(ui_->imageViewValidationStatus, info->validStatus);
    } else {
        ui_->textFieldSubject->clear();
        ui_->textFieldIssuer->clear();
        ui_->textFieldNotBefore->clear();
        ui_->textFieldNotAfter->clear();
        setValidStatus(ui_->imageViewValidationStatus, false);
    }
    // The new vector is assigned into the member the model references, and reload makes the table
    // show it.
    deviceCertArray_ = refreshTrustStore();
    model_->reload();
}

void CertificateWindow::clickRegenerate() {
    const int answer = showConfirmAlert(
        "Are you sure you want to regenerate a new certificate?\n\n(This might affect existing Ulbar connections, "
        "and you will need to import the certificate into the Ulbar device again.)");
    // kFirstButton is the confirming answer. Any other answer leaves the files as they are, but
    // the window still refreshes below.
    if (answer == kFirstButton) {
        // Both generators report success as 0. The certificate is made from the key read back from
        // localKeyPath, so it is only attempted once key generation succeeded.
        bool made = generatePrivateKey() == 0;
        if (made) {
            PrivateKey key = readPrivateKey(localKeyPath());
            made = generateCertificate(key.get()) == 0;
        }
        // One warning covers a failure in either step.
        if (!made)
            showWarningAlert(QString("A new certificate could not be made in \"%1\".").arg(q(localCertDir())));
    }
    updateCertificateWindowUI();
}

void CertificateWindow::clickExport() {
    OpenPanelRequest request;
    request.title = "Export the local certificate to";
    request.directories = true;
    const QStringList chosen = runOpenPanel(request);
    // Nothing chosen: nothing is exported.
    if (chosen.isEmpty()) return;
    QString destination = chosen.front();
    // Adds the separator only when it is missing, so "/home/u" and "/home/u/" both give
    // "/home/u/local_cert.pem".
    if (!destination.endsWith('/')) destination += '/';
    destination += kLocalCertName;
    // An existing file is replaced only when the user confirms with the first button.
    if (pathExists(destination.toStdString()) && showConfirmAlert(replaceQuestion(kLocalCertName)) != kFirstButton)
        return;
    // The copy replaces an existing file in one step, so a failed export
    // leaves the earlier copy whole.
    std::string error;
    if (copyFileAtomically(localCertPath(), destination.toStdString(), kMaxCertificateFile, 0644, error) ==
        CopyResult::Ok) {
        showInfoAlert("Export local certificate success.");
    } else {
        // A failed copy that gives no message is reported as the source being unreadable.
        if (error.empty()) error = "cannot read " + localCertPath();
        showInfoAlert(QString("Export local certificate failed: %1").arg(q(error)));
    }
}

void CertificateWindow::clickDeviceCertAdd() {
    OpenPanelRequest request;
    request.title = "Add trusted device certificates";
    request.nameFilters = kPemFilter;
    request.multiple = true;
    // Each chosen file is handled on its own: an invalid file or a declined replacement skips just
    // that file.
    for (const QString& path : runOpenPanel(request)) {
        const std::string file = path.toStdString();
        const std::string name = fileNameOf(file);
        // Only ".pem" names: the listing shows no other, so nothing else
        // could ever be removed again.
        const TrustCheck check = isPemFileName(name) ? checkTrustCandidate(file, true) : TrustCheck::Invalid;
        if (check != TrustCheck::Ok) {
            showWarningAlert(QString("The file \"%1\" is an invalid certificate").arg(q(name)));
            CORVANE_LOG_ERROR(kUnit, strprintf("The file \"%s\" is an invalid certificate", name.c_str()));
            continue;
        }
        // The replace question is asked only when checkFilePresence returns 0 for this name in the
        // trust directory; declining skips the file.
        if (checkFilePresence(trustDir(), name) == 0 && showConfirmAlert(replaceQuestion(q(name))) != kFirstButton)
            continue;
        addTrustedCertificate(file, true);
    }
    // The refresh and the daemon restart run once after the whole batch, even when every file was
    // skipped.
    updateCertificateWindowUI();
    restartDaemonAfterTrustChange();
}

void CertificateWindow::clickDeviceCertRemove() {
    std::vector<int> rows;
    // selectedRows gives one index per fully selected row.
    for (const QModelIndex& index : ui_->certTableView->selectionModel()->selectedRows()) rows.push_back(index.row());
    if (rows.empty()) return;
    // The names are taken now: the window refreshes (and may list anew)
    // when it becomes active again after the question.
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> names;
    // Rows index deviceCertArray_ as it was listed before the question.
    for (int row : rows) names.push_back(deviceCertArray_[static_cast<size_t>(row)].fileName);
    if (showConfirmAlert("Are you sure you want to permanently delete the file(s)?\nThis action cannot be undone.") !=
        kFirstButton)
        return;
    for (const std::string& name : names) {
        // Checked again in case the directory changed since it was listed.
        if (isTrustedCertificateName(name))
            removeTrustedCertificate(name);
        else
            CORVANE_LOG_ERROR(kUnit, strprintf("Certificate \"%s\" deleted failed", name.c_str()));
    }
    // The selection is cleared because the rows it marked are gone or renumbered after the
    // refresh.
    ui_->certTableView->clearSelection();
    updateCertificateWindowUI();
    restartDaemonAfterTrustChange();
}

void CertificateWindow::restartDaemonAfterTrustChange() {
    // A failed restart is only reported; the trust directory keeps the change.
    if (!restartUlbard())
        showWarningAlert(QString("The trusted certificates were changed, but the daemon \"%1\" could not be "
                                 "restarted with them.")
                             .arg(q(ulbardPath())));
}

void CertificateWindow::clickImport() {
    // Each opening starts from an empty choice, so the panel never shows a pending pair from an
    // earlier visit.
    clearImported();
    updateImportPanelUI();
    // show, raise and activateWindow bring the tool window to the front with focus, even when it
    // was already open.
    panelImport_->show();
    panelImport_->raise();
    panelImport_->activateWindow();
}

void CertificateWindow::clickPanelPKey() { choosePanelFile(true); }
void CertificateWindow::clickPanelCert() { choosePanelFile(false); }

// keyFirst selects which part the file must hold; both parts are read from the one file.
void CertificateWindow::choosePanelFile(bool keyFirst) {
    OpenPanelRequest request;
    request.title = keyFirst ? "Choose a private key" : "Choose a certificate";
    request.nameFilters = kPemFilter;
    const QStringList chosen = runOpenPanel(request);
    if (chosen.isEmpty()) return;
    const QString& path = chosen.front();
    PrivateKey key = readPrivateKey(path.toStdString());
    Certificate cert = readCertificate(path.toStdString());
    // Only the required part is checked; a missing other part is not an error.
    if (keyFirst ? !key : !cert) {
        showWarningAlert(keyFirst ? "Cannot read private key from the file" : "Cannot read certificate from the file");
        logLine(keyFirst ? "clickPanelPKey(): cannot read private key from the file"
                         : "clickPanelCert(): cannot read certificate from the file",
                LogLevel::Error);
        return;
    }
    // The chosen part always replaces its slot; the other only when the same
    // file holds one, so an earlier choice for it stays otherwise.
    if (key) {
        importedPKey_ = std::move(key);
        // If no thumbnail can be made, the button keeps its previous icon.
        setNSButtonPreviewImage(panelUi_->buttonPanelPKey, path);
    }
    if (cert) {
        importedCert_ = std::move(cert);
        setNSButtonPreviewImage(panelUi_->buttonPanelCert, path);
    }
    updateImportPanelUI();
}

void CertificateWindow::updateImportPanelUI() {
    const QIcon add(":/NSAddTemplate.png");
    // An empty slot gets the add icon back; a filled slot keeps its preview.
    if (!importedPKey_) panelUi_->buttonPanelPKey->setIcon(add);
    if (!importedCert_) panelUi_->buttonPanelCert->setIcon(add);
    // An empty slot reaches checkIdentityPair as null. Its result drives both seals, the mismatch
    // text and whether Import is enabled.
    const IdentityPairCheck check = checkIdentityPair(importedPKey_.get(), importedCert_.get());
    setValidStatus(panelUi_->imageViewPanelPKeyValidStatus, check.keyValid,
                   check.keyValid ? "Private Key is Valid" : "Private Key is Invalid");
    setValidStatus(panelUi_->imageViewPanelCertValidStatus, check.certificateValid,
                   check.certificateValid ? "Certificate is Valid" : "Certificate is Invalid");
    panelUi_->textFieldPanelLog->setText(check.mismatched ? "Private Key & Certificate are Mismatched" : "");
    panelUi_->buttonPanelImport->setEnabled(check.importable());
}

void CertificateWindow::clickPanelCancel() {
    // Hiding the panel this way also drops the pending choice.
    clearImported();
    panelImport_->hide();
}

void CertificateWindow::clearImported() {
    importedPKey_.reset();
    importedCert_.reset();
}

void CertificateWindow::clickPanelImport() {
    // Ignores a click that arrives while the pair is not importable.
    if (!panelUi_->buttonPanelImport->isEnabled()) return;
    switch (importLocalIdentity(importedPKey_.get(), importedCert_.get())) {
        case IdentityImportResult::Imported:
            showInfoAlert("Import private key & certificate successful");
            // Success clears the choice and hides the panel through the Cancel path.
            clickPanelCancel();
            break;
        case IdentityImportResult::KeyNotWritten:
        case IdentityImportResult::CertificateNotWritten:
            // The choice stays in the panel, so the user can try again.
            showWarningAlert(QString("Import private key & certificate failed: \"%1\" could not be written.\n"
                                     "The previous private key and certificate are still in use.")
                                 .arg(q(localCertDir())));
            break;
    }
    // Refreshes after either outcome, so the window shows whatever identity is on disk now.
    updateCertificateWindowUI();
}

int CertificateWindow::setNSButtonPreviewImage(QAbstractButton* button, const QString& path) {
    // Returns 1 for a null button or an empty path and 2 when no thumbnail could be made. The
    // button's icon changes only when 0 is returned.
    if (button == nullptr || path.isEmpty()) {
        logLine("setNSButtonPreviewImage(): invalid parameters", LogLevel::Error);
        return 1;
    }
    // A null image from textThumbnail, called with 300, means no preview could be made.
    const QImage thumbnail = textThumbnail(path, 300);
    if (thumbnail.isNull()) {
        logLine(strprintf("setNSButtonPreviewImage(): failed to create preview image for file at path: %s",
                          path.toUtf8().constData()),
                LogLevel::Error);
        return 2;
    }
    button->setIcon(QIcon(QPixmap::fromImage(thumbnail)));
    return 0;
}

}  // namespace corvane::gui
