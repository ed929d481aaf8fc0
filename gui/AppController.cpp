/*
 * Holds a working list of TTY mappings in an editable table and compares it with the mappings in
 * effect, which getTtyConfig reads again from the file whenever they are needed. Attach, Modify,
 * Detach, cell edits and header sorting each change ttyPortArray_ and then call reloadMappingTable
 * and updateUI. updateUI enables Apply and Reset whenever the working list and the file differ as
 * sets of rows. Apply checks the list with checkMappings before applyChange writes it, and Reset
 * and the close check copy the file back. While the window is visible, a timer re-reads the
 * daemon's link states and emits linkNotice for ports that drop or recover.
 */
#include "AppController.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>

#include "AddUlbarWindow.h"
#include "Alerts.h"
#include "CertificateWindow.h"
#include "AppLog.h"
#include "ConfigFile.h"
#include "FileUtil.h"
#include "AttachRules.h"
#include "MappingApply.h"
#include "ModalSession.h"
#include "ModifyRules.h"
#include "ModifyUlbarPair.h"
#include "PCH.h"
#include "Paths.h"
#include "Resources.h"
#include "StateLog.h"
#include "UiHelpers.h"
#include "ui_AddUlbarPair.h"
#include "ui_MappingWindow.h"

namespace corvane::gui {
namespace {

// Started by showEvent and stopped by hideEvent, so the daemon is polled only while the window is
// shown.
constexpr int kStateRefreshMs = 2000;

// The SSL cell edits as a pop-up of the three mode texts; its value is the
// mode number.
class SslModeDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The combo lists modes 0, 1 and 2 in order, so its index is the mode number. setEditorData
    // uses the stored mode as the index, and setModelData writes the index back as text for
    // editCell to validate.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
        auto* combo = new QComboBox(parent);  // owned by the view's editor handling
        for (int mode = 0; mode <= 2; ++mode) combo->addItem(QString::fromStdString(sslModeText(mode)));
        return combo;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        static_cast<QComboBox*>(editor)->setCurrentIndex(index.data(Qt::EditRole).toInt());
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        model->setData(index, QString::number(static_cast<QComboBox*>(editor)->currentIndex()), Qt::EditRole);
    }
};

// Descending order swaps the operands instead of negating the result. The sort is stable, so rows
// the comparator treats as equal keep their previous order, and sortDescriptorsDidChange relies on
// that for its two-key sort.
void sortRows(std::vector<TtyPortItem>& rows, SortOrder (*compare)(const TtyPortItem&, const TtyPortItem&),
              bool ascending) {
    std::stable_sort(rows.begin(), rows.end(), [&](const TtyPortItem& a, const TtyPortItem& b) {
        return ascending ? compare(a, b) == SortOrder::Ascending : compare(b, a) == SortOrder::Ascending;
    });
}

// Equal as sets of rows: row order does not count.
bool sameRowsIgnoringOrder(std::vector<TtyPortItem> a, std::vector<TtyPortItem> b) {
    // Both copies are sorted by name and then compared pair by pair with isEqualToTty, so [A,B]
    // equals [B,A] but not [A,A].
    if (a.size() != b.size()) return false;
    sortRows(a, compareTtyName, true);
    sortRows(b, compareTtyName, true);
    for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].isEqualToTty(b[i])) return false;
    return true;
}

// Membership uses isEqualToTty, so a row whose IP, port or SSL was edited but not applied is not
// found among the file's rows.
bool inRows(const std::vector<TtyPortItem>& rows, const TtyPortItem& row) {
    return std::any_of(rows.begin(), rows.end(), [&](const TtyPortItem& r) { return r.isEqualToTty(row); });
}

