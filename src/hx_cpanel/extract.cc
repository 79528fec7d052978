// Unpacking a cpmove archive: a listing pass that refuses unsafe members, then tar itself.
#include "hx_cpanel/extract.h"

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_common/job_log.h"
#include "hx_common/runner.h"
#include "hx_maildns/archive_paths.h"

namespace hx::cpanel {
namespace {

struct Member {
  char type = '-';  // the first letter of tar's mode column: - d l h c b p s ...
  std::string name;
  std::string link;  // the target of a symbolic or hard link
};

// Reads one C-quoted text (--quoting-style=c) starting at `pos`, which holds its opening quote;
// leaves `pos` after the closing quote.
std::optional<std::string> read_quoted(const std::string& line, size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string value;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return value;
    }
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++pos >= line.size()) return std::nullopt;
    c = line[pos];
    if (c >= '0' && c <= '7') {
      int code = 0;
      for (int digits = 0; digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7'; ++digits)
        code = code * 8 + (line[pos++] - '0');
      --pos;
      value += static_cast<char>(code);
      continue;
    }
    switch (c) {
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      case 'r': value += '\r'; break;
      case 'a': value += '\a'; break;
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'v': value += '\v'; break;
      default: value += c;
    }
  }
  return std::nullopt;
}

// One line of `tar -tv --quoting-style=c`: mode, owner, size, date, time, "name", and
// ` -> "target"` or ` link to "target"`.
std::optional<Member> read_member(const std::string& line) {
  if (line.empty()) return std::nullopt;
  size_t quote = line.find('"');
  if (quote == std::string::npos) return std::nullopt;
  Member member;
  member.type = line[0];
  size_t pos = quote;
  std::optional<std::string> name = read_quoted(line, pos);
  if (!name) return std::nullopt;
  member.name = *name;
  for (std::string_view marker : {" -> ", " link to "}) {
    if (line.compare(pos, marker.size(), marker) == 0) {
      pos += marker.size();
      if (auto link = read_quoted(line, pos)) member.link = *link;
    }
  }
  return member;
}

// True when `path` is absolute or steps up with "..".
bool leaves_tree(const std::string& path) {
  if (!path.empty() && path[0] == '/') return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return true;
    start = slash + 1;
  }
  return false;
}

// Why a member may not be unpacked, or nothing when it may.
std::optional<std::string> refusal(const Member& member) {
  if (member.type == 'c' || member.type == 'b') return "a device";
  if (member.type == 'p') return "a FIFO";
  if (member.type == 's') return "a socket";
  if (leaves_tree(member.name)) return "a path outside the archive";
  if (member.type == 'h' && leaves_tree(member.link)) return "a hard link outside the archive";
  return std::nullopt;
}

std::string tar_error(const std::string& err) {
  std::string message = strip(err);
  if (message.size() > 500) message = message.substr(message.size() - 500);
  return "tar failed: " + message;
}

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string extract(const std::string& jid, const std::string& archive, const std::string& work) {
  common::log(jid, "Extracting " + last_component(archive) + " ...", "info");
  RunOptions options;
  options.timeout = kTarTimeout;

  // Every member is judged before the first one is written. The listing alone shows names and
  // link targets as stored (-P); tar would otherwise print them with "/" and "../" cut off.
  CommandResult listing = common::sh(
      std::vector<std::string>{"tar", "-tvzPf", archive, "--numeric-owner", "--quoting-style=c"}, options);
  if (listing.code != 0) throw Error(tar_error(listing.err));
  for (const std::string& line : split_lines_keep_ends(listing.out)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::optional<Member> member = read_member(text);
    if (!member) continue;
    if (std::optional<std::string> why = refusal(*member))
      throw Error("Archive refused: member " + python_repr(decode_replace(member->name)) + " is " + *why + ".");
  }

  CommandResult result = common::sh(std::vector<std::string>{"tar", "-xzf", archive, "-C", work, "--no-same-owner",
                                                             "--no-same-permissions"},
                                    options);
  if (result.code != 0) throw Error(tar_error(result.err));

  std::vector<std::string> names = list_dir(work);
  std::sort(names.begin(), names.end());  // bytes of UTF-8 sort in code-point order
  std::string prefix = !work.empty() && work.back() == '/' ? work : work + "/";
  for (const std::string& name : names)
    if (maildns::path_is_dir(prefix + name + "/cp")) return prefix + name;
  throw Error("This does not look like a cPanel backup (no cp/ folder).");
}

}  // namespace hx::cpanel
