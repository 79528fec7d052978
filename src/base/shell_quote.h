// POSIX shell quoting, byte for byte as Python's shlex.quote.
#pragma once

#include <string>
#include <string_view>

namespace hx {

std::string shell_quote(std::string_view value);

}  // namespace hx
