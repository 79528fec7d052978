// The server check over aaPanel's PHP and Redis layout.
#include "hx_reqs/server_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>

#include "base/error.h"
#include "base/files.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/text.h"
#include "base/process.h"
#include "hx_common/runner.h"

namespace hx::reqs {
namespace {

// The path exists, links followed.
bool path_exists(const std::string& path) {
  // Any stat failure, not only a missing entry, counts as absent; a link whose target is gone is
  // absent too, since stat follows links.
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Only ASCII digits pass and an empty name fails, so installed_php accepts directory names such as
// "81" and skips names such as "8.1" or "php81".
bool all_digits(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A code read from a record: none, empty and false count as no code.
std::optional<std::string> code_of(const json& value, const char* key) {
  // Null, false, "", 0 and empty lists or records give no code; any other value that is not text,
  // such as the number 81, raises TypeError rather than being converted.
  if (!python_truth(value)) return std::nullopt;
  if (!value.is_string()) throw TypeError(std::string(key) + " must be text");
  return value.get<std::string>();
}

// An absent key gives the shared static empty list, so the returned reference stays valid after
// the call.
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
  // A name that is not text is always reported as lacking, since the module set holds only texts.
  for (const auto& name : names)
    if (!name.is_string() || !modules.count(name.get<std::string>())) out.push_back(name);
  return out;
}

// Uses the stream's default formatting: 30 gives "30", 0.5 gives "0.5".
std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

std::string unlisted_reason(const std::string& ver, const std::string& why) {
  // The first character of the code is taken as the major version: "81" gives "8.1", "74" gives
  // "7.4".
  return "The extensions of PHP " + ver.substr(0, 1) + "." + ver.substr(1) + " could not be listed: " + why;
}

// Keeps a failed listing in a cache that keeps failures, and raises it as such.
void unlisted(ExtensionCache* cache, const std::string& ver, const std::string& why) {
  std::string reason = unlisted_reason(ver, why);
  // Raises only when a cache is given and keeps failures; otherwise it returns, and php_modules
  // rethrows the runner's own error.
  if (cache && cache->store_failure(ver, reason)) throw ExtensionsUnlisted(reason);
}

// "81" gives "/www/server/php/81/bin/php".
std::string php_of(const std::string& ver) { return PHP_ROOT + "/" + ver + "/bin/php"; }

// The extension set of a `php -m` listing.
std::set<std::string> listed_modules(const std::string& listing) {
  std::set<std::string> modules;
  for (const auto& piece : split_lines_keep_ends(listing)) {
    std::string line = pystr::lower(pystr::strip(piece));
    // Lines that start with '[' are php -m section headers such as "[PHP Modules]"; Zend OPcache
    // can be listed again under the Zend section, and the set keeps one entry.
    if (line.empty() || line[0] == '[') continue;
    modules.insert(line == "zend opcache" ? "opcache" : line);
  }
  return modules;
}

// One version's `php -m`, started for a listing of several versions at once.
struct Listing {
  std::string ver;
  std::unique_ptr<Process> process;
  OutputTail out;
  int pipes[2] = {-1, -1};  // standard output, standard error; -1 once at their end
};

// Reads what the pipes hold now; false once the standard output has passed the cap.
bool drain(Listing& listing) {
  char buffer[65536];
  // Standard error is read and dropped so that a full error pipe cannot block the child; only
  // standard output is kept and capped.
  for (int& fd : listing.pipes) {
    while (fd >= 0) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The pipes are non-blocking, so EAGAIN means "nothing more for now" and the next pipe is
      // read; a zero read or any other error marks that pipe ended.
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        fd = -1;
        break;
      }
      if (&fd == &listing.pipes[0]) {
        listing.out.append(buffer, static_cast<size_t>(n));
        if (listing.out.over_cap()) return false;
      }
    }
  }
  return true;
}

// Reads and waits for the started listings until each has ended or `deadline` has passed, and
// stores what each gave in `cache`.
void wait_for_listings(std::vector<Listing>& listings, ExtensionCache& cache,
                       std::chrono::steady_clock::time_point deadline, double timeout) {
  using clock = std::chrono::steady_clock;
  // Kills and then reaps the process before recording the failure; resetting the pointer makes
  // every later pass skip this listing.
  auto give_up = [&](Listing& listing, const std::string& why) {
    listing.process->kill();
    listing.process->wait();
    cache.store_failure(listing.ver, unlisted_reason(listing.ver, why));
    listing.process.reset();
  };
  for (;;) {
    Listing* waiting = nullptr;
    const auto now = clock::now();
    for (auto& listing : listings) {
      if (!listing.process) continue;
      // Whatever a listing that has ended wrote is in its pipes now.
      bool ended = listing.process->wait_for(0).has_value();
      if (!drain(listing)) {
        give_up(listing, cut_answer("php"));
      } else if (ended) {
        cache.store(listing.ver, listed_modules(universal_newlines(decode_replace(listing.out.take()))));
        listing.process.reset();
      } else if (now >= deadline) {
        give_up(listing, "php -m did not answer within " + seconds_text(timeout) + " seconds");
      } else if (!waiting) {
        waiting = &listing;
      }
    }
    // No listing is still running: each one has been stored either as an answer or as a failure.
    if (!waiting) break;
    // A short wait on one of them, through the host's cooperative wait, then all are read again.
    double left = std::chrono::duration<double>(deadline - clock::now()).count();
    // Waits at most 20 ms, on the first running listing only, and then drains them all again; with
    // 5 s left the wait is 0.02, and with the deadline passed it is 0.
    waiting->process->wait_for(std::clamp(left, 0.0, 0.02));
  }
}

}  // namespace

