// Runs a dialog as a modal session. Tests replace the runner so they can work
// the dialog's controls and press its buttons without a nested event loop.
#pragma once

#include <QDialog>

#include <functional>

namespace corvane::gui {

// Runs `dialog` and returns its result: 1 for OK, 0 for Cancel.
using ModalRunner = std::function<int(QDialog& dialog)>;

// Installs `runner` (empty restores QDialog::exec) and returns the previous one.
ModalRunner setModalRunner(ModalRunner runner);

int runModal(QDialog& dialog);

}  // namespace corvane::gui
