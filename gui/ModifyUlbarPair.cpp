/*
 * Builds the Modify dialog around a copy of the selected rows, sorted by TTY name so the first row
 * seeds the fields. A read-only MappingTableModel reads that same vector through a lambda and
 * fills a popup frame, which the event filter shows whenever the pointer enters the selected-port
 * info view. clickOK reads the controls through request(), runs the ModifyRules checks in a fixed
 * order and ends with result 1 only after a confirmation; Cancel ends with 0.
 */
#include "ModifyUlbarPair.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

#include "Alerts.h"
#include "AppController.h"
#include "MappingTableModel.h"
#include "UiHelpers.h"
#include "ui_ModifyUlbarPair.h"

namespace corvane::gui {

ModifyUlbarPair::ModifyUlbarPair(std::vector<TtyPortItem> selected, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::ModifyUlbarPair>()), selected_array_(std::move(selected)) {
    ui_->setupUi(this);
    // stable_sort keeps rows that share a name in the order the caller gave them; the popover and
    // the rule functions all see this sorted order.
    std::stable_sort(selected_array_.begin(), selected_array_.end(),
                     [](const TtyPortItem& a, const TtyPortItem& b) { return a.ttyName < b.ttyName; });

    // The fields start from the row with the lowest name.
    if (!selected_array_.empty()) {
        const TtyPortItem& first = selected_array_.front();
        ui_->TTY_name_field->setText(QString::fromStdString(first.ttyName));
        ui_->IP_address_field->setText(QString::fromStdString(first.ttyIp));
        ui_->port_field->setText(QString::number(first.ttyPort));
        // The stored SSL mode is clamped into 0..2: a stored 5 selects index 2, a stored -1 index
        // 0.
        ui_->SSL_pop_up_button->setCurrentIndex(std::clamp(first.ttySSL, 0, 2));
    }
    connect(ui_->ok_button, &QPushButton::clicked, this, &ModifyUlbarPair::clickOK);
    connect(ui_->cancel_button, &QPushButton::clicked, this, &ModifyUlbarPair::clickCancel);

    // The popover of the selected rows: a read-only table in a popup.
    popover_ = new QFrame(this, Qt::Popup);
    popover_->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(popover_);
    layout->setContentsMargins(4, 4, 4, 4);
    auto* table = new QTableView(popover_);
    table->setObjectName("selected_array_table");
    MappingTableModel::Source source;
    // The lambda returns the dialog's own vector by reference, so each reload shows the selection
    // as it is now; it captures this, and the model is parented to the dialog.
    source.rows = [this]() -> const std::vector<TtyPortItem>& { return selected_array_; };
    // Only rows are supplied: edit and state stay empty, and the titles hold no "State" column.
    selectedModel_ = new MappingTableModel(MappingTableModel::InEffectTable, {"TTY Name", "IP Address", "Port", "SSL"},
                                           source, this);
    table->setModel(selectedModel_);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(19);
    table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table);
    // The filter lets eventFilter see the info view's Enter events, which open the popover.
    ui_->selected_port_info_view->installEventFilter(this);
    updateUI();
}

ModifyUlbarPair::~ModifyUlbarPair() = default;

void ModifyUlbarPair::updateUI() {
    // The popup's fixed size is derived by AppController from the number of selected rows.
    popover_->setFixedSize(AppController::popoverSizeFor(static_cast<int>(selected_array_.size())));
}

bool ModifyUlbarPair::eventFilter(QObject* watched, QEvent* event) {
    // Only Enter on the info view opens the popover; the event is still passed on to the base
    // filter, so the view handles it as usual.
    if (watched == ui_->selected_port_info_view && event->type() == QEvent::Enter) showPopover();
    return QDialog::eventFilter(watched, event);
}

void ModifyUlbarPair::showPopover() {
    // reload runs before each show so the table reflects selected_array_ at that moment.
    selectedModel_->reload();
    const QWidget* anchor = ui_->selected_port_info_view;
    // Puts the popup's top-left corner at the info view's top-right corner, in screen coordinates.
    popover_->move(anchor->mapToGlobal(QPoint(anchor->width(), 0)));
    popover_->show();
}

ModifyRequest ModifyUlbarPair::request() const {
    ModifyRequest r;
    r.name = ui_->TTY_name_field->text().toStdString();
    r.address = ui_->IP_address_field->text().toStdString();
    r.port = ui_->port_field->text().toStdString();
    // The SSL value is the pop-up's index, the same range the constructor set from ttySSL.
    r.ssl = ui_->SSL_pop_up_button->currentIndex();
    r.nameOn = ui_->TTY_name_check_box->isChecked();
    r.portOn = ui_->port_check_box->isChecked();
    r.sslOn = ui_->SSL_check_box->isChecked();
    return r;
}

void ModifyUlbarPair::clickOK() {
    const ModifyRequest r = request();
    const QString name = QString::fromStdString(r.name);
    const QString address = QString::fromStdString(r.address);
    const QString port = QString::fromStdString(r.port);

    // Confirming the "nothing changed" prompt with the first button still ends the dialog with
    // result 1; any other answer leaves it open.
    const auto askNothingChanged = [this] {
        if (showConfirmAlert("Nothing Changed?") == kFirstButton) done(1);
    };
    // Fast path before any validation: the address equals the first row's and no check box is on,
    // so nothing would change.
    if (!selected_array_.empty() && r.address == selected_array_.front().ttyIp && !r.nameOn && !r.portOn &&
        !r.sslOn) {
        askNothingChanged();
        return;
    }
    // The address is checked every time, the name and port only when their boxes are on; the first
    // failure shows a warning and keeps the dialog open.
    if (!isValidIpAddress(r.address)) {
        showWarningAlert(QString("The IP address \"%1\" is invalid.").arg(address));
        return;
    }
    if (r.nameOn && !isValidTtyName(r.name)) {
        showWarningAlert(
            QString("The TTY name \"%1\" is invalid.\nValid TTY name ranges from ttys000 to ttys999.").arg(name));
        return;
    }
    if (r.portOn && !isValidPort(r.port)) {
        showWarningAlert(
            QString("The data port \"%1\" is invalid.\nThe number should range from 0 to 65535.").arg(port));
        return;
    }
    // Counting up must not carry a later row out of range: the file reader
    // would drop such a row after Apply.
    if (const std::string problem = modifyRangeProblem(selected_array_, r); !problem.empty()) {
        showWarningAlert(QString::fromStdString(problem));
        return;
    }
    // The same prompt as the fast path, for when modifyChangesNothing finds the request leaves the
    // selection as it is.
    if (modifyChangesNothing(selected_array_, r)) {
        askNothingChanged();
        return;
    }
    // The second button of the summary confirmation returns to the dialog so the values can be
    // edited again.
    if (showConfirmAlert(QString::fromStdString(modifySummary(selected_array_, r))) == kSecondButton) return;
    done(1);
}

// Result 0 tells runModal's caller that nothing is to be applied.
void ModifyUlbarPair::clickCancel() { done(0); }

}  // namespace corvane::gui