// DaemonNotRunning, and any state not listed, gets the grey dot.
QIcon dotFor(LinkState state) {
    switch (state) {
        case LinkState::Connected: return QIcon(":/dot-green.png");
        case LinkState::Connecting: return QIcon(":/dot-amber.png");
        case LinkState::WaitingToRetry:
        case LinkState::TerminalUnavailable: return QIcon(":/dot-red.png");
        case LinkState::DaemonNotRunning: break;
    }
    return QIcon(":/dot-grey.png");
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ensureResources and initTtySet run before setupUi. checkResources installs the default config
// file before getTtyConfig first reads it.
AppController::AppController(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::MappingWindow>()) {
    ensureResources();
    initTtySet();
    ui_->setupUi(this);
    setWindowIcon(QIcon(":/Corvane.png"));

    // The working table reads ttyPortArray_ live through these lambdas. Cell edits go through
    // editCell and the State column through stateCellFor, so the model holds no copy of the rows.
    MappingTableModel::Source working;
    working.rows = [this]() -> const std::vector<TtyPortItem>& { return ttyPortArray_; };
    working.edit = [this](int row, const QString& title, const QString& text) { editCell(row, title, text); };
    working.state = [this](int row) { return stateCellFor(row); };
    mappingModel_ = new MappingTableModel(MappingTableModel::MappingTable,
                                          {"No", "TTY Name", "IP Address", "Port", "SSL", "State"}, working, this);
    QTableView* table = ui_->tableTtyPort;
    table->setModel(mappingModel_);
    table->setItemDelegateForColumn(mappingModel_->columnOf("SSL"), new SslModeDelegate(table));
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setSectionsClickable(true);
    table->horizontalHeader()->setSortIndicatorShown(true);
    // Column -1 shows no column as sorted at start. The handler below ignores negative columns.
    table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    table->setColumnWidth(mappingModel_->columnOf("No"), 40);
    table->setColumnWidth(mappingModel_->columnOf("IP Address"), 130);
    table->setColumnWidth(mappingModel_->columnOf("SSL"), 200);
    // Sorting reorders ttyPortArray_ itself rather than a proxy, so row positions in the model are
    // positions in the working list.
    connect(table->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this, [this](int column, Qt::SortOrder o) {
        if (column >= 0) sortDescriptorsDidChange(mappingModel_->titleOf(column), o);
    });
    // Detach and Modify need at least one selected row. updateUI also rewrites the selection count
    // label.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        const bool any = !selectedRows().empty();
        ui_->buttonDetach->setEnabled(any);
        ui_->buttonModify->setEnabled(any);
        updateUI();
    });

    // The popover of the mappings in effect: a read-only table in a popup.
    popover_ = new QFrame(this, Qt::Popup);
    // A Qt::Popup frame, which closes when the user clicks outside it.
    popover_->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(popover_);
    layout->setContentsMargins(4, 4, 4, 4);
    tolvattyd_table_ = new QTableView(popover_);
    MappingTableModel::Source inEffect;
    // The in-effect table reads fileRowsCache_, which updateUI, showPopover and refreshLinkStates
    // fill again from the file. It sets no edit or state callback.
    inEffect.rows = [this]() -> const std::vector<TtyPortItem>& { return fileRowsCache_; };
    inEffectModel_ = new MappingTableModel(MappingTableModel::InEffectTable,
                                           {"No", "TTY Name", "IP Address", "Port", "SSL"}, inEffect, this);
    tolvattyd_table_->setModel(inEffectModel_);
    tolvattyd_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tolvattyd_table_->setSelectionMode(QAbstractItemView::NoSelection);
    tolvattyd_table_->verticalHeader()->hide();
    // The row height of 19 matches the 19 pixels per row that popoverSizeFor assumes.
    tolvattyd_table_->verticalHeader()->setDefaultSectionSize(19);
    tolvattyd_table_->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(tolvattyd_table_);

    connect(ui_->buttonAttach, &QPushButton::clicked, this, &AppController::clickAttach);
    connect(ui_->buttonDetach, &QPushButton::clicked, this, &AppController::clickDetach);
    connect(ui_->buttonModify, &QPushButton::clicked, this, &AppController::clickModify);
    connect(ui_->buttonSecurity, &QPushButton::clicked, this, &AppController::clickSecurity);
    connect(ui_->reset_button, &QPushButton::clicked, this, &AppController::clickReset);
    connect(ui_->buttonApply, &QPushButton::clicked, this, &AppController::clickApply);

    stateTimer_.setInterval(kStateRefreshMs);
    connect(&stateTimer_, &QTimer::timeout, this, [this] { refreshLinkStates(QDateTime::currentMSecsSinceEpoch()); });

    // Start-up.
    checkResources();
    // The working list starts as the file's contents, and each of its names is registered with
    // addTtySet so that new names are not handed out again.
    ttyPortArray_ = getTtyConfig();
    for (const auto& row : ttyPortArray_) addTtySet(row.ttyName);
    ui_->buttonApply->setEnabled(false);
    ui_->reset_button->setEnabled(false);
    ui_->buttonDetach->setEnabled(false);
    ui_->buttonModify->setEnabled(false);
    ui_->buttonSecurity->setEnabled(true);
    reloadMappingTable();
    // Hovering over the information view opens the popover (see eventFilter).
    ui_->tolvattyd_info_view->installEventFilter(this);
    updateUI();
}

