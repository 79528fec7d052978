// The outcome of an FTP account or cron entry whose website is not on this server yet: skipped
// with a warning, and not finished, so that a later run that imports the site brings it too.
#pragma once

#include "base/error.h"

namespace hx::import {

// Its message is the warning the run loop logs for the item.
class SiteNotImported : public Error {
 public:
  using Error::Error;
};

}  // namespace hx::import
