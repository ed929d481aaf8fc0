// The application's resources (icons, the default mapping table).
#pragma once

namespace corvane::gui {

// Registers them once; every window and the tray call this before use.
void ensureResources();

}  // namespace corvane::gui
