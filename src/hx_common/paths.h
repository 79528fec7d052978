// aaPanel's fixed layout, by the names that hx_common gives it (base/paths.h holds it, for the
// toolkit's own use too).
#pragma once

#include "base/paths.h"

namespace hx::common {

using hx::JOBS;
using hx::KEY;
using hx::PANEL;
using hx::PLUGIN;
using hx::PY;
using hx::UPLOADS;
using hx::WORK;

}  // namespace hx::common
