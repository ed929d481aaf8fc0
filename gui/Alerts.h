// Every modal message box and open panel of the application goes through one
// seam: the real dialogs by default, a scripted responder in tests, so no test
// ever waits on a modal loop.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace corvane::gui {

// The codes of the first and second button of an alert.
inline constexpr int kFirstButton = 1000;
inline constexpr int kSecondButton = 1001;

enum class AlertStyle { Informational, Warning, Critical };

struct AlertRequest {
    QString title;
    QString text;
    AlertStyle style = AlertStyle::Informational;
    QStringList buttons;  // empty: the single default button "OK"
};

// An error shown by showErrorAlert: domain, code, the three texts (absent ones
// print as "(null)") and the user-info entries in order.
struct ErrorInfo {
    QString domain;
    long code = 0;
    std::optional<QString> description;
    std::optional<QString> reason;
    std::optional<QString> suggestion;
    std::vector<std::pair<QString, QString>> userInfo;
};

struct OpenPanelRequest {
    QString title;
    QString directory;
    QStringList nameFilters;  // e.g. "PEM files (*.pem)"
    bool multiple = false;
    bool directories = false;  // choose one directory instead of files
};

class DialogResponder {
public:
    virtual ~DialogResponder() = default;
    // The code of the button pressed: kFirstButton + its index.
    virtual int runAlert(const AlertRequest& request) = 0;
    // The chosen files; empty when the panel was cancelled.
    virtual QStringList runOpenPanel(const OpenPanelRequest& request) = 0;
};

// Installs `responder` (not owned; nullptr restores the real dialogs) and
// returns the previous one.
DialogResponder* setDialogResponder(DialogResponder* responder);

int runAlert(const AlertRequest& request);
QStringList runOpenPanel(const OpenPanelRequest& request);

void showInfoAlert(const QString& text);
void showWarningAlert(const QString& text);
void showErrorAlert(const ErrorInfo& error);
// kFirstButton for "OK", kSecondButton for "Cancel".
int showConfirmAlert(const QString& text);

// The text showErrorAlert shows.
QString errorBreakdown(const ErrorInfo& error);

}  // namespace corvane::gui
