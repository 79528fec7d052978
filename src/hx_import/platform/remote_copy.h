// The importer's view of its source connection: the copy of a site's files, and a command whose
// output is streamed (a database dump).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "hx_common/site_user.h"

namespace hx::import {

class RemoteCopy {
 public:
  virtual ~RemoteCopy() = default;
  // Remote.rsync_from(src, dst, excludes=..., timeout=...), and links=False without `links`;
  // as_user=..., webspace=... with `as_user`; budget=... with `budget`.
  virtual CommandResult rsync_from(const std::string& src, const std::string& dst,
                                   const std::vector<std::string>& excludes, std::optional<double> timeout,
                                   bool links = true, const common::SiteUser* as_user = nullptr,
                                   std::optional<unsigned long long> budget = std::nullopt) = 0;
  // Remote.run(cmd, timeout=...).
  virtual CommandResult run(const std::string& cmd, double timeout) = 0;
  // Remote.popen(cmd) with standard output and standard error as pipes; no time-out.
  virtual std::unique_ptr<Process> popen(const std::string& cmd) = 0;
};

}  // namespace hx::import
