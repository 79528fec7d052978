// The words that name a job in the start page's list, from the job's own parameters.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::api {

// The archive's file name for an uploaded archive; the cPanel account and the host, or the Plesk
// host and how many domains were chosen, for a source over SSH; "" where the parameters give
// none. Nothing secret of the parameters (the password) is ever part of it.
std::string job_label(const json& params);

}  // namespace hx::api