AppController::~AppController() = default;

QTableView* AppController::tableTtyPort() const { return ui_->tableTtyPort; }

// Refreshes the table and the button and label state after replacing the list.
void AppController::setTtyPortArray(std::vector<TtyPortItem> rows) {
    ttyPortArray_ = std::move(rows);
    reloadMappingTable();
    updateUI();
}

// QItemSelectionModel::selectedRows gives rows whose every column is selected. They are sorted
// ascending here, which clickDetach needs to erase from the back.
std::vector<int> AppController::selectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex& index : ui_->tableTtyPort->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Each row is selected from column 0 to the last column. ClearAndSelect drops any earlier
// selection, so the result is exactly these rows.
void AppController::selectRows(const std::vector<int>& rows) {
    QItemSelection selection;
    for (int row : rows) selection.select(mappingModel_->index(row, 0), mappingModel_->index(row, mappingModel_->columnCount() - 1));
    ui_->tableTtyPort->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// A reload can change the selection, so the Detach and Modify buttons are set again from it.
void AppController::reloadMappingTable() {
    mappingModel_->reload();
    const bool any = !selectedRows().empty();
    ui_->buttonDetach->setEnabled(any);
    ui_->buttonModify->setEnabled(any);
}

void AppController::checkResources() { checkFile("tolvattyd.cf"); }

// Creates corvaneHome if it is missing, then copies the bundled resource ":/name" to home/name
// with mode 0644 only when no such file exists, so an existing configuration is never overwritten.
// Failures are logged and do not stop start-up.
void AppController::checkFile(const QString& name) {
    const std::string home = corvaneHome();
    std::error_code error;
    if (!pathExists(home) && !std::filesystem::create_directories(home, error))
        logLine("Error: Create folder failed " + home, LogLevel::Error);
    const std::string target = home + "/" + name.toStdString();
    if (!pathExists(target)) {
        QFile resource(":/" + name);
        if (resource.open(QIODevice::ReadOnly)) {
            std::string copyError;
            const QByteArray content = resource.readAll();
            if (writeFileAtomically(target, content.toStdString(), 0644, copyError) != WriteResult::Ok)
                logLine("Cannot install the default " + name.toStdString() + ": " + copyError, LogLevel::Error);
        }
    }
    // The error code is set only if create_directories failed above.
    if (error) logLine("error creating directory: " + error.message(), LogLevel::Error);
}

// Width 470, height 19 per row plus 50, capped at 200. For example, 3 rows give 107 and 8 rows
// give 202, which is capped to 200.
QSize AppController::popoverSizeFor(int fileRows) { return {470, std::min(19 * fileRows + 50, 200)}; }

// The file is read again on each showing. The popover's top-left corner is placed at the anchor's
// top-right corner, in global coordinates.
void AppController::showPopover() {
    fileRowsCache_ = getTtyConfig();
    inEffectModel_->reload();
    popover_->setFixedSize(popoverSizeFor(static_cast<int>(fileRowsCache_.size())));
    const QWidget* anchor = ui_->tolvattyd_info_view;
    popover_->move(anchor->mapToGlobal(QPoint(anchor->width(), 0)));
    popover_->show();
}

// Only Enter events on the information view are acted on. Every event is still passed on to
// QWidget.
bool AppController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->tolvattyd_info_view && event->type() == QEvent::Enter) showPopover();
    return QWidget::eventFilter(watched, event);
}

