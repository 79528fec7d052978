// The relay between rsync and the ssh that carries a copy from a source (src/copy_relay): it
// bounds the whole copy by the idle limit, whatever waits on the source.
#pragma once

#include <string>
#include <vector>

#include "base/paths.h"

namespace hx {

// Beside the modules in the plug-in's folder.
inline const std::string kCopyRelay = PLUGIN + "/copy_relay";

// How the relay ends when nothing arrived for its limit, and the words it says so in, on the
// copy's error output.
inline constexpr int kSourceStoppedCode = 124;
inline const std::string kSourceStoppedWords = "the source stopped sending";

// The remote-shell words of rsync's -e that run `program` behind the relay, which ends it once
// nothing has arrived from it for `idle_seconds`.
inline std::vector<std::string> relayed_shell(int idle_seconds, const std::vector<std::string>& program) {
  std::vector<std::string> words = {kCopyRelay, std::to_string(idle_seconds)};
  words.insert(words.end(), program.begin(), program.end());
  return words;
}

}  // namespace hx
