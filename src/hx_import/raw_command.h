// Running a command whose input and output are bytes to keep as they are (a crontab, a definition): no
// decoding, no newline translation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace hx::import {

struct RawResult {
  int code = 0;
  std::string out;  // bytes
  std::string err;  // bytes
};

// Runs `argv` without a shell; `input`, when given, is its standard input, which is otherwise
// inherited; `env` is added to this process's environment. Raises TimeoutError once `timeout`
// seconds have passed and the command is killed.
RawResult run_raw(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt,
                  const Env& env = {}, double timeout = 300);

}  // namespace hx::import