// Only imagick maps to a different package name, "imagemagick"; check offers only names that are
// keys here.
const json& aapanel_ext() {
  static const json table = {
      {"fileinfo", "fileinfo"}, {"opcache", "opcache"}, {"exif", "exif"},       {"imagick", "imagemagick"},
      {"redis", "redis"},       {"igbinary", "igbinary"}, {"memcached", "memcached"}, {"apcu", "apcu"},
      {"mongodb", "mongodb"},   {"zstd", "zstd"},       {"swoole", "swoole"},   {"ioncube", "ioncube"},
  };
  return table;
}

// The base cache keeps no failures, so php_modules lets the runner's errors through.
bool ExtensionCache::store_failure(const std::string&, const std::string&) { return false; }

std::optional<std::string> ExtensionCache::find_failure(const std::string&) { return std::nullopt; }

std::optional<std::set<std::string>> MemoryExtensionCache::find(const std::string& ver) {
  auto it = sets_.find(ver);
  if (it == sets_.end()) return std::nullopt;
  return it->second;
}

void MemoryExtensionCache::store(const std::string& ver, const std::set<std::string>& modules) {
  // A new listing replaces any earlier set for the same version.
  sets_[ver] = modules;
}

std::vector<std::string> installed_php() {
  std::vector<std::string> codes;
  // A missing root gives no versions, which pick_php turns into "00".
  if (!is_dir(PHP_ROOT)) return codes;
  for (const auto& name : list_dir(PHP_ROOT))
    if (all_digits(name) && path_exists(PHP_ROOT + "/" + name + "/bin/php")) codes.push_back(name);
  std::sort(codes.begin(), codes.end());
  return codes;
}

std::set<std::string> php_modules(const std::string& ver, ExtensionCache* cache, double timeout) {
  if (cache) {
    // A stored answer takes precedence over a stored failure, and a stored failure raises without
    // starting php again.
    if (auto known = cache->find(ver)) return *known;
    if (auto failure = cache->find_failure(ver)) throw ExtensionsUnlisted(*failure);
  }
  std::set<std::string> modules;
  std::string php = php_of(ver);
  // A missing executable gives an empty set, which is still cached, so the path is not checked
  // again for this version.
  if (path_exists(php)) {
    RunOptions options;
    options.timeout = timeout;
    CommandResult result;
    try {
      result = common::sh(std::vector<std::string>{php, "-m"}, options);
    } catch (const TimeoutError& e) {
      unlisted(cache, ver, "php -m did not answer within " + seconds_text(e.seconds()) + " seconds");
      // The rethrow is reached only when the cache does not keep failures, because unlisted has
      // already raised ExtensionsUnlisted otherwise.
      throw;
    } catch (const OSError& e) {
      unlisted(cache, ver, std::string(e.what()) + ": " + e.filename().value_or(php));
      throw;
    }
    modules = listed_modules(result.out);
  }
  if (cache) cache->store(ver, modules);
  return modules;
}

