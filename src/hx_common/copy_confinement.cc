// Asks the copy receiver whether it can make its namespaces here.
#include "hx_common/copy_confinement.h"

#include "base/copy_receiver.h"
#include "base/text.h"
#include "hx_common/runner.h"

namespace hx::common {

// The receiver's check runs with a 30-second limit, and exit code 0 means the namespaces are
// available. Otherwise the reason is its stripped output, or its error output when the output is
// empty. When both are blank, the reason names the exit code.
std::optional<std::string> copies_without_namespaces() {
  RunOptions options;
  options.timeout = 30;
  CommandResult said = sh(receiver_check(), options);
  if (said.code == 0) return std::nullopt;
  std::string reason = strip(said.out.empty() ? said.err : said.out);
  return reason.empty() ? "the copy receiver's check failed with code " + std::to_string(said.code) : reason;
}

std::string without_namespaces_warning(const std::string& reason) {
  // The reason sits between a colon and a full stop, so it must read as a single clause.
  return "Site copies will run without namespaces: " + reason +
         ". Each copy is still received by a uid of its own, with no groups, no new privileges, a clean "
         "environment and small limits on its processes and memory; its processes are ended after the copy and "
         "its files in the system's shared folders removed, but while it runs it sees this server's folders and "
         "network as any unprivileged user does";
}

}  // namespace hx::common
