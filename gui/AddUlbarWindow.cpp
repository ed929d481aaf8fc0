/*
 * Lets the user pick device servers to add, either from a search or by typing one address. The
 * results model keeps no rows of its own: it reads the static SearchedUlbar list on each call and
 * is reset after every change to that list. A search clears the list and marks the dialog busy. It
 * then runs the runner on a worker thread while a local event loop keeps painting, and adds each
 * result whose MAC is not yet listed. The mode flag set by the radios or box clicks decides
 * whether OK checks the manual fields. OK, Cancel and closing do nothing while a search runs.
 */
#include "AddUlbarWindow.h"

#include <QEventLoop>
#include <QHeaderView>
#include <QMouseEvent>
#include <QThread>

#include <cstdlib>

#include "Alerts.h"
#include "AppLog.h"
#include "AttachRules.h"
#include "UiHelpers.h"
#include "ui_AddUlbarPair.h"

namespace corvane::gui {

// --- Results table -------------------------------------------------------------

void SearchResultsModel::reload() {
    // An empty reset is enough, since rowCount and data read the list directly. Views then ask for
    // everything again.
    beginResetModel();
    endResetModel();
}

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    // This is a flat table: a valid parent has no children.
    if (parent.isValid()) return 0;
    return static_cast<int>(SearchedUlbar::getSearchedUlbarCount());
}

int SearchResultsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(titles().size());
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    const auto& items = SearchedUlbar::getSearchedUlbar();
    // An index past the list's end yields an empty QVariant, not an out-of-range read.
    if (!index.isValid() || static_cast<size_t>(index.row()) >= items.size()) return {};
    const SearchedUlbar& item = items[static_cast<size_t>(index.row())];
    // Columns are matched by title. An out-of-range column gives an empty title from value(), so
    // nothing matches and the result is empty.
    const QString title = titles().value(index.column());
    // The check state is answered before the DisplayRole filter, because the "No" cell carries
    // both a check box and a number.
    if (title == "No" && role == Qt::CheckStateRole) return item.isChecked ? Qt::Checked : Qt::Unchecked;
    if (role != Qt::DisplayRole) return {};
    // Rows are numbered from one: row 0 shows "1".
    if (title == "No") return QString::number(index.row() + 1);
    if (title == "Model") return QString::fromStdString(item.ulbarModel);
    if (title == "MAC Address") return QString::fromStdString(item.macText());
    if (title == "IP Address") return QString::fromStdString(item.ipText());
    return {};
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return titles().value(section);
    return {};
}

Qt::ItemFlags SearchResultsModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = Qt::ItemIsEnabled;
    // Every cell is enabled but none is selectable. Only the "No" column gets a check box.
    if (titles().value(index.column()) == "No") f |= Qt::ItemIsUserCheckable;
    return f;
}

bool SearchResultsModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    auto& items = SearchedUlbar::getSearchedUlbar();
    if (!index.isValid() || static_cast<size_t>(index.row()) >= items.size()) return false;
    // Only the check box of "No" is editable.
    if (titles().value(index.column()) != "No" || role != Qt::CheckStateRole) return false;
    // Only Qt::Checked (2) ticks the item, so a partially checked value counts as unchecked.
    items[static_cast<size_t>(index.row())].isChecked = value.toInt() == Qt::Checked;
    // Only the check role is reported, so views repaint just this cell's box.
    Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

// --- Searches -------------------------------------------------------------------

QString factoryDeviceAddress() {
    // The environment value is used only when isValidIpAddress accepts it. An unset or malformed
    // value falls back to the fixed address.
    const char* configured = std::getenv("CORVANE_FACTORY_ADDRESS");
    if (configured && isValidIpAddress(configured)) return QString::fromUtf8(configured);
    return "192.168.50.254";
}

// --- Dialog ---------------------------------------------------------------------

AddUlbarWindow::AddUlbarWindow(QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::AddUlbarPair>()), runner_([] { return search::findDevices(); }) {
    // setupUi creates every ui_ widget, so it must run before any of them is touched.
    ui_->setupUi(this);
    results_ = new SearchResultsModel(this);
    ui_->search_table->setModel(results_);
    ui_->search_table->verticalHeader()->hide();
    ui_->search_table->horizontalHeader()->setStretchLastSection(true);
    // Widths are looked up by title through columnOf, so they follow the titles if the column
    // order changes. The last column stretches instead.
    ui_->search_table->setColumnWidth(results_->columnOf("No"), 60);
    ui_->search_table->setColumnWidth(results_->columnOf("Model"), 180);
    ui_->search_table->setColumnWidth(results_->columnOf("MAC Address"), 160);
    ui_->busy_indicator->hide();

    ui_->IP_address_field->setText(factoryDeviceAddress());
    // Manual defaults: first data port 950 and one port.
    ui_->port_field->setText("950");
    ui_->port_amount_field->setText("1");

    connect(ui_->search_radio, &QRadioButton::clicked, this, &AddUlbarWindow::clickSearchRadio);
    connect(ui_->manual_radio, &QRadioButton::clicked, this, &AddUlbarWindow::clickManualRadio);
    connect(ui_->search_button, &QPushButton::clicked, this, &AddUlbarWindow::clickSearch);
    connect(ui_->select_all_button, &QPushButton::clicked, this, &AddUlbarWindow::clickSelectAll);
    connect(ui_->clear_all_button, &QPushButton::clicked, this, &AddUlbarWindow::clickClearAll);
    connect(ui_->ok_button, &QPushButton::clicked, this, &AddUlbarWindow::clickOK);
    connect(ui_->cancel_button, &QPushButton::clicked, this, &AddUlbarWindow::clickCancel);
    // A click anywhere in a box chooses its mode (disabled fields pass the click on to the box).
    ui_->search_box->installEventFilter(this);
    ui_->manual_box->installEventFilter(this);

    // The dialog opens in search mode, with the manual fields disabled. The list is initialised
    // and the table reset so it shows the list's starting contents.
    clickSearchRadio();
    SearchedUlbar::initSearchedUlbar();
    results_->reload();
}