// Reads the file on every call. Apply and Reset are enabled only while the working list differs
// from the file as sets of rows, so a different order alone enables neither. The label reads, for
// example, "2 of 5 selected", "1 item" or "3 items".
void AppController::updateUI() {
    fileRowsCache_ = getTtyConfig();
    inEffectModel_->reload();
    const bool changed = !sameRowsIgnoringOrder(fileRowsCache_, ttyPortArray_);
    ui_->buttonApply->setEnabled(changed);
    ui_->reset_button->setEnabled(changed);

    const auto n = static_cast<unsigned long>(ttyPortArray_.size());
    const auto s = static_cast<unsigned long>(selectedRows().size());
    if (s != 0)
        ui_->pair_info_field->setText(QString("%1 of %2 selected").arg(s).arg(n));
    else
        ui_->pair_info_field->setText(QString("%1 item%2").arg(n).arg(n == 1 ? "" : "s"));
    // The popover is resized to the file's current row count even when it is hidden.
    popover_->setFixedSize(popoverSizeFor(static_cast<int>(fileRowsCache_.size())));
}

// Out-of-range rows are ignored. An invalid value shows a warning and returns before any change or
// reload, so the cell keeps its old value. A title not listed here changes nothing but still
// reloads.
void AppController::editCell(int row, const QString& title, const QString& text) {
    if (row < 0 || static_cast<size_t>(row) >= ttyPortArray_.size()) return;
    TtyPortItem& item = ttyPortArray_[static_cast<size_t>(row)];
    const std::string value = text.toStdString();
    if (title == "TTY Name") {
        if (!isValidTtyName(value))
            return showWarningAlert(
                QString("The TTY name \"%1\" is invalid.\nValid TTY name ranges from ttys000 to ttys999.").arg(text));
        item.ttyName = value;
    } else if (title == "IP Address") {
        if (!isValidIpAddress(value)) return showWarningAlert(QString("The IP address \"%1\" is invalid.").arg(text));
        const std::string current = item.ttyIp;
        // OK (kFirstButton) changes every row that had the old IP. Any other answer changes only
        // this row.
        const int answer = showConfirmAlert(
            QString("Also modify all the IP Addresses:\n%1\ninto:\n %2\n").arg(q(current), text));
        if (answer == kFirstButton) {
            for (auto& r : ttyPortArray_)
                if (r.ttyIp == current) r.ttyIp = value;
        } else {
            item.ttyIp = value;
        }
    } else if (title == "Port") {
        if (!isValidPort(value))
            return showWarningAlert(
                QString("The data port \"%1\" is invalid.\nThe number should range from 0 to 65535.").arg(text));
        // isValidPort has already checked the text, so toInt gives the port number.
        item.ttyPort = text.toInt();
    } else if (title == "SSL") {
        if (!isValidSslMode(value))
            return showWarningAlert(
                QString("The SSL setting \"%1\" is invalid.\nThe setting should be \"0\", \"1\", or \"2\".").arg(text));
        item.ttySSL = text.toInt();
    }
    reloadMappingTable();
    updateUI();
}

// Sorts in two stable passes: first by the other key descending, then by the chosen key in the
// chosen direction. Rows with the same name therefore stay ordered by IP descending, and the
// reverse holds for the IP column. Other columns do not reorder rows, but the selection is still
// cleared because row positions may change.
void AppController::sortDescriptorsDidChange(const QString& key, Qt::SortOrder order) {
    const bool ascending = order == Qt::AscendingOrder;
    if (key == "TTY Name") {
        sortRows(ttyPortArray_, compareTtyIp, false);
        sortRows(ttyPortArray_, compareTtyName, ascending);
    } else if (key == "IP Address") {
        sortRows(ttyPortArray_, compareTtyName, false);
        sortRows(ttyPortArray_, compareTtyIp, ascending);
    }
    ui_->tableTtyPort->clearSelection();
    reloadMappingTable();
    updateUI();
}

