// Opening at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/Corvane.desktop (XDG_CONFIG_HOME defaults to
// ~/.config). Registered means the file exists and is not Hidden=true.
#pragma once

#include <QString>

#include <optional>

#include "Alerts.h"

namespace corvane::gui {

QString autostartFilePath();

// Whether opening at login is on; logs the registration state.
bool getAutoStartUp();

// Writes (on) or removes (off) the autostart entry that starts `program`.
// The error, when it failed.
std::optional<ErrorInfo> registerLoginItem(bool on, const QString& program);

// The text of a desktop entry's Exec key that runs `program` without arguments.
QString desktopExecValue(const QString& program);

}  // namespace corvane::gui
