// The databases' defaults from the archive: the server's own CREATE DATABASE as SHOW CREATE
// DATABASE writes it ("CREATE DATABASE `db` /*!40100 DEFAULT CHARACTER SET latin1 */", MySQL 8
// adding COLLATE), read from pkgacct's .create file, else from the dump's first kilobytes.
#include "hx_cpanel/database_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/regex.h"
#include "base/text.h"

namespace hx::cpanel {
namespace {

// A dump made with --databases writes its CREATE DATABASE after the header, within this much.
constexpr size_t DUMP_HEAD = 64 * 1024;

// The head of the dump at `path`; nothing where it cannot be opened as a regular file here.
std::optional<std::string> dump_head(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string head(DUMP_HEAD, '\0');
  size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::read(fd, &head[got], head.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// The default that the first CREATE DATABASE of `text` names for `name`.
bool take_default(const std::string& text, const std::string& name, json& entry) {
  static const Regex statement(
      R"(CREATE DATABASE (?:/\*!32312 IF NOT EXISTS\*/ )?`((?:[^`]|``)+)` /\*!40100 DEFAULT CHARACTER SET ([A-Za-z0-9_]+)(?: COLLATE ([A-Za-z0-9_]+))? \*/)");
  for (const Match& m : statement.find_all(text)) {
    std::string quoted = m[1];
    std::string found;
    for (size_t at = 0; at < quoted.size(); ++at) {
      found += quoted[at];
      if (quoted[at] == '`') ++at;
    }
    if (found != name) continue;
    entry["charset"] = m[2];
    if (m.has(3)) entry["collation"] = m[3];
    return true;
  }
  return false;
}

}  // namespace

void read_database_defaults(Account& account) {
  for (json& entry : account.databases) {
    std::string name = entry["name"].get<std::string>();
    std::string create = account.root + "/mysql/" + name + ".create";
    if (account.inside(create))
      if (std::optional<std::string> text = read_account_file(account, create))
        if (take_default(decode_replace(*text), name, entry)) continue;
    const json& dump = entry["dump"];
    if (!dump.is_object() || !dump.contains("file") || !dump["file"].is_string()) continue;
    if (std::optional<std::string> head = dump_head(dump["file"].get<std::string>()))
      take_default(decode_replace(*head), name, entry);
  }
}

}  // namespace hx::cpanel
