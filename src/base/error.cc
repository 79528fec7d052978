// Construction of the errors that carry more than a message.
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace hx {

// Uses the system's text for `number`, and always sets the filename.
OSError::OSError(int number, const std::string& filename)
    : OSError(number, std::strerror(number), filename) {}

TimeoutError::TimeoutError(std::string command_text, std::vector<std::string> argv, bool shell,
                           double seconds)
    : std::runtime_error("Command '" + command_text + "' timed out"),
      command_text_(std::move(command_text)),
      argv_(std::move(argv)),
      shell_(shell),
      seconds_(seconds) {}

// errno is read only at the throw, so nothing that may change it can run between the failing call
// and this one.
void raise_errno(const std::string& filename) { throw OSError(errno, filename); }

}  // namespace hx
