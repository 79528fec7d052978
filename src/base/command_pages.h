// Commands to a source whose size grows with the server (logins, database users, ids, paths):
// the words are cut into pages whose whole command, as ssh gets it as one argument, stays far
// below the kernel's 128 KiB for one argument.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace hx {

inline constexpr size_t kCommandPageBytes = 64 * 1024;

struct CommandPage {
  std::string command;        // the final command text, at most the limit in bytes
  std::vector<size_t> words;  // the page's words, as indexes into the words given, in order
};

struct CommandPages {
  std::vector<CommandPage> pages;
  // Words that no command can carry: one holding NUL, or one whose page alone passes the limit.
  std::vector<size_t> unsendable;
};

// `build` makes the command of one page from its words, in order; it is called with pages of
// one and two words to learn what each word costs, and once more for every page, whose final
// text is what is measured. A page that still passes the limit is halved.
CommandPages command_pages(const std::vector<std::string>& words,
                           const std::function<std::string(const std::vector<std::string>&)>& build,
                           size_t limit = kCommandPageBytes);

}  // namespace hx
