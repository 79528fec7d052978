// The time limits of streams, copies and dump statements.
#include "base/idle_limit.h"

#include <cstdlib>
#include <string>

namespace hx {
namespace {

// The positive whole number of seconds in the variable `name`, else `fallback`.
int seconds_setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  std::string text = value;
  if (text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  int seconds = std::stoi(text);
  return seconds > 0 ? seconds : fallback;
}

}  // namespace

int idle_limit() { return seconds_setting("HX_IDLE_LIMIT", 600); }

int statement_limit() { return seconds_setting("HX_STATEMENT_LIMIT", 6 * 3600); }

int dump_limit() { return seconds_setting("HX_DUMP_LIMIT", 24 * 3600); }

}  // namespace hx
