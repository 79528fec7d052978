// Messages of the connection test.
#include "hx_api/connection.h"

namespace hx::api {

// Builds the two texts the connection test reports. The SSH failure drops trailing dots so the
// message ends in exactly one, e.g. "timed out..." becomes "SSH connection failed: timed out." Key
// login adds the authorized_keys hint.
std::string ssh_failure_message(const std::string& error, bool key_login) {
  std::string text = error.empty() ? "no answer" : error;
  while (!text.empty() && text.back() == '.') text.pop_back();
  std::string message = "SSH connection failed: " + text + ".";
  if (key_login) message += " Did you add this server's public key to root's ~/.ssh/authorized_keys on the source?";
  return message;
}

std::string neither_panel_message(const std::string& hostname) {
  return "Connected to " + hostname + ", but found neither cPanel nor Plesk there.";
}

}  // namespace hx::api
