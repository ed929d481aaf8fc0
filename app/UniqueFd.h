// An owned file descriptor, closed on destruction.
#pragma once

#include "unique_fd.h"

namespace corvane {
using ::UniqueFd;
}  // namespace corvane