// The dialog is made once and kept, and its search table is cleared before each run. A result of 1
// means OK and 0 means Cancel; any result other than 1 returns without changes.
void AppController::clickAttach() {
    if (!addPortDlg_) addPortDlg_ = new AddUlbarWindow(this);
    addPortDlg_->cleanSearchedUlbarTable();
    const int result = runModal(*addPortDlg_);
    if (result == 0) logLine("clickAttach: NSModalResponseCancel");
    if (result != 1) return;
    logLine("clickAttach: NSModalResponseOK");
    if (addPortDlg_->selectSearch()) {
        for (const SearchedUlbar& item : SearchedUlbar::getSearchedUlbar()) {
            // Unchecked devices and devices reporting fewer than one port are skipped. The port
            // count is clamped to INT_MAX before narrowing to int.
            if (!item.isChecked || item.ulbarPortNo < 1) continue;
            const int ports = static_cast<int>(std::min<int64_t>(item.ulbarPortNo, INT_MAX));
            // Each device that clashes with existing rows gets its own warning, and attaching goes
            // on with the next device.
            if (search::attachDevice(ttyPortArray_, item.ipText(), ports).clashes > 0)
                showWarningAlert(QString::fromStdString(search::clashWarning(item.ulbarModel, item.ipText())));
        }
    } else {
        // The manual path takes the IP address as typed and the leading integers of the start-port
        // and port-count fields.
        const std::string address = addPortDlg_->ui().IP_address_field->text().toStdString();
        logLine("IP=" + address);
        search::attachManual(ttyPortArray_, address, leadingIntValue(addPortDlg_->ui().port_field->text().toStdString()),
                             leadingIntValue(addPortDlg_->ui().port_amount_field->text().toStdString()));
    }
    reloadMappingTable();
    updateUI();
}

// Every selected row must have the same IP as the first selected row, otherwise the action warns
// and stops. The rows are passed to the dialog in ascending name order, a plain string comparison.
void AppController::clickModify() {
    std::vector<int> selected = selectedRows();
    if (selected.empty()) return;
    // A reference into ttyPortArray_. The list does not change while this loop runs.
    const std::string& address = ttyPortArray_[static_cast<size_t>(selected.front())].ttyIp;
    for (int row : selected) {
        if (ttyPortArray_[static_cast<size_t>(row)].ttyIp != address) {
            showWarningAlert("Cannot modify different IP Addresses.\nPlease check again!");
            return;
        }
    }
    // The dialog's order, ascending by name, is the order of renumbering.
    std::stable_sort(selected.begin(), selected.end(), [this](int a, int b) {
        return ttyPortArray_[static_cast<size_t>(a)].ttyName < ttyPortArray_[static_cast<size_t>(b)].ttyName;
    });
    std::vector<TtyPortItem> rows;
    for (int row : selected) rows.push_back(ttyPortArray_[static_cast<size_t>(row)]);
    ModifyUlbarPair dialog(rows, this);
    if (runModal(dialog) == 1) {
        const std::vector<TtyPortItem> changed = modifiedRows(dialog.selectedArray(), dialog.request());
        // changed[i] replaces the row at selected[i], so the i-th result of modifiedRows belongs
        // to the i-th row in name order.
        for (size_t i = 0; i < selected.size(); ++i) ttyPortArray_[static_cast<size_t>(selected[i])] = changed[i];
    }
    reloadMappingTable();
    updateUI();
}

void AppController::clickSecurity() {
    // Made on first use and kept, so later uses show the same window.
    if (!certificateWindow_) certificateWindow_ = std::make_unique<CertificateWindow>();
    // show, raise and activateWindow bring an already open window to the front.
    certificateWindow_->show();
    certificateWindow_->raise();
    certificateWindow_->activateWindow();
}

