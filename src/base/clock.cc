// Wall-clock helpers.
#include "base/clock.h"

#include <ctime>

namespace hx {

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[128];
  size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

}  // namespace hx
