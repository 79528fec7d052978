// The needs analysis: PHP minimum, extensions and Redis use from a directory's requirement files.
#include "hx_reqs/needs.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "base/error.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8_chars.h"

namespace hx::reqs {
namespace {

// Python's \s for text: PCRE2's \s lacks the separators U+001C to U+001F.
#define HX_SPACE "[\\s\\x{1c}-\\x{1f}]"
// The same within one line. A line's leading blanks use it: \s* there would run on through every
// following blank line from every line start, and a text of blank lines would take quadratic
// time; a match whose blanks cross a line break starts at the later line as well.
#define HX_LINE_SPACE "(?:[^\\S\\n]|[\\x{1c}-\\x{1f}])"

const Regex& platform_version() {
  static const Regex re("PHP_VERSION_ID" HX_SPACE "*>=" HX_SPACE "*(\\d{5,6})");
  return re;
}
const Regex& extension_loaded() {
  static const Regex re("extension_loaded\\(" HX_SPACE "*'([A-Za-z0-9_]+)'" HX_SPACE "*\\)");
  return re;
}
const Regex& redis_env() {
  static const Regex re(
      "^" HX_LINE_SPACE "*(CACHE_DRIVER|CACHE_STORE|SESSION_DRIVER|QUEUE_CONNECTION|BROADCAST_DRIVER)" HX_SPACE
      "*=" HX_SPACE "*[\"']?redis\\b",
      Regex::kMultiline | Regex::kIgnoreCase);
  return re;
}
const Regex& redis_client() {
  static const Regex re("^" HX_LINE_SPACE "*REDIS_CLIENT" HX_SPACE "*=" HX_SPACE "*[\"']?(\\w+)", Regex::kMultiline);
  return re;
}
const Regex& wordpress_php_client() {
  static const Regex re("WP_REDIS_CLIENT['\"]" HX_SPACE "*," HX_SPACE "*['\"](predis|credis)", Regex::kIgnoreCase);
  return re;
}
const Regex& alternative_separator() {
  static const Regex re("\\|\\|?");
  return re;
}
const Regex& dotted_version() {
  // Not started inside a run of digits: a search would try every digit of a long run again.
  static const Regex re("(?<!\\d)(\\d+)\\.(\\d+)");
  return re;
}
const Regex& bare_major() {
  static const Regex re("(?:\\^|>=|~)" HX_SPACE "*(\\d+)\\b");
  return re;
}

#undef HX_SPACE
#undef HX_LINE_SPACE

// A run of \d characters (any script's decimal digits, as Python's int() reads them) as ASCII
// decimal text without leading zeros.
std::string decimal_text(std::string_view digits) {
  std::string out;
  for (size_t i = 0; i < digits.size();) out += static_cast<char>('0' + decimal_value(next_code_point(digits, i)));
  size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

// Compares two decimal texts without leading zeros as numbers.
bool number_less(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

using Version = std::pair<std::string, std::string>;

bool version_less(const Version& a, const Version& b) {
  if (a.first != b.first) return number_less(a.first, b.first);
  return number_less(a.second, b.second);
}

// The text of one requirement file; an absent file is empty.
std::string file_text(const json& files, const char* path) {
  if (!files.is_object()) throw TypeError("the file texts must be a record");
  auto it = files.find(path);
  if (it == files.end()) return "";
  if (!it->is_string()) throw TypeError(std::string("the text of ") + path + " must be text");
  return it->get<std::string>();
}

std::vector<std::string> strings_of(const json& list, const char* key) {
  if (!list.is_array()) throw TypeError(std::string(key) + " must be a list");
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.is_string()) throw TypeError(std::string(key) + " must hold texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

json sorted_list(const std::set<std::string>& names) {
  json out = json::array();
  for (const auto& name : names) out.push_back(name);
  return out;
}

// Composer's manifest: the PHP constraint (only when the platform check gave no minimum), the
// ext-* requirements and whether predis is required. A document that is not JSON, or is not
// shaped as Composer's, ends the reading where it stands, without a message.
bool read_composer(const json& files, std::string& php_min, json& why, std::set<std::string>& exts) {
  std::string text = file_text(files, "composer.json");
  if (text.empty()) text = "{}";
  // Python's json refuses a text that begins with a byte-order mark.
  if (starts_with(text, "\xEF\xBB\xBF")) return false;
  std::optional<json> document = parse_json(text);
  if (!document || !document->is_object()) return false;
  json require = document->contains("require") ? (*document)["require"] : json();
  if (!python_truth(require)) require = json::object();
  if (!require.is_object()) return false;
  if (php_min.empty() && require.contains("php") && python_truth(require["php"])) {
    std::string constraint = python_str(require["php"]);
    php_min = min_from_constraint(constraint);
    if (!php_min.empty()) why.push_back("composer.json requires PHP " + constraint);
  }
  for (const auto& [key, value] : require.items()) {
    if (starts_with(pystr::lower(key), "ext-")) exts.insert(pystr::lower(key.substr(4)));
  }
  return require.contains("predis/predis");
}

}  // namespace

const json& baseline() {
  static const json table = {
      {"wordpress", {"curl", "exif", "fileinfo", "gd", "imagick", "intl", "mbstring", "mysqli", "openssl", "zip"}},
      {"laravel", {"bcmath", "ctype", "curl", "fileinfo", "mbstring", "openssl", "pdo_mysql", "tokenizer", "xml"}},
  };
  return table;
}

const std::vector<std::string>& core_extensions() {
  static const std::vector<std::string> names = {"core", "date", "filter", "hash", "json", "pcre", "random",
                                                 "reflection", "spl", "standard", "libxml", "zlib", "session"};
  return names;
}

std::string ver_code(const std::string& major, const std::string& minor) { return major + minor; }

std::string ver_code(long long major, long long minor) {
  return std::to_string(major) + std::to_string(minor);
}

std::string min_from_constraint(const std::string& constraint) {
  std::vector<std::string> alternatives;
  size_t last = 0;
  for (const Match& separator : alternative_separator().find_all(constraint)) {
    alternatives.push_back(constraint.substr(last, separator.start - last));
    last = separator.end;
  }
  alternatives.push_back(constraint.substr(last));

  std::optional<Version> lowest;
  for (const auto& alternative : alternatives) {
    Version version;
    if (auto m = dotted_version().search(alternative))
      version = {decimal_text((*m)[1]), decimal_text((*m)[2])};
    else if (auto bare = bare_major().search(alternative))
      version = {decimal_text((*bare)[1]), "0"};
    else
      continue;
    if (!lowest || version_less(version, *lowest)) lowest = version;
  }
  return lowest ? ver_code(lowest->first, lowest->second) : "";
}

json analyse(const json& files, const json& app) {
  std::string php_min;
  json why = json::array();
  bool redis = false;
  std::set<std::string> exts;

  std::string platform_check = file_text(files, "vendor/composer/platform_check.php");
  if (auto m = platform_version().search(platform_check)) {
    long long id = std::stoll(decimal_text((*m)[1]));
    long long major = id / 10000;
    long long minor = id / 100 % 100;
    php_min = ver_code(major, minor);
    why.push_back("Composer requires PHP " + std::to_string(major) + "." + std::to_string(minor) + " or newer");
  }
  for (const Match& m : extension_loaded().find_all(platform_check)) exts.insert(to_lower_ascii(m[1]));

  bool predis = read_composer(files, php_min, why, exts);

  std::string env = file_text(files, ".env");
  if (redis_env().search(env)) {
    redis = true;
    why.push_back(".env uses Redis");
    auto client = redis_client().search(env);
    bool wants_extension = client ? pystr::lower((*client)[1]) != "predis" : !predis;
    if (wants_extension) exts.insert("redis");
  }

  std::string object_cache = file_text(files, "wp-content/object-cache.php");
  std::string wp_config = file_text(files, "wp-config.php");
  if (pystr::lower(object_cache).find("redis") != std::string::npos ||
      wp_config.find("WP_REDIS_") != std::string::npos) {
    redis = true;
    why.push_back("WordPress object cache uses Redis");
    if (!wordpress_php_client().search(wp_config)) exts.insert("redis");
  }

  for (const auto& name : core_extensions()) exts.erase(name);

  std::set<std::string> recommended;
  if (app.is_string()) {
    auto row = baseline().find(app.get<std::string>());
    if (row != baseline().end())
      for (const auto& name : *row)
        if (!exts.count(name.get<std::string>())) recommended.insert(name.get<std::string>());
  }

  json need = json::object();
  need["php_min"] = php_min;
  need["exts"] = sorted_list(exts);
  need["recommended"] = sorted_list(recommended);
  need["redis"] = redis;
  need["why"] = why;
  return need;
}

json merge(const json& a, const json& b) {
  auto field = [](const json& record, const char* key) -> const json& {
    if (!record.is_object()) throw TypeError("needs must be a record");
    auto it = record.find(key);
    if (it == record.end()) throw KeyError(key);
    return *it;
  };
  const json& a_min = field(a, "php_min");
  const json& b_min = field(b, "php_min");
  if (!a_min.is_string() || !b_min.is_string()) throw TypeError("php_min must be text");

  std::set<std::string> exts;
  for (const auto& name : strings_of(field(a, "exts"), "exts")) exts.insert(name);
  for (const auto& name : strings_of(field(b, "exts"), "exts")) exts.insert(name);

  const json& a_redis = field(a, "redis");
  const json& b_redis = field(b, "redis");

  const json& a_why = field(a, "why");
  const json& b_why = field(b, "why");
  if (!a_why.is_array() || !b_why.is_array()) throw TypeError("why must be a list");
  json why = a_why;
  for (const auto& reason : b_why)
    if (std::find(a_why.begin(), a_why.end(), reason) == a_why.end()) why.push_back(reason);

  std::set<std::string> recommended;
  for (const auto& name : strings_of(field(a, "recommended"), "recommended")) recommended.insert(name);
  for (const auto& name : strings_of(field(b, "recommended"), "recommended")) recommended.insert(name);
  for (const auto& name : exts) recommended.erase(name);

  json need = json::object();
  need["php_min"] = b_min.get<std::string>() > a_min.get<std::string>() ? b_min : a_min;
  need["exts"] = sorted_list(exts);
  need["redis"] = python_truth(a_redis) ? a_redis : b_redis;
  need["why"] = why;
  need["recommended"] = sorted_list(recommended);
  return need;
}

}  // namespace hx::reqs
