#include "Resources.h"

#include <QtGlobal>

// Outside any namespace, as the resource initialiser requires.
static void initCorvaneResource() { Q_INIT_RESOURCE(corvane); }

namespace corvane::gui {

void ensureResources() {
    // The resource file lives in a static library: nothing else pulls it in.
    static const bool done = (initCorvaneResource(), true);
    (void)done;
}

}  // namespace corvane::gui
