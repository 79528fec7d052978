// The receiving end of the copy of a site's files (src/copy_receiver): the rsync that parses
// what the sender sends runs as an unprivileged uid of its own, in a mount namespace of its own
// where the kernel makes one, and writes only into a fresh folder that it alone may write, under a
// root-owned 0700 parent, no more than the copy's budget.
#pragma once

#include <string>
#include <vector>

#include "base/paths.h"

namespace hx {

// Beside the modules in the plug-in's folder.
inline const std::string kCopyReceiver = PLUGIN + "/copy_receiver";

// Where the receiver keeps the root-owned copy of itself that the receiving uid runs as rsync's
// remote shell: a folder of the plug-in's work directory that every uid may search, so that the
// folders above the plug-in may be closed to others.
inline const std::string kReceiverShimDir = WORK + "/receiver";
inline const std::string kReceiverShim = kReceiverShimDir + "/copy_receiver";

// How a copy that the receiver ended for its size leaves: it grew past its budget, or the free
// space of its file system fell below the floor.
inline constexpr int kCopyPastBudget = 122;
inline constexpr int kCopyBelowFloor = 123;
// What it says on the copy's error output then: behind root's own rsync (a local copy), that
// rsync's exit code is its own.
inline const std::string kCopyPastBudgetWords = "the copy grew past its budget";
inline const std::string kCopyBelowFloorWords = "the free space fell below its floor";

// The bounds of one copy, in bytes: how much it may add to its folder, and the free space that
// its file system keeps.
struct CopyBounds {
  unsigned long long budget = 0;
  unsigned long long floor = 0;
};

// The uids that receivers take, one at a time each, from a range that no account uses; the
// receiver skips any that the system's users or groups name.
inline constexpr unsigned kReceiverFirstUid = 0x77000000u;
inline constexpr unsigned kReceiverUidCount = 0x10000u;

// The name of the fresh folder inside its parent: the receiver makes it, and nothing else may be
// there.
inline const std::string kReceivedName = "files";

// The name of a receiving folder's parent, beside the site's folder, begins so; the job's progress
// lists each it made under "receiving_dirs" until it is removed.
inline const std::string kReceivingPrefix = ".harbex-receiving-";

// The command that receives a copy from a source into `folder` (which must not exist yet; its
// parent must be root's, mode 0700): the receiver starts `rsync` (its arguments, `rsync_words`,
// lead with "rsync" and end with "." as the destination) as its uid, with rsync's remote shell
// pointed back at the receiver, which runs `shell` (the relay and ssh, as root) for it with the
// host words `login` and `host` that rsync names.
inline std::vector<std::string> received_remote(const std::string& folder, const CopyBounds& bounds,
                                                const std::string& login, const std::string& host,
                                                const std::vector<std::string>& shell,
                                                const std::vector<std::string>& rsync_words) {
  std::vector<std::string> words = {kCopyReceiver, "remote", folder, std::to_string(bounds.budget),
                                    std::to_string(bounds.floor), login, host, std::to_string(shell.size())};
  words.insert(words.end(), shell.begin(), shell.end());
  words.insert(words.end(), rsync_words.begin(), rsync_words.end());
  return words;
}

// rsync's remote shell (-e) of a receiving rsync: the words that hand its pipes to root's side.
inline std::string receiver_shim() { return kReceiverShim + " shim"; }

// rsync's remote shell (-e) for a local copy: root's rsync sends, and the receiver runs the
// `rsync --server` it asks for as its uid, in `folder` (as received_remote). The destination of
// root's rsync is "receiver:.".
inline std::vector<std::string> received_local_shell(const std::string& folder, const CopyBounds& bounds) {
  // The folder last, as the word before the host that rsync adds.
  return {kCopyReceiver, "local", std::to_string(bounds.budget), std::to_string(bounds.floor), folder};
}

// The command that runs `argv` (root's own rsync into the existing folder `folder`) bounded so:
// it may add `bounds.budget` bytes to the folder.
inline std::vector<std::string> watched_copy(const std::string& folder, const CopyBounds& bounds,
                                             const std::vector<std::string>& argv) {
  std::vector<std::string> words = {kCopyReceiver, "watch", folder, std::to_string(bounds.budget),
                                    std::to_string(bounds.floor)};
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

// Whether this server can give a receiver its namespaces: `copy_receiver check` leaves with 0
// when it can, else with 1 and the reason on its standard output.
inline std::vector<std::string> receiver_check() { return {kCopyReceiver, "check"}; }

}  // namespace hx
