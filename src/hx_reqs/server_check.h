// This server against a site's needs: the installed PHP versions and their extensions, the
// Redis server, the PHP version a site gets, and the extensions aaPanel's installer can add.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_file.h"

namespace hx::reqs {

// aaPanel's PHP versions live in PHP_ROOT/<code>/bin/php.
inline const std::string PHP_ROOT = "/www/server/php";

// Extension name -> the package name that aaPanel's install_soft.sh takes, in table order.
const json& aapanel_ext();

// The extension sets of PHP versions already listed, kept by the caller for one request.
class ExtensionCache {
 public:
  virtual ~ExtensionCache() = default;
  virtual std::optional<std::set<std::string>> find(const std::string& ver) = 0;
  virtual void store(const std::string& ver, const std::set<std::string>& modules) = 0;
  // A cache that keeps a failed listing (a `php -m` that timed out or could not start) as it
  // keeps a list answers true here, and gives the failure's text until the version is listed
  // again. Other caches let the runner's error through.
  virtual bool store_failure(const std::string& ver, const std::string& reason);
  virtual std::optional<std::string> find_failure(const std::string& ver);
};

// A version whose extensions are not known: its listing failed, and the cache kept that.
class ExtensionsUnlisted : public Error {
 public:
  using Error::Error;
};

class MemoryExtensionCache : public ExtensionCache {
 public:
  std::optional<std::set<std::string>> find(const std::string& ver) override;
  void store(const std::string& ver, const std::set<std::string>& modules) override;

 private:
  std::map<std::string, std::set<std::string>> sets_;
};

// The codes of the installed PHP versions (all-digit names with a bin/php), in text order.
std::vector<std::string> installed_php();

// The extensions that `php -m` of version `ver` lists, lower-cased, Zend OPcache as "opcache";
// empty when the executable is missing. Through `cache` each version is listed once.
// Raises the runner's TimeoutError after `timeout` seconds, OSError when it cannot start, or
// ExtensionsUnlisted instead when `cache` keeps failures.
std::set<std::string> php_modules(const std::string& ver, ExtensionCache* cache = nullptr, double timeout = 30);

// Lists the extensions of every version of `versions` that `cache` holds no answer for, all at
// once: each `php -m` starts before any is waited for, and all share one deadline `timeout`
// seconds away. Each answer goes into `cache`; a listing that does not end in time (its session
// is killed), that cannot start or whose answer is cut short is stored there as a failure, for a
// cache that keeps failures.
void list_extensions(const std::vector<std::string>& versions, ExtensionCache& cache, double timeout);

// aaPanel's Redis server executable exists.
bool redis_installed();

// The PHP code a site gets: its own version raised to its minimum, or else the nearest higher
// installed one, or else the newest; "00" when nothing is installed. Codes compare as text.
std::string pick_php(const std::optional<std::string>& want, const std::vector<std::string>& have,
                     const std::optional<std::string>& php_min = std::nullopt);

// The PHP version that the site's check is made against (pick_php of its own version and its
// needs' minimum), or nothing when it has no needs.
std::optional<std::string> checked_php(const json& site, const std::vector<std::string>& have_php);

// The site's check against this server (keys php, php_min, why, php_too_old, missing,
// recommended_missing, redis_server_missing, installable), or nothing when it has no needs.
// `list_timeout` bounds each `php -m`. When the chosen version's extensions are unlisted, the
// check says so in "exts_unlisted" and claims nothing missing or installable.
std::optional<json> check(const json& site, const std::vector<std::string>& have_php,
                          ExtensionCache* cache = nullptr, double list_timeout = 30);

}  // namespace hx::reqs
