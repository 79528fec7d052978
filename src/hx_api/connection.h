// The connection test's answer when SSH to the source fails.
#pragma once

#include <string>

namespace hx::api {

inline const std::string SSHPASS_MISSING =
    "sshpass is not installed. Use key login, or install sshpass (apt install sshpass).";

// What a probe that outlived its limit reports in place of the SSH client's error text.
inline const std::string PROBE_SILENT = "no answer within 40 seconds";

// "SSH connection failed: " + the error text ("no answer" when empty) without its final dots
// + "." + for key login the hint to install the plug-in's key.
std::string ssh_failure_message(const std::string& error, bool key_login);

// "Connected to %s, but found neither cPanel nor Plesk there."
std::string neither_panel_message(const std::string& hostname);

}  // namespace hx::api
