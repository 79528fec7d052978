// The fixed names of the cPanel source.
#include "hx_cpanel/constants.h"

#include <algorithm>

namespace hx::cpanel {

bool known_home_folder(std::string_view name) {
  return std::find(KNOWN_HOME.begin(), KNOWN_HOME.end(), name) != KNOWN_HOME.end();
}

}  // namespace hx::cpanel
