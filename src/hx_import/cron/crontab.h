// Root's crontab, read and replaced whole with the `crontab` tool, its bytes kept as they are.
#pragma once

#include <string>

namespace hx::import {

// The current crontab; empty when root has none yet. Any other failure of `crontab -l` raises,
// so that a crontab which could not be read is never replaced by a shorter one.
std::string read_crontab();

// Installs `content` as root's whole crontab; raises with crontab's error output on failure.
void install_crontab(const std::string& content);

}  // namespace hx::import