// Lists each selected row as name, IP, port and SSL text. Cancel (kSecondButton) aborts, and any
// other answer detaches.
void AppController::clickDetach() {
    const std::vector<int> selected = selectedRows();
    if (selected.empty()) return;
    QString question = "The selected rows:\n\n";
    for (int row : selected) {
        const TtyPortItem& item = ttyPortArray_[static_cast<size_t>(row)];
        question += QString("%1 | %2 | %3 | %4\n")
                        .arg(q(item.ttyName), q(item.ttyIp), QString::number(item.ttyPort), q(sslModeText(item.ttySSL)));
    }
    question += "\nwill be dettached.";
    if (showConfirmAlert(question) == kSecondButton) return;
    // Rows are erased from the highest index down, so no erasure shifts an index still to be
    // erased. Each name is released with removeTtySet before its row goes.
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
        removeTtySet(ttyPortArray_[static_cast<size_t>(*it)].ttyName);
        ttyPortArray_.erase(ttyPortArray_.begin() + *it);
    }
    ui_->tableTtyPort->clearSelection();
    reloadMappingTable();
    updateUI();
}

// Copies the file's rows into the working list, clears the selection and reloads the table,
// without calling updateUI.
void AppController::restoreFromFile(const std::vector<TtyPortItem>& fileRows) {
    ttyPortArray_ = fileRows;
    // Rows detached since the last Apply come back with their names: count
    // those names as taken again, so the allocator does not hand them out twice.
    for (const auto& row : ttyPortArray_) addTtySet(row.ttyName);
    ui_->tableTtyPort->clearSelection();
    reloadMappingTable();
}

// Cancel keeps the working list. Otherwise it is replaced by the file's rows.
void AppController::clickReset() {
    if (showConfirmAlert("Do you want to reset the chages?") == kSecondButton) return;
    restoreFromFile(getTtyConfig());
    updateUI();
}

// The check must pass before the confirmation. After that, the name set is rebuilt to hold exactly
// the working names, and applyChange returns a fresh check. Write and daemon failures warn but go
// on to that check.
void AppController::clickApply() {
    const std::vector<TtyPortItem> fileRows = getTtyConfig();
    MappingCheckResult check = checkMappings(ttyPortArray_, fileRows);
    if (check.check == MappingCheck::Passed) {
        if (showConfirmAlert("Do you want to apply the chages?") == kSecondButton) return;
        clearTtySet();
        for (const auto& row : ttyPortArray_) addTtySet(row.ttyName);
        const ApplyResult result = applyChange(ttyPortArray_, fileRows, true);
        check = result.check;
        if (result.outcome == ApplyOutcome::WriteFailed)
            showWarningAlert(QString("The mappings could not be saved to \"%1\".\nThe mappings in effect are unchanged.")
                                 .arg(q(configFilePath())));
        else if (result.outcome == ApplyOutcome::DaemonFailed)
            showWarningAlert(QString("The mappings were saved, but the daemon \"%1\" could not take them.")
                                 .arg(q(ulbardPath())));
    }
    // A failed check, before or after applying, shows its message and selects the offending rows.
    // It returns without updateUI, so the working list stays as edited.
    if (check.check != MappingCheck::Passed) {
        showWarningAlert(q(check.message));
        selectRows(std::vector<int>(check.offending.begin(), check.offending.end()));
        return;
    }
    updateUI();
    // Refreshes the states at once instead of waiting up to 2 s for the timer.
    if (isVisible()) refreshLinkStates(QDateTime::currentMSecsSinceEpoch());
}

