// The mapping window: the working list of mappings in an editable table, the
// mappings in effect (the file) in a popover on the information icon, and
// the actions Detach, Reset and Apply with the check when the window closes.
#pragma once

#include <QFrame>
#include <QTableView>
#include <QTimer>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LinkState.h"
#include "LinkWatcher.h"
#include "MappingTableModel.h"
#include "TtyPortItem.h"

class QMenu;

namespace corvane::gui {
class AddUlbarWindow;
}

namespace Ui {
class MappingWindow;
}

namespace corvane::gui {

class CertificateWindow;

class AppController : public QWidget {
    Q_OBJECT
public:
    explicit AppController(QWidget* parent = nullptr);
    ~AppController() override;

    const std::vector<TtyPortItem>& ttyPortArray() const { return ttyPortArray_; }
    // Replaces the working list (as Attach and Modify do) and refreshes.
    void setTtyPortArray(std::vector<TtyPortItem> rows);

    QTableView* tableTtyPort() const;
    QTableView* tolvattydTable() const { return tolvattyd_table_; }
    QFrame* popover() const { return popover_; }
    MappingTableModel* mappingModel() const { return mappingModel_; }
    MappingTableModel* inEffectModel() const { return inEffectModel_; }
    Ui::MappingWindow& ui() const { return *ui_; }
    CertificateWindow* certificateWindow() const { return certificateWindow_.get(); }

    // Positions of the selected rows of the mapping table, ascending.
    std::vector<int> selectedRows() const;
    void selectRows(const std::vector<int>& rows);

    void updateUI();
    void checkResources();
    // The popover's size for the number of rows in the file.
    static QSize popoverSizeFor(int fileRows);
    void showPopover();

    // In-place edit of a mapping-table cell, by column title.
    void editCell(int row, const QString& title, const QString& text);
    // Column-header sorting: the column title and the direction.
    void sortDescriptorsDidChange(const QString& key, Qt::SortOrder order);

    // Re-reads the daemon's state for the rows in effect; run every 2 s while
    // the window is visible. `nowMs` drives the link notices.
    void refreshLinkStates(int64_t nowMs);
    // The state shown for a row; empty text when the row is not in effect.
    StateCell stateCellFor(int row) const;

    // The close check; the window always closes afterwards.
    void windowShouldClose();

    // Quitting skips the close check: unapplied changes are dropped.
    void setQuitting();

    // Offers the status menu on a button of the window, for desktops without a tray.
    void setStatusMenuFallback(QMenu* menu);

public Q_SLOTS:
    void clickAttach();
    void clickModify();
    void clickSecurity();
    void clickDetach();
    void clickReset();
    void clickApply();

Q_SIGNALS:
    // A port in effect went down or came back (title, text).
    void linkNotice(const QString& title, const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void checkFile(const QString& name);
    void reloadMappingTable();
    void restoreFromFile(const std::vector<TtyPortItem>& fileRows);

    std::unique_ptr<Ui::MappingWindow> ui_;
    std::vector<TtyPortItem> ttyPortArray_;
    std::vector<TtyPortItem> fileRowsCache_;  // what the popover's table shows
    MappingTableModel* mappingModel_ = nullptr;
    MappingTableModel* inEffectModel_ = nullptr;
    QFrame* popover_ = nullptr;
    AddUlbarWindow* addPortDlg_ = nullptr;  // made on the first Attach, kept (a child of this window)
    QTableView* tolvattyd_table_ = nullptr;
    QTimer stateTimer_;
    std::map<std::string, LinkState> linkStates_;  // rows in effect, by name
    LinkWatcher linkWatcher_;
    bool quitting_ = false;
    std::unique_ptr<CertificateWindow> certificateWindow_;
};

}  // namespace corvane::gui
