// Unpacking a cpmove archive into a job's work directory and finding the account inside it.
#pragma once

#include <string>

namespace hx::cpanel {

inline constexpr double kTarTimeout = 7200;

// Unpacks the archive into a new folder of its own in `work`, without owners or set-id bits,
// leaving out (and logging) the members that are special files or could reach outside it, and
// returns that folder + "/" + its first entry (in code-point order) that holds a cp directory.
// An archive the filter cannot read as tar does, or a truncated one, is refused, and so is one
// that unpacks to folders deeper than the walks go (kTreeDepthLimit). Whatever tar
// unpacked that is not a file, a folder or a link is removed (and logged), also when tar failed;
// a failed extract removes its folder.
std::string extract(const std::string& jid, const std::string& archive, const std::string& work);

}  // namespace hx::cpanel
