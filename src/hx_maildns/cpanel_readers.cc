// Mailboxes and DNS zones of an unpacked cPanel account. Every file opened and every mail
// directory handed on must resolve inside the archive: an archive may carry symbolic links
// that lead anywhere on this server.
#include "hx_maildns/cpanel_readers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "base/files.h"
#include "base/python_int.h"
#include "base/python_text.h"
#include "base/source_values.h"
#include "base/text.h"
#include "base/tree_walk.h"
#include "hx_maildns/archive_paths.h"
#include "hx_maildns/mail_records.h"
#include "hx_maildns/zone_parser.h"

namespace hx::maildns {
namespace {

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string dir_name(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// The text of a file of the archive below `root`; nothing when it is left unread and `warn`
// takes the warning.
std::optional<std::string> archive_text(const std::string& root, const std::string& path, const SkipWarning& warn) {
  try {
    return decode_replace(read_archive_file(path));
  } catch (const SkippedFile& skipped) {
    if (!warn) throw;
    warn(skipped_file_warning(root, skipped));
    return std::nullopt;
  }
}

std::vector<std::string> archive_file_lines(const std::string& root, const std::string& path,
                                            const SkipWarning& warn) {
  std::optional<std::string> text = archive_text(root, path, warn);
  return text ? pystr::file_lines(*text) : std::vector<std::string>{};
}

// user -> field 2 of a shadow or quota file; empty when the file is absent or leads out of the
// archive.
std::map<std::string, std::string> user_map(const std::string& root, const std::string& path,
                                            const std::string& real_root, const SkipWarning& warn) {
  std::map<std::string, std::string> values;
  if (!path_exists_no_follow(path) || !resolves_inside(path, real_root)) return values;
  for (const std::string& line : archive_file_lines(root, path, warn)) {
    std::vector<std::string> fields = pystr::split_at(pystr::strip(line), ':');
    if (fields.size() >= 2 && !fields[0].empty()) values[fields[0]] = fields[1];
  }
  return values;
}

int64_t floor_megabytes(int64_t bytes) {
  int64_t quotient = bytes / kMegabyte;
  if (bytes % kMegabyte != 0 && bytes < 0) --quotient;
  return quotient;
}

int64_t quota_megabytes(const std::map<std::string, std::string>& quota, const std::string& user) {
  auto found = quota.find(user);
  if (found == quota.end() || found->second.empty()) return 0;
  std::optional<int64_t> bytes = pystr::read_int(found->second);
  return bytes ? floor_megabytes(*bytes) : 0;
}

// The wildcard matches in `dir`, which is listed only when it lies inside the archive.
std::vector<std::string> archive_children(const std::string& dir, const std::string& real_root,
                                          const std::function<bool(const std::string&)>& accept, bool directories_only) {
  if (!resolves_inside(dir, real_root)) return {};
  return wildcard_children(dir, accept, directories_only);
}

bool single_component(const std::string& name) {
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

// Bytes of the regular files below a directory: what the mail copy carries, which leaves out
// links and special files. No link is followed or entered.
class TreeBytes : public TreeWalker {
 public:
  unsigned long long total = 0;

  std::vector<std::string> entries(int fd, const std::string&, const std::vector<TreeName>& names) override {
    std::vector<std::string> subdirectories;
    for (const TreeName& entry : names) {
      struct stat own;
      if (fstatat(fd, entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(own.st_mode))
        total += static_cast<unsigned long long>(own.st_size);
      else if (S_ISDIR(own.st_mode))
        subdirectories.push_back(entry.name);
    }
    return subdirectories;
  }
};

}  // namespace

double du_local(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return 0.0;
  // The trailing "/" follows `path` itself where it is a link, as the walk follows none below it.
  TreeBytes bytes;
  TreeWalkOptions options;
  options.same_file_system = false;
  if (!walk_tree(path + "/", bytes, options)) return 0.0;
  double megabytes = static_cast<double>(bytes.total) / 1048576.0;
  // Rounded to one decimal on the exact binary value, ties to even, as Python's round() does.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", megabytes);
  return std::strtod(text, nullptr);
}

namespace {

// A folder's or file's name that is no domain DNS can carry (a zone file of it would be huge);
// `what` names what is lost ("zone is").
bool domain_left_out(const std::string& what, const std::string& domain, const SkipWarning& warn) {
  std::string fault = domain_name_fault(domain);
  if (fault.empty()) return false;
  if (warn) warn("Domain " + shown_value(domain) + ": its " + what + " left out: " + fault);
  return true;
}

}  // namespace

json cpanel_mail(const std::string& root, const SkipWarning& warn) {
  const std::string real_root = resolve_path(root);
  std::vector<std::string> passwd_paths;
  for (const std::string& dir : archive_children(root + "/homedir/etc", real_root, [](const std::string&) { return true; }, true))
    if (path_exists_no_follow(dir + "/passwd")) passwd_paths.push_back(dir + "/passwd");
  std::sort(passwd_paths.begin(), passwd_paths.end());

  json mailboxes = json::array();
  for (const std::string& passwd : passwd_paths) {
    if (!resolves_inside(passwd, real_root)) continue;
    const std::string dir = dir_name(passwd);
    const std::string domain = pystr::lower(base_name(dir));
    if (domain_left_out("mailboxes are", domain, warn)) continue;
    std::map<std::string, std::string> shadow = user_map(root, dir + "/shadow", real_root, warn);
    std::map<std::string, std::string> quota = user_map(root, dir + "/quota", real_root, warn);
    for (const std::string& line : archive_file_lines(root, passwd, warn)) {
      std::vector<std::string> fields = pystr::split_at(pystr::strip(line), ':');
      if (fields.size() < 6 || fields[0].empty()) continue;
      const std::string& written = fields[0];
      MailboxFields box;
      box.user = pystr::lower(written);
      if (!single_component(box.user)) continue;
      box.domain = domain;
      const std::string mail_path = root + "/homedir/mail/" + domain + "/" + box.user;
      if (auto found = shadow.find(written); found != shadow.end() && starts_with(found->second, "$"))
        box.hash = found->second;
      box.quota_mb = quota_megabytes(quota, written);
      if (path_is_dir(mail_path) && resolves_inside(mail_path, real_root)) box.src = mail_path;
      box.size_mb = box.src.empty() ? 0.0 : du_local(mail_path);
      box.mode = "local";
      mailboxes.push_back(mailbox_entry(mailboxes.size() + 1, box));
    }
  }
  return mailboxes;
}

json cpanel_zones(const std::string& root, const SkipWarning& warn) {
  const std::string real_root = resolve_path(root);
  std::vector<std::string> zone_paths = archive_children(
      root + "/dnszones", real_root, [](const std::string& name) { return ends_with(name, ".db"); }, false);
  std::sort(zone_paths.begin(), zone_paths.end());

  json zones = json::array();
  for (const std::string& path : zone_paths) {
    if (!resolves_inside(path, real_root)) continue;
    std::string name = base_name(path);
    std::string domain = pystr::lower(name.substr(0, name.size() - 3));
    if (domain_left_out("zone is", domain, warn)) continue;
    std::optional<std::string> text = archive_text(root, path, warn);
    if (text) zones.push_back(zone_entry(zones.size() + 1, domain, parse_bind(*text, domain)));
  }
  return zones;
}

}  // namespace hx::maildns
