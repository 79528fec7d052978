// The server check over aaPanel's PHP and Redis layout.
#include "hx_reqs/server_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_common/runner.h"

namespace hx::reqs {
namespace {

// The path exists, links followed.
bool path_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool all_digits(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A code read from a record: none, empty and false count as no code.
std::optional<std::string> code_of(const json& value, const char* key) {
  if (!python_truth(value)) return std::nullopt;
  if (!value.is_string()) throw TypeError(std::string(key) + " must be text");
  return value.get<std::string>();
}

const json& list_member(const json& record, const char* key) {
  static const json empty = json::array();
  auto it = record.find(key);
  if (it == record.end()) return empty;
  if (!it->is_array()) throw TypeError(std::string(key) + " must be a list");
  return *it;
}

// The names of `names` that `modules` lacks, in their order.
json lacking(const json& names, const std::set<std::string>& modules) {
  json out = json::array();
  for (const auto& name : names)
    if (!name.is_string() || !modules.count(name.get<std::string>())) out.push_back(name);
  return out;
}

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// Keeps a failed listing in a cache that keeps failures, and raises it as such.
void unlisted(ExtensionCache* cache, const std::string& ver, const std::string& why) {
  std::string reason =
      "The extensions of PHP " + ver.substr(0, 1) + "." + ver.substr(1) + " could not be listed: " + why;
  if (cache && cache->store_failure(ver, reason)) throw ExtensionsUnlisted(reason);
}

}  // namespace

const json& aapanel_ext() {
  static const json table = {
      {"fileinfo", "fileinfo"}, {"opcache", "opcache"}, {"exif", "exif"},       {"imagick", "imagemagick"},
      {"redis", "redis"},       {"igbinary", "igbinary"}, {"memcached", "memcached"}, {"apcu", "apcu"},
      {"mongodb", "mongodb"},   {"zstd", "zstd"},       {"swoole", "swoole"},   {"ioncube", "ioncube"},
  };
  return table;
}

bool ExtensionCache::store_failure(const std::string&, const std::string&) { return false; }

std::optional<std::string> ExtensionCache::find_failure(const std::string&) { return std::nullopt; }

std::optional<std::set<std::string>> MemoryExtensionCache::find(const std::string& ver) {
  auto it = sets_.find(ver);
  if (it == sets_.end()) return std::nullopt;
  return it->second;
}

void MemoryExtensionCache::store(const std::string& ver, const std::set<std::string>& modules) {
  sets_[ver] = modules;
}

std::vector<std::string> installed_php() {
  std::vector<std::string> codes;
  if (!is_dir(PHP_ROOT)) return codes;
  for (const auto& name : list_dir(PHP_ROOT))
    if (all_digits(name) && path_exists(PHP_ROOT + "/" + name + "/bin/php")) codes.push_back(name);
  std::sort(codes.begin(), codes.end());
  return codes;
}

std::set<std::string> php_modules(const std::string& ver, ExtensionCache* cache, double timeout) {
  if (cache) {
    if (auto known = cache->find(ver)) return *known;
    if (auto failure = cache->find_failure(ver)) throw ExtensionsUnlisted(*failure);
  }
  std::set<std::string> modules;
  std::string php = PHP_ROOT + "/" + ver + "/bin/php";
  if (path_exists(php)) {
    RunOptions options;
    options.timeout = timeout;
    CommandResult result;
    try {
      result = common::sh(std::vector<std::string>{php, "-m"}, options);
    } catch (const TimeoutError& e) {
      unlisted(cache, ver, "php -m did not answer within " + seconds_text(e.seconds()) + " seconds");
      throw;
    } catch (const OSError& e) {
      unlisted(cache, ver, std::string(e.what()) + ": " + e.filename().value_or(php));
      throw;
    }
    for (const auto& piece : split_lines_keep_ends(result.out)) {
      std::string line = pystr::lower(pystr::strip(piece));
      if (line.empty() || line[0] == '[') continue;
      modules.insert(line == "zend opcache" ? "opcache" : line);
    }
  }
  if (cache) cache->store(ver, modules);
  return modules;
}

bool redis_installed() {
  return path_exists("/www/server/redis/src/redis-server") || path_exists("/www/server/redis/bin/redis-server");
}

std::string pick_php(const std::optional<std::string>& want, const std::vector<std::string>& have,
                     const std::optional<std::string>& php_min) {
  if (have.empty()) return "00";
  std::string wanted = want.value_or("");
  std::string minimum = php_min.value_or("");
  std::string target = minimum > wanted ? minimum : wanted;
  if (std::find(have.begin(), have.end(), target) != have.end()) return target;
  const std::string floor = target.empty() ? "0" : target;
  std::optional<std::string> nearest;
  for (const auto& code : have)
    if (code > floor && (!nearest || code < *nearest)) nearest = code;
  if (nearest) return *nearest;
  return *std::max_element(have.begin(), have.end());
}

std::optional<json> check(const json& site, const std::vector<std::string>& have_php, ExtensionCache* cache,
                          double list_timeout) {
  if (!site.is_object()) throw TypeError("the site must be a record");
  auto found = site.find("needs");
  if (found == site.end() || !python_truth(*found)) return std::nullopt;
  const json& need = *found;
  if (!need.is_object()) throw TypeError("needs must be a record");

  std::optional<std::string> php_min = code_of(need.value("php_min", json()), "php_min");
  std::string php = pick_php(code_of(site.value("php", json()), "php"), have_php, php_min);
  std::set<std::string> modules;
  std::optional<std::string> unlisted_reason;
  try {
    if (php != "00") modules = php_modules(php, cache, list_timeout);
  } catch (const ExtensionsUnlisted& e) {
    unlisted_reason = e.what();
  }

  json missing = unlisted_reason ? json::array() : lacking(list_member(need, "exts"), modules);
  json recommended_missing = unlisted_reason ? json::array() : lacking(list_member(need, "recommended"), modules);
  json installable = json::array();
  for (const json* names : {&missing, &recommended_missing})
    for (const auto& name : *names)
      if (name.is_string() && aapanel_ext().contains(name.get<std::string>())) installable.push_back(name);

  json result = json::object();
  result["php"] = php;
  result["php_min"] = php_min.value_or("");
  result["why"] = need.contains("why") ? need["why"] : json::array();
  result["php_too_old"] = php_min.has_value() && (php == "00" || php < *php_min);
  result["missing"] = missing;
  result["recommended_missing"] = recommended_missing;
  result["redis_server_missing"] = python_truth(need.value("redis", json())) && !redis_installed();
  result["installable"] = installable;
  if (unlisted_reason) result["exts_unlisted"] = *unlisted_reason;
  return result;
}

}  // namespace hx::reqs
