// The importer's view of its source connection: the one copy that the website import makes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace hx::import {

class RemoteCopy {
 public:
  virtual ~RemoteCopy() = default;
  // Remote.rsync_from(src, dst, excludes=..., timeout=...).
  virtual CommandResult rsync_from(const std::string& src, const std::string& dst,
                                   const std::vector<std::string>& excludes, std::optional<double> timeout) = 0;
};

}  // namespace hx::import
