// How long a stream or a copy from outside may stay silent before it is given up.
#pragma once

namespace hx {

// Seconds without a byte after which a stream (a dump, an unpacking, an rsync from a source)
// counts as stalled: 600, or the positive whole number of seconds in HX_IDLE_LIMIT (the tests
// shorten it there).
int idle_limit();

}  // namespace hx
