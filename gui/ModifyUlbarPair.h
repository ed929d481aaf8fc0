// The Modify dialog: one address for several mappings of one device server
// and, each switched on by its check box, consecutive TTY names, consecutive
// data ports and one SSL mode. It checks the values and asks for confirmation
// with a summary; the mapping window then writes the values into the rows.
#pragma once

#include <QDialog>
#include <QFrame>

#include <memory>
#include <vector>

#include "ModifyRules.h"
#include "TtyPortItem.h"

namespace Ui {
class ModifyUlbarPair;
}

namespace corvane::gui {

class MappingTableModel;

class ModifyUlbarPair : public QDialog {
    Q_OBJECT
public:
    // `selected`: at least one row; kept sorted ascending by TTY name.
    explicit ModifyUlbarPair(std::vector<TtyPortItem> selected, QWidget* parent = nullptr);
    ~ModifyUlbarPair() override;

    Ui::ModifyUlbarPair& ui() const { return *ui_; }
    const std::vector<TtyPortItem>& selectedArray() const { return selected_array_; }
    QFrame* popover() const { return popover_; }
    MappingTableModel* selectedModel() const { return selectedModel_; }

    // What the fields, check boxes and pop-up say now.
    ModifyRequest request() const;

    void updateUI();

public Q_SLOTS:
    void clickOK();
    void clickCancel();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPopover();

    std::unique_ptr<Ui::ModifyUlbarPair> ui_;
    std::vector<TtyPortItem> selected_array_;
    QFrame* popover_ = nullptr;
    MappingTableModel* selectedModel_ = nullptr;
};

}  // namespace corvane::gui
