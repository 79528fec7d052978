// The receiving end of the copy of a site's files (src/copy_receiver): the rsync that parses
// what the sender sends runs as an unprivileged uid of its own, in a mount namespace of its own,
// and writes only into a fresh folder that it alone may write, under a root-owned 0700 parent.
#pragma once

#include <string>
#include <vector>

#include "base/paths.h"

namespace hx {

// Beside the modules in the plug-in's folder.
inline const std::string kCopyReceiver = PLUGIN + "/copy_receiver";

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
inline std::vector<std::string> received_remote(const std::string& folder, const std::string& login,
                                                const std::string& host, const std::vector<std::string>& shell,
                                                const std::vector<std::string>& rsync_words) {
  std::vector<std::string> words = {kCopyReceiver, "remote", folder, login, host, std::to_string(shell.size())};
  words.insert(words.end(), shell.begin(), shell.end());
  words.insert(words.end(), rsync_words.begin(), rsync_words.end());
  return words;
}

// rsync's remote shell (-e) of a receiving rsync: the words that hand its pipes to root's side.
inline std::string receiver_shim() { return kCopyReceiver + " shim"; }

// rsync's remote shell (-e) for a local copy: root's rsync sends, and the receiver runs the
// `rsync --server` it asks for as its uid, in `folder` (as received_remote). The destination of
// root's rsync is "receiver:.".
inline std::vector<std::string> received_local_shell(const std::string& folder) {
  return {kCopyReceiver, "local", folder};
}

}  // namespace hx
