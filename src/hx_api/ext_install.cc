// The extension plan of a job's chosen sites, the installer script and its detached start.
#include "hx_api/ext_install.h"

#include <algorithm>

#include "base/error.h"
#include "base/process.h"
#include "base/python_int.h"
#include "base/python_text.h"
#include "base/regex.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "base/utf8_chars.h"
#include "hx_common/paths.h"

namespace hx::api {

namespace {

// Turns a job's chosen sites into PHP extension installs. chosen_site_keys reads the chosen keys,
// and plan_extensions groups each chosen site's installable extensions under its PHP version.
// install_script writes a bash script that installs each extension through the installer and logs
// the result. start_detached runs that script in a session of its own and returns its pid.
const json& key_of(const json& site) {
  if (!site.is_object()) throw TypeError("a site must be a record");
  auto found = site.find("key");
  if (found == site.end()) throw KeyError("'key'");
  return *found;
}

// Membership goes by JSON equality, so 1 and "1" are different keys.
bool chosen(const std::vector<json>& keys, const json& key) {
  for (const auto& candidate : keys)
    if (candidate == key) return true;
  return false;
}

// Only JOBS + "/" followed by letters, digits and hyphens passes, since the directory is written
// into the script's shell lines; JOBS + "/../x" fails.
void check_job_dir(const std::string& dir) {
  static const Regex job_dir_form("[A-Za-z0-9-]+");
  const std::string prefix = common::JOBS + "/";
  if (!starts_with(dir, prefix) || !job_dir_form.full_match(dir.substr(prefix.size())))
    throw Error("bad job id");
}

// The first digit is the major version, e.g. ("redis", "74") gives "redis for PHP 7.4".
std::string label(const std::string& name, const std::string& ver) {
  return name + " for PHP " + ver.substr(0, 1) + "." + ver.substr(1);
}

}  // namespace

// Empty or unparsable text, a number and null all give an empty list, which plan_extensions reads
// as every site.
std::vector<json> chosen_site_keys(const std::string& argument) {
  std::vector<json> keys;
  json parsed = json::parse(argument.empty() ? "[]" : argument, nullptr, false);
  if (parsed.is_array()) {
    for (const auto& item : parsed) {
      // A list or a record cannot be a member of a set.
      if (item.is_array() || item.is_object()) return {};
      if (!chosen(keys, item)) keys.push_back(item);
    }
  } else if (parsed.is_object()) {
    for (const auto& [name, value] : parsed.items()) keys.push_back(name);
  } else if (parsed.is_string()) {
    const std::string& text = parsed.get_ref<const std::string&>();
    // Steps by UTF-8 code point, so "aéa" gives the keys "a" and "é".
    for (size_t i = 0; i < text.size();) {
      size_t start = i;
      next_code_point(text, i);
      json character = text.substr(start, i - start);
      if (!chosen(keys, character)) keys.push_back(character);
    }
  }
  return keys;
}

// Versions keep the order in which sites first name them. An entry is made only on a version's
// first installable name, so a version with nothing to install has none. A site that check
// rejects, or whose php is "00", adds nothing.
ExtPlan plan_extensions(const json& manifest, const std::vector<json>& keys,
                        const std::vector<std::string>& have, reqs::ExtensionCache& cache) {
  ExtPlan plan;
  auto sites = manifest.find("sites");
  if (sites == manifest.end()) throw KeyError("'sites'");
  if (!sites->is_array()) throw TypeError("the manifest's sites must be a list");
  for (const auto& site : *sites) {
    if (!keys.empty() && !chosen(keys, key_of(site))) continue;
    std::optional<json> check = reqs::check(site, have, &cache);
    if (!check || (*check)["php"] == "00") continue;
    std::string ver = (*check)["php"].get<std::string>();
    auto version = plan.begin();
    while (version != plan.end() && version->first != ver) ++version;
    for (const auto& name : (*check)["installable"]) {
      if (version == plan.end()) {
        plan.emplace_back(ver, std::set<std::string>());
        version = plan.end() - 1;
      }
      version->second.insert(name.get<std::string>());
    }
  }
  return plan;
}

std::string install_script(const std::string& dir, const ExtPlan& plan) {
  check_job_dir(dir);
  const std::string quoted_dir = shell_quote(dir);
  std::vector<std::string> lines = {
      "#!/bin/bash",
      "cd " + INSTALLER_DIR + " || exit 1",
      "LOG=" + quoted_dir + "/job.log",
      "say() { echo \"[$(date +%H:%M:%S)] $1\" >> $LOG; }",
  };
  ExtPlan sorted = plan;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [ver, names] : sorted) {
    // Each version code goes unquoted into paths and the php-fpm line, so it must be two or more
    // digits.
    if (!pystr::digits_only(ver) || ver.size() < 2) throw Error("bad PHP version code: " + ver);
    for (const auto& name : names) {
      // A name must have a package in aapanel_ext, because the name itself goes unquoted into the
      // grep pattern and the say lines.
      if (!reqs::aapanel_ext().contains(name)) throw Error("unknown PHP extension: " + name);
      const std::string package = reqs::aapanel_ext()[name].get<std::string>();
      lines.push_back("say \"Installing PHP extension " + label(name, ver) + " (this can take a few minutes) ...\"");
      lines.push_back("bash install_soft.sh 1 install " + shell_quote(package) + " " + shell_quote(ver) + " >> " +
                      quoted_dir + "/ext_install.out 2>&1");
      // The check matches the name in php -m's output, case-insensitively, alone or after "zend ".
      lines.push_back("if /www/server/php/" + ver + "/bin/php -m 2>/dev/null | grep -qiE \"^(zend )?" + name +
                      "$\"; then say \"OK    " + label(name, ver) + " installed\"; else say \"WARN  " +
                      label(name, ver) + " did not install; see " + dir + "/ext_install.out\"; fi");
    }
    // The version's FPM is reloaded once, after all of its extensions, and only when its init
    // script exists.
    lines.push_back("[ -x /etc/init.d/php-fpm-" + ver + " ] && /etc/init.d/php-fpm-" + ver + " reload >/dev/null 2>&1");
  }
  lines.push_back("say \"Extension installs finished.\"");
  lines.push_back("rm -f " + quoted_dir + "/ext.pid");
  return join(lines, "\n") + "\n";
}

long long start_detached(const std::string& script, int lock) {
  // The shell backgrounds the run and exits at once: the run makes itself a session of its own
  // (a background job of a non-interactive shell leads no process group, so setsid needs no
  // fork) and is handed to init. It holds the lock and runs the script without it.
  RunOptions options;
  // The limit applies only to the shell, which exits as soon as the run is backgrounded.
  options.timeout = 30;
  options.kept_fds = {lock};
  // $1 is the script and $2 the lock's descriptor number; echo $! prints the backgrounded run's
  // pid.
  CommandResult started = run(
      Command({"/bin/sh", "-c",
               "setsid nohup bash -c 'lock=$2; bash \"$1\" {lock}>&-; exit $?' install_exts \"$1\" \"$2\" "
               ">/dev/null 2>&1 & echo $!",
               "sh", script, std::to_string(lock)}),
      options);
  // A non-zero exit or output that is not an integer means the start failed.
  std::optional<int64_t> pid = pystr::read_int(started.out);
  if (started.code != 0 || !pid) throw Error("cannot start the extension installer: " + pystr::strip(started.err));
  return *pid;
}

}  // namespace hx::api
