// The certificate window: this computer's certificate (regenerate, export,
// import a key and certificate of the user's own through the import panel)
// and the trusted device certificates (add, remove), which the daemon uses to
// verify devices on ports with SSL mode 2.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <vector>

#include "security/CertificateInfo.h"
#include "security/Secure.h"

class QAbstractButton;
class QLabel;

namespace Ui {
class CertificateWindow;
class ImportPanel;
}

namespace corvane::gui {

// The trusted certificates as table rows; a cell is chosen by its column's title.
class CertificateTableModel final : public QAbstractTableModel {
public:
    CertificateTableModel(const std::vector<CertificateInfo>& rows, QObject* parent);

    static QString cellValue(const CertificateInfo& info, const QString& title);
    void reload();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    const std::vector<CertificateInfo>& rows_;
    QStringList titles_;
};

class CertificateWindow : public QWidget {
    Q_OBJECT
public:
    explicit CertificateWindow(QWidget* parent = nullptr);
    ~CertificateWindow() override;

    // Re-reads the identity and the trust directory (making a missing identity).
    void updateCertificateWindowUI();
    // The import panel's images, texts and Import button for the pending choice.
    void updateImportPanelUI();

    // Shows `path`'s thumbnail on `button`: 0, 1 a missing argument, 2 no
    // thumbnail (the file could not be read).
    static int setNSButtonPreviewImage(QAbstractButton* button, const QString& path);

    const std::vector<CertificateInfo>& deviceCertArray() const { return deviceCertArray_; }
    Ui::CertificateWindow& ui() const { return *ui_; }
    Ui::ImportPanel& panelUi() const { return *panelUi_; }
    QDialog* panelImport() const { return panelImport_; }
    CertificateTableModel* certTableModel() const { return model_; }
    EVP_PKEY* importedPKey() const { return importedPKey_.get(); }
    X509* importedCert() const { return importedCert_.get(); }

public Q_SLOTS:
    void clickRegenerate();
    void clickExport();
    void clickImport();
    void clickDeviceCertAdd();
    void clickDeviceCertRemove();
    void clickPanelPKey();
    void clickPanelCert();
    void clickPanelCancel();
    void clickPanelImport();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One choice of the import panel: read `first` from the file (it must be
    // there), then take `second` from the same file when it holds one.
    void choosePanelFile(bool keyFirst);
    void clearImported();
    void restartDaemonAfterTrustChange();
    static void setValidStatus(QLabel* label, bool valid, const QString& toolTip = {});

    std::unique_ptr<Ui::CertificateWindow> ui_;
    std::unique_ptr<Ui::ImportPanel> panelUi_;
    QDialog* panelImport_ = nullptr;
    CertificateTableModel* model_ = nullptr;
    std::vector<CertificateInfo> deviceCertArray_;
    PrivateKey importedPKey_;
    Certificate importedCert_;
};

}  // namespace corvane::gui
