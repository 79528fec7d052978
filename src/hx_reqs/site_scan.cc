// The site scan: candidate roots of a site and the needs read from them.
#include "hx_reqs/site_scan.h"

#include "base/error.h"
#include "base/python_value.h"
#include "hx_reqs/needs.h"
#include "hx_reqs/site_files.h"

namespace hx::reqs {
namespace {

const json& member(const json& record, const char* key) {
  if (!record.is_object()) throw TypeError(std::string("a record is needed to read ") + key);
  auto it = record.find(key);
  if (it == record.end()) throw KeyError(key);
  return *it;
}

std::string text_member(const json& record, const char* key) {
  const json& value = member(record, key);
  if (!value.is_string()) throw TypeError(std::string(key) + " must be text");
  return value.get<std::string>();
}

// A member that may be missing: null then.
const json& optional_member(const json& record, const char* key) {
  static const json none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

}  // namespace

std::vector<std::string> roots_for(const json& site) {
  std::string src = text_member(member(site, "files"), "src");
  // Strips every trailing "/": "/home/a//" becomes "/home/a", and "/" alone becomes empty text.
  src.erase(src.find_last_not_of('/') + 1);
  std::vector<std::string> roots = {src};

  const json& run_path = optional_member(site, "run_path");
  const json& app = optional_member(site, "app");
  // A run path is appended as given, so "/home/a" with "/web" gives "/home/a/web". The early
  // return means no parent root is added. A truthy run path that is not text raises TypeError.
  if (python_truth(run_path) && run_path != "/") {
    if (!run_path.is_string()) throw TypeError("run_path must be text");
    roots.push_back(src + run_path.get<std::string>());
    return roots;
  }
  size_t slash = src.rfind('/');
  std::string last = slash == std::string::npos ? src : src.substr(slash + 1);
  // For src "/home/a/public", slash is 7, and the parent "/home/a/" loses its trailing "/" to
  // become "/home/a".
  if (last == "public" || app == "laravel") {
    std::string parent;
    if (slash != std::string::npos) {
      parent = src.substr(0, slash + 1);
      size_t end = parent.find_last_not_of('/');
      // Below the file-system root the parent keeps no trailing "/"; the root itself stays "/".
      if (end != std::string::npos) parent.erase(end + 1);
    }
    // When src holds no "/", the parent stays empty, and read_local reads an empty root as ".".
    roots.push_back(parent);
  }
  return roots;
}

json scan_site(const json& site, const json& remote_files, const Warn& warn) {
  json app = site.is_object() && site.contains("app") ? site["app"] : json("");
  // The needs of an empty file set serve as the base, which each root's files are merged into.
  json need = analyse(json::object(), app);
  std::vector<std::string> roots = roots_for(site);
  const json& mode = member(member(site, "files"), "mode");
  for (const auto& root : roots) {
    json files = json::object();
    if (mode == "remote") {
      if (python_truth(remote_files)) {
        if (!remote_files.is_object()) throw TypeError("remote_files must be a record");
        // Remote texts are keyed by the exact root text that roots_for produced, so both must
        // build roots the same way.
        auto entry = remote_files.find(root);
        if (entry != remote_files.end() && python_truth(*entry)) files = *entry;
      }
    } else {
      files = read_local(root, warn);
    }
    // A root with no files found adds nothing and is skipped.
    if (!python_truth(files)) continue;
    need = merge(need, analyse(files, app));
  }
  return need;
}

}  // namespace hx::reqs
