// The import of one FTP account into aaPanel's Pure-FTPd with the source's password hash: its
// home inside the site, the account made by pure-pw, the hash put in place, the user database
// rebuilt, and the row that lets aaPanel list it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/clock.h"
#include "base/control_chars.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/python_value.h"
#include "base/regex.h"
#include "base/source_values.h"
#include "base/text.h"
#include "hx_common/runner.h"
#include "hx_import/copies/safe_dirs.h"
#include "hx_import/existing_names.h"
#include "hx_import/importer.h"
#include "hx_import/passwords.h"
#include "hx_import/platform/layout.h"
#include "hx_import/platform/pure_ftpd.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"
#include "hx_import/sites/site_not_imported.h"

namespace hx::import {
namespace {

// The logins of this job that pure-pw created in an attempt which did not finish.
const char* const FTP_NEW_USERS = "ftp_new_users";

bool present(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string login_of(const std::string& user) {
  std::string login;
  for (char c : user) login += c == '@' ? std::string("_at_") : std::string(1, c);
  static const Regex pattern(R"([A-Za-z0-9_.\-]+)");
  if (!pattern.full_match(login)) throw Error("unsupported FTP user name");
  return login;
}

// The home is one field of one line in the password file, written by pure-pw as it is given
// but for ":" (which it turns into "_"): a line break there starts an account of its own whose
// home the source chose, a carriage return or NUL cuts the home short where pure-pw or
// pure-ftpd reads it, and a changed name would leave the account without the folder made here.
bool home_fits_the_file(const std::string& home) {
  return !has_control_byte(home) && home.find(':') == std::string::npos;
}

std::vector<std::string> file_lines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool names(const std::string& line, const std::string& login) { return line.substr(0, line.find(':')) == login; }

std::string password_file() {
  std::optional<std::string> content = read_file(PUREPASSWD);
  if (!content) raise_errno(PUREPASSWD);
  return *content;
}

bool has_login(const std::string& login) {
  if (!exists(PUREPASSWD)) return false;
  for (const auto& line : file_lines(password_file()))
    if (names(line, login)) return true;
  return false;
}

// The file holds every account's hash: the new one is owner-only from its first byte and
// replaces the old one whole, so a failure never leaves half a file.
void replace_password_file(const std::string& content) {
  Replacement password_file;
  password_file.mode = 0600;
  password_file.suffix = ".harbex";
  password_file.unique = true;
  replace_file(PUREPASSWD, content, password_file);
}

void set_hash(const std::string& login, const std::string& hash) {
  std::vector<std::string> lines = file_lines(password_file());
  bool found = false;
  for (auto& line : lines) {
    if (!names(line, login)) continue;
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    line = login + ":" + hash + (second == std::string::npos ? "" : line.substr(second));
    found = true;
  }
  if (!found) throw Error("FTP user " + login + " is missing from " + PUREPASSWD + " after pure-pw useradd");
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  replace_password_file(content);
}

std::string tool_output(const CommandResult& result) {
  return strip(result.err.empty() ? result.out : result.err);
}

}  // namespace

std::string ftp_login(const std::string& user) { return login_of(user); }

void Importer::do_ftp(const json& f) {
  if (!present(PUREPW)) throw Error("Pure-FTPd is not installed in aaPanel");
  const json& named = require(f, "user");
  if (!named.is_string()) throw Error("unsupported FTP user name");
  std::string user = named.get<std::string>();
  std::string login = login_of(user);
  ExistingOutcome existing = ftp_outcome(login, panel->count("ftps", "name=?", login) != 0);
  if (existing.outcome == "skip") {
    skip_item(*this, existing.why);
    return;
  }
  std::string site = python_str(require(f, "site"));
  std::optional<std::string> root = site_path(site);
  if (!root) throw SiteNotImported("FTP user " + login + " skipped: site " + site + " was not imported");
  const json& hash = require(f, "hash");
  if (!hash.is_string() || !crypt_hash_form(hash.get<std::string>()))
    throw Error("FTP user " + login + ": the source's password hash is not a crypt hash ($id$...), so it cannot "
                "be carried over");
  std::string site_root = *root == "/" ? *root : strip_trailing_slashes(*root);
  std::string subdir = text_or(f, "subdir");
  std::string relative = normalised_subpath(subdir);
  std::string home = relative.empty() ? site_root : site_root + "/" + relative;
  if (!home_fits_the_file(home))
    throw Error("FTP user " + login + ": its home " + python_repr(home) +
                " holds a control character or a \":\", which Pure-FTPd's password file cannot carry");
  std::string directory = make_subdirectory(site_root, subdir, WEB_USER).path;

  // Another job may import accounts at the same time: each reads the whole file, edits it and
  // replaces it, and pure-pw's own useradd and mkdb collide on their temporary files. So the
  // file is read, changed and turned into the database by one job at a time.
  std::optional<FileLock> locked;
  unlocked([&] { locked.emplace(PUREPASSWD); });
  // An account that pure-pw made for this job in an attempt that stopped later is finished, not
  // made again (pure-pw refuses a login the file holds).
  if (!(listed(progress, FTP_NEW_USERS, login) && has_login(login))) {
    std::string password = generated_password();
    RunOptions options;
    options.input = password + "\n" + password + "\n";
    CommandResult added = common::sh(
        std::vector<std::string>{PUREPW, "useradd", login, "-u", WEB_USER, "-d", directory, "-f", PUREPASSWD},
        options);
    if (added.code != 0) throw Error("pure-pw: " + tool_output(added));
    enlist(progress, FTP_NEW_USERS, login);
    save_progress();
  }
  set_hash(login, hash.get<std::string>());
  CommandResult built = common::sh(std::vector<std::string>{PUREPW, "mkdb", PUREDB, "-f", PUREPASSWD});
  if (built.code != 0) throw Error("pure-pw mkdb: " + tool_output(built));
  locked.reset();

  json site_id = site_ids.contains(to_lower_ascii(site)) ? site_ids[to_lower_ascii(site)] : json(0);
  json added = panel->add("ftps", "pid,name,password,path,status,ps,addtime",
                          json::array({site_id, login, "(imported, original password)", directory, "1",
                                       "Imported from " + python_str(require(m, "source")),
                                       local_time("%Y-%m-%d %X")}));
  // aaPanel answers a failed insert with its error text instead of the new row's id.
  if (!added.is_number_integer()) throw Error("aaPanel's ftps table could not be written: " + python_str(added));
  json item = {{"user", login}, {"path", directory}};
  // The customer's FTP client still logs in with the old name, which this server refuses.
  std::string renamed = login != user ? "FTP user " + user + " is " + login +
                                            " here: this server's FTP logins cannot hold @"
                                      : "";
  if (!renamed.empty()) item["warnings"] = json::array({renamed});
  report["ftp"].push_back(item);
  L("FTP user " + login + (login != user ? " (renamed from " + user + ")" : "") +
        " imported with its original password -> " + directory,
    "ok");
  if (!renamed.empty()) L(renamed, "warn");
}

}  // namespace hx::import
