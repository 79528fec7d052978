// Unpacking a cpmove archive into a job's work directory and finding the account inside it.
#pragma once

#include <string>

namespace hx::cpanel {

inline constexpr double kTarTimeout = 7200;

// Unpacks the archive into `work` without owners or set-id bits, leaving out (and logging) the
// members that are special files or could reach outside `work`, and returns work + "/" + the
// first entry (in code-point order) that holds a cp directory.
std::string extract(const std::string& jid, const std::string& archive, const std::string& work);

}  // namespace hx::cpanel