AddUlbarWindow::~AddUlbarWindow() = default;

bool AddUlbarWindow::eventFilter(QObject* watched, QEvent* event) {
    // Box clicks are ignored during a search so the mode cannot change under it.
    if (event->type() == QEvent::MouseButtonPress && !searching_) {
        if (watched == ui_->search_box) clickSearchRadio();
        if (watched == ui_->manual_box) clickManualRadio();
    }
    // The base result is returned, so the press still reaches the box and is not consumed.
    return QDialog::eventFilter(watched, event);
}

void AddUlbarWindow::clickSearchRadio() { setMode(true); }

void AddUlbarWindow::clickManualRadio() { setMode(false); }

void AddUlbarWindow::setMode(bool search) {
    // clickOK reads this flag to decide whether the manual fields must pass validation.
    selectSearch_ = search;
    ui_->search_radio->setChecked(search);
    ui_->manual_radio->setChecked(!search);
    // Exactly one side is enabled: the search widgets or the manual fields.
    for (QWidget* w : std::initializer_list<QWidget*>{ui_->search_table, ui_->clear_all_button,
                                                      ui_->select_all_button, ui_->search_button})
        w->setEnabled(search);
    for (QWidget* w : std::initializer_list<QWidget*>{ui_->IP_address_field, ui_->port_field, ui_->port_amount_field})
        w->setEnabled(!search);
}

void AddUlbarWindow::cleanSearchedUlbarTable() {
    SearchedUlbar::cleanSearchedUlbar();
    results_->reload();
}

void AddUlbarWindow::setSearching(bool on) {
    // searching_ is the guard read by clickSearch, clickOK, clickCancel, reject and eventFilter.
    searching_ = on;
    ui_->busy_indicator->setVisible(on);
    for (QWidget* w : std::initializer_list<QWidget*>{ui_->search_button, ui_->select_all_button,
                                                      ui_->clear_all_button, ui_->ok_button, ui_->cancel_button,
                                                      ui_->manual_radio, ui_->search_radio})
        w->setEnabled(!on);
}

void AddUlbarWindow::clickSearch() {
    // A second click during a search returns at once.
    if (searching_) return;
    // The list is emptied first so the table shows only this search's devices.
    cleanSearchedUlbarTable();
    setSearching(true);

    // The searches wait for answers for seconds: they run on a worker thread
    // while this loop keeps the dialog painting, and their results come back here.
    search::FoundDevices found;
    QEventLoop loop;
    // The worker writes found, and found is read only after wait() below returns, so the two
    // threads never use it at the same time.
    std::unique_ptr<QThread> worker(QThread::create([this, &found] { found = runner_(); }));
    // The connection is made before start, so even a runner that ends at once still quits the
    // loop.
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    // Paint and timer events are still handled, but clicks and keys wait until the loop ends.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // finished can arrive just before the thread fully ends. wait() completes it before found is
    // read and the QThread is destroyed.
    worker->wait();

    for (const search::FoundDevice& device : found) {
        const SearchedUlbar item = SearchedUlbar::fromFound(device);
        // The runner lists each device once; a replaced runner may not.
        if (!SearchedUlbar::isSearchedUlbarExist(item.ulbarMac)) SearchedUlbar::addSearchedUlbar(item);
    }
    logLine(strprintf("Rows in Ulbar table is changed %lu", static_cast<unsigned long>(SearchedUlbar::getSearchedUlbarCount())));
    results_->reload();
    setSearching(false);
    // The alert comes after the busy state is cleared, so the dialog is usable again behind it.
    if (SearchedUlbar::getSearchedUlbarCount() == 0) showInfoAlert("Ulbar device cannot be found.");
}

void AddUlbarWindow::clickSelectAll() {
    // Every listed item is ticked, whether or not it is visible, and the reset repaints all check
    // boxes.
    for (SearchedUlbar& item : SearchedUlbar::getSearchedUlbar()) item.isChecked = true;
    results_->reload();
}

void AddUlbarWindow::clickClearAll() {
    for (SearchedUlbar& item : SearchedUlbar::getSearchedUlbar()) item.isChecked = false;
    results_->reload();
}

void AddUlbarWindow::clickOK() {
    if (searching_) return;
    // In search mode OK closes without looking at the ticks. In manual mode both fields must pass
    // first.
    if (!selectSearch_) {
        const QString address = ui_->IP_address_field->text();
        if (!isValidIpAddress(address.toStdString())) {
            showWarningAlert(QString("The IP address \"%1\" is invalid.").arg(address));
            return;
        }
        const QString port = ui_->port_field->text();
        if (!isValidPort(port.toStdString())) {
            showWarningAlert(
                QString("The data port \"%1\" is invalid.\nThe number should range from 0 to 65535.").arg(port));
            return;
        }
    }
    // Result 1 equals QDialog::Accepted.
    done(1);
}

void AddUlbarWindow::clickCancel() {
    if (searching_) return;
    // Result 0 equals QDialog::Rejected.
    done(0);
}

// QDialog calls reject for the Escape key as well as for the close button.
void AddUlbarWindow::reject() {
    // Closing the window is Cancel; not while a search is running.
    if (!searching_) done(0);
}

}  // namespace corvane::gui