void list_extensions(const std::vector<std::string>& versions, ExtensionCache& cache, double timeout) {
  using clock = std::chrono::steady_clock;
  // One deadline for all listings, converted from fractional seconds to the steady clock's
  // resolution.
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
  std::vector<Listing> listings;
  try {
    // Every listing starts before any is waited for.
    for (const auto& ver : versions) {
      if (cache.find(ver) || cache.find_failure(ver)) continue;
      // A version repeated in `versions` is started once.
      if (std::any_of(listings.begin(), listings.end(), [&](const Listing& l) { return l.ver == ver; })) continue;
      const std::string php = php_of(ver);
      if (!path_exists(php)) {
        cache.store(ver, {});
        continue;
      }
      Listing listing;
      listing.ver = ver;
      try {
        listing.process = runner().start(std::vector<std::string>{php, "-m"}, StartOptions{});
      } catch (const OSError& e) {
        // With a cache that keeps no failures, nothing is recorded, and the version stays unknown.
        cache.store_failure(ver, unlisted_reason(ver, std::string(e.what()) + ": " + e.filename().value_or(php)));
        continue;
      }
      listing.pipes[0] = listing.process->stdout_fd();
      listing.pipes[1] = listing.process->stderr_fd();
      // Non-blocking reads let drain move past an idle child instead of stalling the others.
      for (int fd : listing.pipes) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      listings.push_back(std::move(listing));
    }
    wait_for_listings(listings, cache, deadline, timeout);
  } catch (...) {
    // An interruption while we waited: no listing may outlive it.
    for (auto& listing : listings)
      if (listing.process) listing.process->kill();
    throw;
  }
}

bool redis_installed() {
  return path_exists("/www/server/redis/src/redis-server") || path_exists("/www/server/redis/bin/redis-server");
}

std::string pick_php(const std::optional<std::string>& want, const std::vector<std::string>& have,
                     const std::optional<std::string>& php_min) {
  if (have.empty()) return "00";
  std::string wanted = want.value_or("");
  std::string minimum = php_min.value_or("");
  // The larger of the two as text; an absent one is "", which loses to any code. For want "74" and
  // minimum "81", the target is "81".
  std::string target = minimum > wanted ? minimum : wanted;
  if (std::find(have.begin(), have.end(), target) != have.end()) return target;
  // Without a target, every code is above "0", so the smallest installed code is picked.
  const std::string floor = target.empty() ? "0" : target;
  std::optional<std::string> nearest;
  for (const auto& code : have)
    if (code > floor && (!nearest || code < *nearest)) nearest = code;
  if (nearest) return *nearest;
  // Nothing is higher: for target "83" and have {"74","82"}, the newest, "82", is picked.
  return *std::max_element(have.begin(), have.end());
}

std::optional<std::string> checked_php(const json& site, const std::vector<std::string>& have_php) {
  if (!site.is_object()) throw TypeError("the site must be a record");
  auto found = site.find("needs");
  // An absent or falsy needs value means no check is made.
  if (found == site.end() || !python_truth(*found)) return std::nullopt;
  const json& need = *found;
  if (!need.is_object()) throw TypeError("needs must be a record");
  return pick_php(code_of(site.value("php", json()), "php"), have_php,
                  code_of(need.value("php_min", json()), "php_min"));
}

std::optional<json> check(const json& site, const std::vector<std::string>& have_php, ExtensionCache* cache,
                          double list_timeout) {
  std::optional<std::string> checked = checked_php(site, have_php);
  if (!checked) return std::nullopt;
  const std::string& php = *checked;
  // Safe to index: checked_php has already confirmed that needs exists and is a record.
  const json& need = site["needs"];
  std::optional<std::string> php_min = code_of(need.value("php_min", json()), "php_min");
  std::set<std::string> modules;
  std::optional<std::string> unlisted_reason;
  try {
    // "00" means no PHP is installed: nothing is listed, and every needed extension counts as
    // missing.
    if (php != "00") modules = php_modules(php, cache, list_timeout);
  } catch (const ExtensionsUnlisted& e) {
    unlisted_reason = e.what();
  }

  json missing = unlisted_reason ? json::array() : lacking(list_member(need, "exts"), modules);
  json recommended_missing = unlisted_reason ? json::array() : lacking(list_member(need, "recommended"), modules);
  json installable = json::array();
  // Missing extensions come first and recommended ones second, each in its own order, filtered to
  // the names that aapanel_ext knows.
  for (const json* names : {&missing, &recommended_missing})
    for (const auto& name : *names)
      if (name.is_string() && aapanel_ext().contains(name.get<std::string>())) installable.push_back(name);

  json result = json::object();
  result["php"] = php;
  result["php_min"] = php_min.value_or("");
  result["why"] = need.contains("why") ? need["why"] : json::array();
  // With a minimum set, "00" is always too old; other codes compare as text, so "74" against "81"
  // is too old.
  result["php_too_old"] = php_min.has_value() && (php == "00" || php < *php_min);
  result["missing"] = missing;
  result["recommended_missing"] = recommended_missing;
  result["redis_server_missing"] = python_truth(need.value("redis", json())) && !redis_installed();
  result["installable"] = installable;
  // The key is present only when the extensions are unlisted, which is also when both missing
  // lists were left empty.
  if (unlisted_reason) result["exts_unlisted"] = *unlisted_reason;
  return result;
}

}  // namespace hx::reqs
