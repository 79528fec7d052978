// The idle limit of streams and copies.
#include "base/idle_limit.h"

#include <cstdlib>
#include <string>

namespace hx {

int idle_limit() {
  constexpr int kDefault = 600;
  const char* value = std::getenv("HX_IDLE_LIMIT");
  if (!value || !*value) return kDefault;
  std::string text = value;
  if (text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return kDefault;
  int seconds = std::stoi(text);
  return seconds > 0 ? seconds : kDefault;
}

}  // namespace hx
