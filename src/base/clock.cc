// Wall-clock helpers.
#include "base/clock.h"

#include <ctime>

namespace hx {

namespace {

// time(2) reads the coarse clock, which can still be in the previous second when Python's
// time.time() is already in the next: job stamps must agree with the host's clock.
std::time_t now() {
  std::timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

}  // namespace

int64_t now_seconds() { return static_cast<int64_t>(now()); }

std::string local_time(const char* format) {
  std::time_t seconds = now();
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char buffer[128];
  size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

}  // namespace hx
