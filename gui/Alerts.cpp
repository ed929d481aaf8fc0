/*
 * Sends every alert and file panel through one DialogResponder pointer, which starts at a
 * Qt-backed implementation. setDialogResponder swaps another responder in and null puts the real
 * one back. The show helpers fill in a fixed title and style, and runAlert returns the clicked
 * button as kFirstButton plus its position.
 */
#include "Alerts.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace corvane::gui {
namespace {

class RealDialogs final : public DialogResponder {
public:
    int runAlert(const AlertRequest& request) override {
        QMessageBox box;
        box.setWindowTitle(request.title);
        box.setText(request.text);
        switch (request.style) {
            case AlertStyle::Informational: box.setIcon(QMessageBox::Information); break;
            case AlertStyle::Warning: box.setIcon(QMessageBox::Warning); break;
            case AlertStyle::Critical: box.setIcon(QMessageBox::Critical); break;
        }
        // With no titles given, the box has a single "OK" button.
        const QStringList titles = request.buttons.isEmpty() ? QStringList{"OK"} : request.buttons;
        std::vector<QPushButton*> buttons;
        for (int i = 0; i < titles.size(); ++i)
            buttons.push_back(box.addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
        box.setDefaultButton(buttons.front());
        // Closing the box counts as the last button (Cancel, No).
        box.setEscapeButton(buttons.back());
        box.exec();
        // For {"OK", "Cancel"}, OK returns kFirstButton and Cancel returns kFirstButton + 1.
        for (size_t i = 0; i < buttons.size(); ++i)
            if (box.clickedButton() == buttons[i]) return kFirstButton + static_cast<int>(i);
        // When no listed button was clicked, the last one's value is returned, the same as Escape.
        return kFirstButton + static_cast<int>(buttons.size()) - 1;
    }

    QStringList runOpenPanel(const OpenPanelRequest& request) override {
        // A directory panel yields zero or one path. The empty string of a cancelled panel becomes
        // an empty list.
        if (request.directories) {
            QString dir = QFileDialog::getExistingDirectory(nullptr, request.title, request.directory);
            return dir.isEmpty() ? QStringList{} : QStringList{dir};
        }
        // Qt separates several name filters with ";;".
        const QString filter = request.nameFilters.join(";;");
        if (request.multiple) return QFileDialog::getOpenFileNames(nullptr, request.title, request.directory, filter);
        QString file = QFileDialog::getOpenFileName(nullptr, request.title, request.directory, filter);
        return file.isEmpty() ? QStringList{} : QStringList{file};
    }
};

RealDialogs realDialogs;
DialogResponder* current = &realDialogs;

// Absent text is shown as "(null)".
QString orNull(const std::optional<QString>& text) { return text ? *text : QStringLiteral("(null)"); }

}  // namespace

DialogResponder* setDialogResponder(DialogResponder* responder) {
    // When the real dialogs were active, null is returned, so passing the result back restores the
    // same state.
    DialogResponder* previous = current == &realDialogs ? nullptr : current;
    current = responder != nullptr ? responder : &realDialogs;
    return previous;
}

int runAlert(const AlertRequest& request) { return current->runAlert(request); }
QStringList runOpenPanel(const OpenPanelRequest& request) { return current->runOpenPanel(request); }

void showInfoAlert(const QString& text) { runAlert({"[INFO]", text, AlertStyle::Informational, {}}); }

void showWarningAlert(const QString& text) { runAlert({"[WARNING]", text, AlertStyle::Warning, {}}); }

void showErrorAlert(const ErrorInfo& error) {
    runAlert({"[ERROR]", errorBreakdown(error), AlertStyle::Critical, {}});
}

int showConfirmAlert(const QString& text) {
    // Returns kFirstButton for OK and kFirstButton + 1 for Cancel or for closing the box.
    return runAlert({"[Notification]", text, AlertStyle::Informational, {"OK", "Cancel"}});
}

QString errorBreakdown(const ErrorInfo& error) {
    QString text = QString("[Domain]:\n%1\n\n").arg(error.domain);
    text += QString("[Code]:\n%1\n\n").arg(error.code);
    text += QString("[Description]:\n%1\n\n").arg(orNull(error.description));
    text += QString("[Reason]:\n%1\n\n").arg(orNull(error.reason));
    text += QString("[Recovery Suggestion]:\n%1").arg(orNull(error.suggestion));
    text += "\n\n[User Info]:";
    // Each user-info pair is appended as its own bracketed key followed by its value.
    for (const auto& [key, value] : error.userInfo) text += QString("\n[%1]:\n%2\n").arg(key, value);
    return text;
}

}  // namespace corvane::gui
