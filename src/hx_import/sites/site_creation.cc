// Site creation: the copy of a site's files, its registration in aaPanel, and the fix-ups that
// follow (default pages, ownership, running directory, rewrite rules, old paths, Laravel caches,
// certificate), ending with its report entry.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/copy_receiver.h"
#include "base/error.h"
#include "base/files.h"
#include "base/job_lock_fd.h"
#include "base/python_value.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "base/tree_remove.h"
#include "hx_common/remote.h"
#include "hx_common/runner.h"
#include "hx_common/site_user.h"
#include "hx_import/copies/copy_budget.h"
#include "hx_import/copies/received_tree.h"
#include "hx_import/copies/tree_safety.h"
#include "hx_import/importer.h"
#include "hx_import/platform/layout.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"
#include "hx_import/sites/cert_chain.h"
#include "hx_import/sites/site_links.h"
#include "hx_import/sites/site_names.h"
#include "hx_import/value_text.h"

namespace hx::import {
namespace {

constexpr double COPY_TIMEOUT = 86400;
// The check on the source of the folder that a remote copy reads.
constexpr double ENTER_TIMEOUT = 60;
// rsync's exit code when some files could not be transferred.
constexpr int RSYNC_PARTIAL = 23;
constexpr double ARTISAN_TIMEOUT = 120;
const std::vector<std::string> DEFAULT_PAGES = {"index.html", "404.html", "502.html"};
// Names that aaPanel writes into a new site's directory.
const std::vector<std::string> PANEL_WRITTEN = {"index.html", "404.html", "502.html", ".htaccess", ".user.ini"};
const std::vector<std::string> ARTISAN_COMMANDS = {"config:clear", "route:clear", "view:clear", "event:clear"};

bool present(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool regular_file_here(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The last `count` characters (not bytes) of a text.
std::string last_chars(const std::string& text, size_t count) {
  size_t start = text.size();
  for (size_t seen = 0; start > 0 && seen < count;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(start);
}

// What a failed command said, for a message.
std::string output_tail(const CommandResult& result) {
  std::string said = strip(result.err);
  if (said.empty()) said = strip(result.out);
  return last_chars(said, 400);
}

std::string template_for(const std::string& app) {
  if (app == "wordpress") return "wordpress.conf";
  if (app == "laravel") return "laravel5.conf";
  return "";
}

// The JSON text of AddSite's "webname", as the host's json.dumps writes it.
std::string webname(const std::string& domain, const std::vector<std::string>& aliases) {
  auto quoted = [](const std::string& text) { return json(text).dump(-1, ' ', true); };
  std::string list;
  for (size_t i = 0; i < aliases.size(); ++i) list += (i ? ", " : "") + quoted(aliases[i]);
  return "{\"domain\": " + quoted(domain) + ", \"domainlist\": [" + list + "], \"count\": " +
         std::to_string(aliases.size()) + "}";
}

std::vector<std::string> exclude_patterns(const json& files) {
  std::vector<std::string> patterns;
  if (files.contains("exclude") && files["exclude"].is_array()) {
    for (const auto& entry : files["exclude"]) {
      std::string name = python_str(entry);
      size_t start = name.find_first_not_of('/');
      if (start == std::string::npos) continue;
      // Anchored at the top of the copy: the entry names that one path under the source.
      std::string pattern(1, '/');
      pattern.append(name, start, std::string::npos);
      patterns.push_back(std::move(pattern));
    }
  }
  // aaPanel manages .user.ini itself: none is copied, from any depth.
  patterns.push_back(".user.ini");
  return patterns;
}

// `argv`, a command that runs as another user, started by a root shell that holds the job's
// lock for it and waits for it: the command gets neither the descriptor nor the variable that
// names it, so no process of that user can release the job's lock or keep it. The shell's final
// "exit" keeps it from replacing itself with the command.
std::vector<std::string> without_job_lock(std::vector<std::string> argv) {
  std::optional<int> fd = job_lock_fd();
  std::vector<std::string> wrapped{"/bin/bash", "-c",
                                   std::string("unset ") + kJobLockVariable + "; lock=$1; shift; \"$@\"" +
                                       (fd ? " {lock}<&-" : "") + "; exit $?",
                                   "bash", fd ? std::to_string(*fd) : ""};
  wrapped.insert(wrapped.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return wrapped;
}

// The system user on the source whose rights the site's files are read with, and its home, the
// webspace they must lie in.
common::SiteUser site_user(const json& site, const std::string& domain) {
  common::SiteUser user{text_or(site, "sysuser_login"), strip_trailing_slashes(text_or(site, "sysuser_home"))};
  if (user.login.empty() || user.webspace.empty())
    throw Error(domain + ": the scan named no system user with a home on the source for this site, whose files "
                         "are read with that user's rights; scan the source again");
  if (!common::Remote::valid_user(user.login))
    throw Error(domain + ": the site's system user " + python_repr(decode_replace(user.login)) +
                " is not a user name");
  return user;
}

// The copied folder as the site's user finds it on the source, once every link on the way is
// followed; it must lie inside the webspace. The copy holds the same bound itself: this check
// gives its failure a message.
std::string enter_on_source(RemoteCopy& source, const common::SiteUser& user, const std::string& folder,
                            const std::string& domain) {
  CommandResult entered = source.run(common::as_site_user(user, folder, "pwd -P"), ENTER_TIMEOUT);
  std::string said = entered.code == common::kFolderOutside ? entered.err : entered.out;
  if (ends_with(said, "\n")) said.pop_back();
  std::string shown = python_repr(decode_replace(folder));
  switch (entered.code) {
    case 0:
      return said;
    case common::kFolderOutside:
      throw Error(domain + ": the document root " + shown + " leads to " + python_repr(decode_replace(said)) +
                  " on the source, outside the subscription's webspace " +
                  python_repr(decode_replace(user.webspace)) + "; its files are not copied");
    case common::kFolderUnreachable:
      throw Error(domain + ": the document root " + shown + " cannot be entered as the site's system user " +
                  python_repr(user.login) + " on the source: " + output_tail(entered));
    case common::kNoSiteUser:
      throw Error(domain + ": " + output_tail(entered));
    default:
      throw Error(domain + ": the document root " + shown + " could not be checked on the source: " +
                  output_tail(entered));
  }
}

// The files and folders that rsync's sender could not read, named as it named them.
struct Unreadable {
  std::vector<std::string> names;
};
// Of them, the warning names this many; the job log lists them all.
constexpr size_t kUnreadableShown = 20;

// When every error that rsync reported is one of its sender's that a file or folder may not be
// read, those; otherwise nothing. rsync names its side on newer versions, and
// older ones are known by what failed; its own summary lines carry "rsync error:".
std::optional<Unreadable> unreadable_only(const std::string& errors) {
  static const std::vector<std::string> SENDER_STEPS = {"send_files failed to open ", "opendir ", "readlink_stat(",
                                                        "link_stat ", "change_dir "};
  Unreadable found;
  for (const std::string& line : split_lines_keep_ends(errors)) {
    std::string said = strip(line);
    if (said.empty() || starts_with(said, "rsync error:")) continue;
    if (!starts_with(said, "rsync: ") || !ends_with(said, ": Permission denied (13)")) return std::nullopt;
    std::string step = said.substr(7);
    if (starts_with(step, "[sender] "))
      step = step.substr(9);
    else if (std::none_of(SENDER_STEPS.begin(), SENDER_STEPS.end(),
                          [&](const std::string& known) { return starts_with(step, known); }))
      return std::nullopt;
    size_t open = step.find('"'), close = step.rfind('"');
    found.names.push_back(open != std::string::npos && close > open ? step.substr(open + 1, close - open - 1) : step);
  }
  if (found.names.empty()) return std::nullopt;
  return found;
}

// The parents of receiving folders that this job made (received_tree.h): one listed here holds
// only what a copy received.
const char* const RECEIVING_DIRS = "receiving_dirs";

// Removes a receiving folder's parent with what it holds, without following a link.
void end_receiving(Importer& importer, const std::string& parent) {
  TreeRemoval removal = remove_tree(parent);
  if (removal.failures) {
    importer.L("the copy's receiving folder " + parent + " could not all be removed: " + removal.first_error, "warn");
    return;
  }
  unlist(importer.progress, RECEIVING_DIRS, parent);
  importer.save_progress();
}

// A new receiving folder's parent beside the site's folder, recorded before it is made; those
// that an attempt killed during its copy left are removed first (no copy of the job runs beside).
std::string begin_receiving(Importer& importer, const std::string& path) {
  if (importer.progress.contains(RECEIVING_DIRS) && importer.progress[RECEIVING_DIRS].is_array()) {
    json left = importer.progress[RECEIVING_DIRS];
    for (const auto& parent : left)
      if (parent.is_string()) end_receiving(importer, parent.get<std::string>());
  }
  std::string parent = new_receiving_parent(path);
  enlist(importer.progress, RECEIVING_DIRS, parent);
  importer.save_progress();
  make_receiving_parent(parent);
  return parent;
}

// Whether the running directory `run_path` names a folder inside the site's folder `path`: no
// part of it leads up.
bool run_folder_here(const std::string& path, const std::string& run_path) {
  for (size_t start = 0; start <= run_path.size();) {
    size_t end = std::min(run_path.find('/', start), run_path.size());
    if (run_path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  struct stat st;
  return stat((path + "/" + run_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void Importer::create_site(Operations& self, const json& site, const std::string& domain, const std::string& path,
                           const std::string& php) {
  const json& files = require(site, "files");
  std::string mode = python_str(require(files, "mode"));
  std::string source = strip_trailing_slashes(python_str(require(files, "src")));
  std::vector<std::string> excludes = exclude_patterns(files);

  // 1-2. Copy, received by an unprivileged uid into a fresh folder beside the site's, which root
  // takes over and merges into the site's folder once no process of that uid is left; no more
  // than the scan measured, with a margin, and never below the disk floor.
  std::string site_parent = strip_trailing_slashes(path);
  site_parent = site_parent.substr(0, std::max<size_t>(site_parent.rfind('/'), 1));
  const std::string what = "copy of " + domain;
  CopyBudget budget = copy_budget(site, site_parent, what);
  std::string receiving = begin_receiving(*this, path);
  std::string folder = receiving + "/" + kReceivedName;
  CommandResult copied;
  std::string real_source;  // where the source's folder really lies, once a remote copy has entered it
  try {
    if (mode == "local") {
      // Root's rsync reads the job's own unpacked tree and sends; the receiver writes.
      std::vector<std::string> shell_words;
      for (const auto& word : received_local_shell(folder, budget.bounds)) shell_words.push_back(shell_quote(word));
      std::vector<std::string> argv = {"rsync"};
      argv.insert(argv.end(), common::COPY_OPTIONS.begin(), common::COPY_OPTIONS.end());
      // Hard links within the site stay links; the received tree holds every name.
      argv.push_back("-H");
      argv.insert(argv.end(), {"-e", join(shell_words, " ")});
      for (const auto& pattern : excludes) {
        argv.push_back("--exclude");
        argv.push_back(pattern);
      }
      argv.insert(argv.end(), {"--", source + "/", "receiver:."});
      RunOptions options;
      options.timeout = COPY_TIMEOUT;
      copied = common::sh(argv, options);
    } else {
      if (!remote) throw Error("file copy failed: this import has no connection to the source server");
      common::SiteUser owner = site_user(site, domain);
      real_source = enter_on_source(*remote, owner, source, domain);
      if (real_source != source)
        L(domain + ": the document root " + python_repr(decode_replace(source)) + " is " +
          python_repr(decode_replace(real_source)) + " on the source; copied from there");
      copied = remote->rsync_from(source + "/", folder + "/", excludes, COPY_TIMEOUT, true, &owner,
                                  budget.bounds.budget);
      if (common::source_stopped(copied)) throw Error("file copy failed: " + common::source_stopped_message());
      // What the site's own user may not read is what the customer could not read either.
      if (copied.code == RSYNC_PARTIAL) {
        if (std::optional<Unreadable> unreadable = unreadable_only(copied.err)) {
          const std::vector<std::string>& names = unreadable->names;
          std::string shown;
          for (size_t i = 0; i < names.size() && i < kUnreadableShown; ++i)
            shown += (i ? ", " : "") + python_repr(decode_replace(names[i]));
          bool all_shown = names.size() <= kUnreadableShown;
          L(domain + ": " + std::to_string(names.size()) + " file(s) or folder(s) that its system user " +
                python_repr(owner.login) + " may not read on the source were left out: " + shown +
                (all_shown ? "" : ", ... (the first " + std::to_string(kUnreadableShown) + "; all are listed below)"),
            "warn");
          if (!all_shown)
            for (const std::string& name : names)
              L(domain + ": left out, not readable by " + python_repr(owner.login) + " on the source: " +
                python_repr(decode_replace(name)));
          copied.code = 0;
        }
      }
    }
    if (std::optional<std::string> stopped = copy_stopped(copied, budget, what)) throw Error(*stopped);
    if (copied.code != 0 && copied.code != 24) throw Error("file copy failed: " + last_chars(strip(copied.err), 400));
    take_over(folder);
    merge_into(folder, path);
  } catch (...) {
    end_receiving(*this, receiving);
    throw;
  }
  end_receiving(*this, receiving);
  // A source may hold device nodes, FIFOs or setuid programs; none of them belongs in a web root.
  TreeCleanup cleanup = drop_special_files_and_setid(path);
  if (cleanup.special_files_removed || cleanup.setid_bits_dropped)
    L(domain + ": left out " + std::to_string(cleanup.special_files_removed) + " special file(s) and cleared " +
          std::to_string(cleanup.setid_bits_dropped) + " setuid/setgid bit(s) from the source's files",
      "warn");
  if (cleanup.failures)
    L(domain + ": the copied files could not all be checked for special files and setuid/setgid bits (" +
          std::to_string(cleanup.failures) + " failure(s)): " + cleanup.first_error,
      "warn");
  // The web server follows links, and every site is served as the same user: a link out of the
  // site would serve another site's files. Checked while the tree is still root's alone.
  std::string old = strip_trailing_slashes(text_or(site, "docroot_src"));
  // The files came from the folder's real place: the absolute links that name it (as PHP writes
  // real paths) mean the copy as much as those through the document root.
  std::vector<std::string> old_roots = {old};
  if (!real_source.empty() && real_source != source) old_roots.push_back(real_source);
  SiteLinks links = confine_links(path, old_roots);
  for (const SiteLinks::Removed& link : links.removed)
    L(domain + ": removed the symbolic link " + python_repr(decode_replace(link.path)) + " -> " +
          python_repr(decode_replace(link.target)) + ", which " + link.reason,
      "warn");
  if (links.removed_count > static_cast<long long>(links.removed.size()))
    L(domain + ": removed " + std::to_string(links.removed_count - static_cast<long long>(links.removed.size())) +
          " further symbolic links that lead out of the site or never end",
      "warn");
  if (links.repointed)
    L(domain + ": " + std::to_string(links.repointed) + " symbolic link(s) into the old document root " +
      python_repr(decode_replace(old)) + " now point to the same place in " + path);
  // A link that could not be checked may lead anywhere: the site is not served with it.
  if (links.failures.count)
    throw Error(domain + ": the copied files could not all be checked for symbolic links that lead out of the site (" +
                std::to_string(links.failures.count) + " failure(s)): " + links.failures.first_error);
  // aaPanel writes these names in the new site and would follow a link there out of the tree.
  for (const auto& name : remove_links(path, PANEL_WRITTEN))
    L(domain + ": " + name + " from the source is a symbolic link; removed (aaPanel writes this file)", "warn");

  // 3. Pages the source had.
  std::vector<bool> had_page;
  for (const auto& page : DEFAULT_PAGES) had_page.push_back(exists(path + "/" + page));

  // 4. Aliases that aaPanel does not know yet.
  std::vector<std::string> aliases;
  if (site.contains("aliases") && site["aliases"].is_array())
    for (const auto& alias : site["aliases"]) {
      std::string name = to_lower_ascii(python_str(alias));
      // An alias reaches the web server's configuration as the domain does.
      if (!alias.is_string() || !site_host_name(name)) {
        L(domain + ": alias " + python_repr(python_str(alias)) + " is not a host name; left out", "warn");
        continue;
      }
      if (panel->count("domain", "name=?", name) == 0) aliases.push_back(name);
    }

  // 5. Registration.
  PanelAnswer added = panel->site("AddSite", {{"webname", webname(domain, aliases)},
                                              {"path", path},
                                              {"type_id", "0"},
                                              {"type", "PHP"},
                                              {"version", php},
                                              {"port", "80"},
                                              {"ps", "Imported from " + python_str(m["source"])},
                                              {"ftp", "false"},
                                              {"sql", "false"},
                                              {"codeing", "utf8"},
                                              {"project_type", "PHP"}});
  if (refused(added)) throw Error("AddSite: " + field_text(added.value, "msg"));

  // 6. The new site's id.
  json id = panel->field("sites", "name=?", domain, "id");
  if (!python_truth(id)) throw Error("AddSite returned " + added.text);
  site_ids[domain] = id;
  site_paths[domain] = path;
  mark_created(domain, true);

  // AddSite adds the aliases one by one and leaves out, without a word, one that it refuses.
  std::vector<std::string> added_aliases;
  for (const auto& alias : aliases) {
    json owner = panel->field("domain", "name=?", alias, "pid");
    if (python_truth(owner) && python_str(owner) == python_str(id))
      added_aliases.push_back(alias);
    else
      L(domain + ": aaPanel did not add the alias " + alias + " to the site; it was created without it", "warn");
  }

  // 7. aaPanel's default pages where the source had none.
  for (size_t i = 0; i < DEFAULT_PAGES.size(); ++i) {
    std::string page = path + "/" + DEFAULT_PAGES[i];
    if (!had_page[i] && exists(page) && unlink(page.c_str()) != 0) raise_errno(page);
  }

  // 8. The source's own .user.ini, kept beside aaPanel's.
  std::string source_ini = source + "/.user.ini";
  if (mode == "local" && regular_file_here(source_ini)) {
    // The name may hold a link copied from the source: replace it, never write through it.
    CommandResult saved = common::sh(
        std::vector<std::string>{"cp", "-T", "--remove-destination", source_ini, path + "/.user.ini.imported"});
    if (saved.code == 0)
      L(domain + ": original .user.ini saved as .user.ini.imported (aaPanel manages .user.ini)", "warn");
    else
      L(domain + ": original .user.ini could not be saved: " + output_tail(saved), "warn");
  }

  // 13. Old paths, while the tree is root's: no file that the rewrite reads or replaces can be
  // changed by the site's user meanwhile.
  if (!old.empty() && old != path) {
    path_map.emplace_back(old, path);
    rewrite_failures = WalkFailures();
    long long changed = self.rewrite_paths(path, {{old, path}});
    if (changed > 0)
      L(domain + ": updated old path " + python_repr(decode_replace(old)) + " -> " + path + " in " +
        std::to_string(changed) + " config file(s)");
    if (rewrite_failures.count)
      L(domain + ": the old path could not be looked for or updated in every file (" +
            std::to_string(rewrite_failures.count) + " failure(s)): " + rewrite_failures.first_error,
        "warn");
  }

  // 9-10. Ownership; aaPanel's .user.ini stays root's and immutable. The tree is www's from here
  // on, so the file is reached only in a way that a link put in its place cannot redirect.
  common::sh(std::vector<std::string>{"chown", "-R", WEB_USER + ":" + WEB_USER, path});
  seal_as_root(path, ".user.ini");
  std::string quoted = shell_quote(path);

  // 11. Running directory.
  std::string run_path = text_or(site, "run_path");
  if (!run_path.empty() && run_path != "/" && !run_folder_here(path, run_path)) {
    L(domain + ": running directory " + python_repr(decode_replace(run_path)) +
          " is no folder of the site; not set, the site is served from its root",
      "warn");
  } else if (!run_path.empty() && run_path != "/") {
    // aaPanel sets any folder, even one that does not exist.
    PanelAnswer set = panel->site("SetSiteRunPath", {{"id", python_str(id)}, {"runPath", run_path}});
    if (refused(set))
      L(domain + ": running directory " + run_path + " not set: " + field_text(set.value, "msg"), "warn");
    else
      L(domain + ": running directory set to " + run_path);
  }

  // 12. Rewrite rules: Nginx's come from aaPanel's template; Apache reads the site's .htaccess.
  std::string app = text_or(site, "app");
  std::string template_name = template_for(app);
  if (present(NGINX_BIN)) {
    std::string template_file = REWRITE_TEMPLATES + template_name;
    if (!template_name.empty() && present(template_file)) {
      CommandResult copied_rules =
          common::sh(std::vector<std::string>{"cp", template_file, SITE_REWRITE_DIR + domain + ".conf"});
      if (copied_rules.code == 0)
        L(domain + ": " + app + " detected, Nginx rewrite rules applied");
      else
        L(domain + ": " + app + " detected, but the Nginx rewrite rules could not be applied: " +
              output_tail(copied_rules),
          "warn");
    } else if (site.contains("has_htaccess") && python_truth(site["has_htaccess"])) {
      L(domain + ": has .htaccess; Nginx ignores it, check the URL rewrite page for this site", "warn");
    }
  }

  // 14. Laravel caches, as the web user. runuser stays in the session the runner made for the
  // command, so that its time-out ends the site's own code too; su -c would start a session of
  // its own, out of the time-out's reach.
  if (present(path + "/artisan")) {
    bool all_ok = true;
    for (const auto& command : ARTISAN_COMMANDS) {
      RunOptions options;
      options.timeout = ARTISAN_TIMEOUT;
      CommandResult result = common::sh(
          without_job_lock({"runuser", "-u", WEB_USER, "--", "/bin/bash", "-c",
                            "cd " + quoted + " && /www/server/php/" + php + "/bin/php artisan " + command}),
          options);
      if (result.code != 0) {
        all_ok = false;
        L(domain + ": php artisan " + command + " failed: " + output_tail(result), "warn");
      }
    }
    if (all_ok) L(domain + ": Laravel caches cleared (config, routes, views, events)");
  }

  // 15. Certificate.
  const json ssl = site.contains("ssl") && site["ssl"].is_object() ? site["ssl"] : json();
  if (!ssl.is_null() && !text_or(ssl, "key").empty() && !text_or(ssl, "cert").empty()) {
    if (ssl.contains("expired") && python_truth(ssl["expired"])) {
      L(domain + ": SSL certificate expired (" + field_text(ssl, "not_after") +
            "), not installed; issue Let's Encrypt after DNS points here",
        "warn");
    } else {
      // aaPanel takes the chain only with each certificate followed by the one that signed it.
      OrderedChain certificate = order_chain(text_or(ssl, "cert"), text_or(ssl, "chain"));
      if (certificate.left_out)
        L(domain + ": " + std::to_string(certificate.left_out) +
              " certificate(s) of the chain that do not lead up from the site's certificate were left out",
          "warn");
      PanelAnswer installed = panel->site(
          "SetSSL", {{"type", "1"}, {"siteName", domain}, {"key", text_or(ssl, "key")}, {"csr", certificate.text}});
      if (refused(installed))
        L(domain + ": SSL install failed: " + field_text(installed.value, "msg"), "warn");
      else
        L(domain + ": SSL certificate installed (valid until " + field_text(ssl, "not_after") + ")");
    }
  }

  // 16. Done: the site no longer counts as unfinished, and it enters the report.
  mark_created(domain, false);
  json entry = json::object();
  entry["domain"] = domain;
  entry["path"] = path;
  entry["php"] = php;
  entry["aliases"] = added_aliases;
  report["sites"].push_back(entry);
  L("Site " + domain + " imported", "ok");
}

}  // namespace hx::import
