/*
 * Routes modal dialogs through one runner held in a function-local static; with none installed,
 * runModal calls QDialog::exec.
 */
#include "ModalSession.h"

#include <utility>

namespace corvane::gui {
namespace {
ModalRunner& installed() {
    static ModalRunner runner;
    return runner;
}
}  // namespace

ModalRunner setModalRunner(ModalRunner runner) { return std::exchange(installed(), std::move(runner)); }

int runModal(QDialog& dialog) {
    if (installed()) return installed()(dialog);
    return dialog.exec();
}

}  // namespace corvane::gui
