// The Add-device dialog: either search the local networks and tick the
// device servers found, or type one device's address, first data port and
// number of ports. It changes no mapping; Attach reads it after OK.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>

#include <functional>
#include <memory>

#include "FoundDevice.h"
#include "SearchedUlbar.h"

namespace Ui {
class AddUlbarPair;
}

namespace corvane::gui {

// The results table: columns "No" (check box), "Model", "MAC Address", "IP Address".
class SearchResultsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    int columnOf(const QString& title) const { return static_cast<int>(titles().indexOf(title)); }
    static QStringList titles() { return {"No", "Model", "MAC Address", "IP Address"}; }
    void reload();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
};

class AddUlbarWindow : public QDialog {
    Q_OBJECT
public:
    // Runs both searches and returns the devices in list order. It runs on a
    // worker thread, never on the GUI thread.
    using SearchRunner = std::function<search::FoundDevices()>;

    explicit AddUlbarWindow(QWidget* parent = nullptr);
    ~AddUlbarWindow() override;

    Ui::AddUlbarPair& ui() const { return *ui_; }
    SearchResultsModel* resultsModel() const { return results_; }
    bool selectSearch() const { return selectSearch_; }
    bool searching() const { return searching_; }

    // Replaces the searches (tests run them inside a network namespace).
    void setSearchRunner(SearchRunner runner) { runner_ = std::move(runner); }

    void cleanSearchedUlbarTable();

public Q_SLOTS:
    void clickSearchRadio();
    void clickManualRadio();
    void clickSearch();
    void clickSelectAll();
    void clickClearAll();
    void clickOK();
    void clickCancel();
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setMode(bool search);
    void setSearching(bool on);

    std::unique_ptr<Ui::AddUlbarPair> ui_;
    SearchResultsModel* results_ = nullptr;
    SearchRunner runner_;
    bool selectSearch_ = true;
    bool searching_ = false;
};

// The address the manual field starts with: CORVANE_FACTORY_ADDRESS, or a
// private address when that is not set.
QString factoryDeviceAddress();

}  // namespace corvane::gui