// Unlike updateUI, the comparison here is positional, so a list that was only reordered counts as
// changed. Choosing Apply runs clickApply, whose own checks may still leave changes unapplied.
void AppController::windowShouldClose() {
    const std::vector<TtyPortItem> fileRows = getTtyConfig();
    bool unchanged = fileRows.size() == ttyPortArray_.size();
    for (size_t i = 0; unchanged && i < fileRows.size(); ++i) unchanged = fileRows[i].isEqualToTty(ttyPortArray_[i]);
    if (unchanged) return;

    const int answer = runAlert({"Caution!", "One or more settings have been changed.\nDo you want to apply the settings now?",
                                 AlertStyle::Informational, {"Apply", "No"}});
    if (answer == kFirstButton) return clickApply();

    // Names present only in the working list are released. restoreFromFile then registers the
    // file's names again.
    std::set<std::string> fileNames;
    for (const auto& row : fileRows) fileNames.insert(row.ttyName);
    for (const auto& row : ttyPortArray_)
        if (!fileNames.contains(row.ttyName)) removeTtySet(row.ttyName);
    restoreFromFile(fileRows);
    ui_->buttonApply->setEnabled(false);
    ui_->reset_button->setEnabled(false);
}

void AppController::setQuitting() { quitting_ = true; }

// The close is always accepted. The check is skipped when quitting, and the popover is hidden
// along with the window.
void AppController::closeEvent(QCloseEvent* event) {
    if (!quitting_) windowShouldClose();
    popover_->hide();
    event->accept();
}

// Clicking the window outside the table clears the table's selection.
void AppController::mousePressEvent(QMouseEvent* event) {
    ui_->tableTtyPort->clearSelection();
    QWidget::mousePressEvent(event);
}

void AppController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshLinkStates(QDateTime::currentMSecsSinceEpoch());
    stateTimer_.start();
}

void AppController::hideEvent(QHideEvent* event) {
    stateTimer_.stop();
    QWidget::hideEvent(event);
}

// The daemon counts as running only if at least one ulbard process is found. Each file row gets
// its state from the newest state log under home/log, and linkStates_ is rebuilt from scratch, so
// names no longer in the file drop out. linkWatcher_ turns the connected flags and nowMs into down
// and up notices, each emitted as linkNotice.
void AppController::refreshLinkStates(int64_t nowMs) {
    fileRowsCache_ = getTtyConfig();
    const auto processes = getBSDProcessListWithTarget("ulbard");
    const bool running = processes && !processes->empty();
    const auto snapshot = readNewestStateLog(corvaneHome() + "/log");
    linkStates_.clear();
    std::map<std::string, bool> connected;
    for (const auto& row : fileRowsCache_) {
        const LinkState state = linkStateOf(running, snapshot, row.ttyName);
        linkStates_[row.ttyName] = state;
        connected[row.ttyName] = state == LinkState::Connected;
    }
    for (const auto& notice : linkWatcher_.update(connected, nowMs)) {
        auto row = std::find_if(fileRowsCache_.begin(), fileRowsCache_.end(),
                                [&](const TtyPortItem& r) { return r.ttyName == notice.name; });
        const QString port = QString("%1 (%2 port %3)").arg(q(row->ttyName), q(row->ttyIp)).arg(row->ttyPort);
        Q_EMIT linkNotice("Corvane", notice.down ? QString("%1 has not been connected for more than 10 seconds: %2.")
                                                       .arg(port, q(linkStateText(linkStates_[notice.name])))
                                                 : QString("%1 is connected again.").arg(port));
    }
    // Signals the model that the State column's contents changed.
    mappingModel_->stateChanged();
}

// Returns an empty cell when the row is out of range, has no known state, or does not match a row
// in effect exactly. A row edited but not applied therefore shows no state.
StateCell AppController::stateCellFor(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= ttyPortArray_.size()) return {};
    const TtyPortItem& item = ttyPortArray_[static_cast<size_t>(row)];
    auto it = linkStates_.find(item.ttyName);
    if (it == linkStates_.end() || !inRows(fileRowsCache_, item)) return {};
    return {q(linkStateText(it->second)), dotFor(it->second)};
}

// Attaches the menu to the window's menu button and shows the button.
void AppController::setStatusMenuFallback(QMenu* menu) {
    ui_->menuButton->setMenu(menu);
    ui_->menuButton->setVisible(true);
}

}  // namespace corvane::gui
