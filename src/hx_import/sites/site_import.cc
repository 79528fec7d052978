// The website import of one chosen site: the existing-site test, the PHP choice and its
// warnings, the target directory, and the clean-up when the creation fails before aaPanel holds it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/files.h"
#include "base/python_value.h"
#include "base/text.h"
#include "base/tree_remove.h"
#include "hx_import/existing_names.h"
#include "hx_import/importer.h"
#include "hx_import/platform/layout.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"
#include "hx_import/sites/site_links.h"
#include "hx_import/sites/site_names.h"
#include "hx_import/sites/site_walk.h"
#include "hx_import/value_text.h"
#include "hx_reqs/server_check.h"

namespace hx::import {
namespace {

// Site folders that this job is filling: a folder listed here holds only what its copy put there.
const char* const SITE_DIRS = "site_dirs";

// rsync writes each file under "." + its name + "." + six random letters or digits and renames
// it when complete, so a copy killed in the middle of a file leaves that name behind. Before a
// killed copy goes on, every regular file so named is removed: one that the source really has is
// simply copied again. So is the link under whose temporary name a link of the site was being
// repointed after the copy.
class CopyLeftovers : public TreeVisitor {
 public:
  explicit CopyLeftovers(const std::string& root) : root_(root) {}

  void entry(int dir_fd, const std::string& name, const std::string& directory, unsigned char type) override {
    bool file = (type == DT_REG || type == DT_UNKNOWN) && temporary_name(name);
    bool link = (type == DT_LNK || type == DT_UNKNOWN) && repoint_temporary(name);
    if (!file && !link) return;
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failures.add(root_ + directory + "/" + name, errno);
      return;
    }
    if (((file && S_ISREG(st.st_mode)) || (link && S_ISLNK(st.st_mode))) && unlinkat(dir_fd, name.c_str(), 0) != 0 &&
        errno != ENOENT)
      failures.add(root_ + directory + "/" + name, errno);
  }

  void failed(const std::string& relative, int error) override { failures.add(root_ + relative, error); }

  WalkFailures failures;

 private:
  std::string root_;

  static bool temporary_name(const std::string& name) {
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
      char c = name[i];
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
  }
};

// "81" as 8.1.
std::string dotted(const std::string& code) { return code.empty() ? code : code.substr(0, 1) + "." + code.substr(1); }

std::string optional_code(const json& record, const std::string& key) {
  if (!record.is_object() || !record.contains(key) || !python_truth(record[key])) return "";
  return python_str(record[key]);
}

}  // namespace

bool site_folder_ours(const json& progress, const std::string& path) { return listed(progress, SITE_DIRS, path); }

void Importer::do_sites(Operations& self, const json& site) {
  if (!php) php = self.installed_php();
  const json& named = require(site, "domain");
  // Only text can be a host name: a null must not pass as the name "None".
  std::string given = python_str(named);
  if (!named.is_string() || !site_host_name(given)) throw Error("Invalid domain name for a site: " + given);
  // aaPanel keeps site names in lower case; every check, lookup and path uses that form.
  std::string domain = to_lower_ascii(given);
  std::string path = WWWROOT + "/" + domain;

  // An attempt killed during the copy left its folder part-filled: that folder is this job's own,
  // and the copy goes on into it. Any other non-empty folder is not ours to fill.
  bool ours = site_folder_ours(progress, path);
  bool present = exists(path) || is_dir(path);
  bool registered = site_row_exists(domain);
  ExistingOutcome existing = site_outcome(domain, path, registered, registered && listed(progress, "created_sites", domain),
                                          !registered && present && !ours && !list_dir(path).empty());
  if (registered) {
    if (existing.outcome == "fail") throw Error(existing.why);
    skip_item(*this, existing.why);
    site_ids[domain] = panel->field("sites", "name=?", domain, "id");
    json row_path = panel->field("sites", "name=?", domain, "path");
    site_paths[domain] = row_path.is_string() && !row_path.get<std::string>().empty() ? row_path : json(path);
    return;
  }

  std::string php_min = site.contains("needs") ? optional_code(site["needs"], "php_min") : "";
  std::string source_php = optional_code(site, "php");
  std::string chosen_php = reqs::pick_php(source_php, *php, php_min);
  bool below_min = !php_min.empty() && !source_php.empty() && source_php < php_min;
  if (!php_min.empty() && chosen_php != "00" && chosen_php < php_min)
    L(domain + ": needs PHP " + dotted(php_min) + " or newer, but the newest installed is " + chosen_php +
          "; the site may not run until you install it",
      "warn");
  else if (!php_min.empty() && !source_php.empty() && chosen_php != source_php && below_min)
    L(domain + ": source used PHP " + source_php + ", but its Composer packages need " + dotted(php_min) +
          " or newer; using PHP " + chosen_php,
      "warn");
  if (!source_php.empty() && chosen_php != source_php && !below_min)
    L(domain + ": PHP " + source_php + " is not installed, using PHP " + chosen_php, "warn");

  L(domain + ": copying files (" + field_text(site, "size_mb", "?") + " MB) ...");

  if (existing.outcome == "fail") throw Error(existing.why);
  // Recorded before anything is made or copied, so that no kill can leave the folder unclaimed.
  if (!ours) {
    enlist(progress, SITE_DIRS, path);
    save_progress();
  } else if (present) {
    CopyLeftovers leftovers(path);
    walk_tree(path, leftovers);
    // A leftover that stays is only a stray file in the site; the copy goes on.
    if (leftovers.failures.count)
      L(domain + ": the interrupted copy's unfinished files could not all be removed (" +
            std::to_string(leftovers.failures.count) + " failure(s)): " + leftovers.failures.first_error,
        "warn");
  }
  if (!present) make_dirs(path, 0777);

  try {
    self.create_site(site, domain, path, chosen_php);
  } catch (...) {
    // Until aaPanel holds the site, its directory is ours to remove, so that a later run finds a
    // clean place; once registered, the site and its files stay.
    if (!site_row_exists(domain)) {
      try {
        // The folder holds what the source sent: removed by the walk that follows no link and
        // enters no other mount. What stays is still ours, for the next attempt to fill.
        TreeRemoval removal = remove_tree(path);
        if (removal.failures == 0) {
          unlist(progress, SITE_DIRS, path);
          save_progress();
        } else {
          L(domain + ": the failed site's folder could not all be removed: " + removal.first_error, "warn");
        }
      } catch (...) {
      }
    }
    throw;
  }
  // Registered and finished: aaPanel's row now keeps a later attempt away from the folder.
  unlist(progress, SITE_DIRS, path);
  save_progress();
}

std::optional<std::string> Importer::site_path(const std::string& name) {
  std::string domain = to_lower_ascii(name);
  if (site_paths.contains(domain)) return python_str(site_paths[domain]);
  json path = panel->field("sites", "name=?", domain, "path");
  if (!python_truth(path)) return std::nullopt;
  return python_str(path);
}

}  // namespace hx::import
