// How long a stream or a copy from outside may stay silent before it is given up, and how long a
// database dump and each of its statements may run.
#pragma once

namespace hx {

// Seconds without a byte after which a stream (a dump, an unpacking, an rsync from a source)
// counts as stalled: 600, or the positive whole number of seconds in HX_IDLE_LIMIT (the tests
// shorten it there).
int idle_limit();

// Seconds that one statement of a dump may run on this server: 6 hours, or HX_STATEMENT_LIMIT.
int statement_limit();

// Seconds that the whole stream of one dump may take, its last statement included: 24 hours, or
// HX_DUMP_LIMIT.
int dump_limit();

}  // namespace hx
