// Making the browser's copy of a manifest, and guessing the source's address from its zones.
#include "hx_api/public_manifest.h"

#include <utility>
#include <vector>

#include "base/error.h"
#include "base/python_value.h"

namespace hx::api {

namespace {

// What Python's dict indexing does: the member, or KeyError.
const json& member(const json& record, const char* key) {
  // A value that is not a record raises TypeError before any lookup. A missing key raises KeyError
  // whose text is the key in single quotes, as Python shows it, for example 'files'.
  if (!record.is_object()) throw TypeError("a manifest item must be a record");
  auto found = record.find(key);
  if (found == record.end()) throw KeyError(std::string("'") + key + "'");
  return *found;
}

// An absent member becomes null, so the trimmed ssl and files records always carry both of their
// keys.
json value_or_null(const json& record, const char* key) {
  auto found = record.find(key);
  return found == record.end() ? json(nullptr) : *found;
}

// The elements of a list member; an absent member is an empty list, a null or non-list one is
// the error Python's iteration gives.
json* items(json& record, const char* key) {
  // Every element is checked to be a record before any is changed, so the loops below can index
  // and erase on each one without further checks.
  auto found = record.find(key);
  if (found == record.end()) return nullptr;
  if (!found->is_array()) throw TypeError(std::string("'") + key + "' must be a list");
  for (auto& item : *found)
    if (!item.is_object()) throw TypeError(std::string("an element of '") + key + "' must be a record");
  return &*found;
}

// A member that Python counts as false (null, "", 0, {} or []) is treated as unset. A site whose
// ssl is null therefore keeps that null untouched.
bool set(const json& record, const char* key) {
  auto found = record.find(key);
  return found != record.end() && python_truth(*found);
}

}  // namespace

json public_manifest(const json& manifest) {
  // All trimming happens on this copy, and `manifest` itself is never changed.
  json copy = manifest;
  if (!copy.is_object()) throw AttributeError("a manifest must be a record");
  if (json* sites = items(copy, "sites"))
    for (auto& site : *sites) {
      if (set(site, "ssl")) {
        const json& ssl = site["ssl"];
        if (!ssl.is_object()) throw TypeError("a site's ssl must be a record");
        // Only the two dates survive. For example, {"key": k, "cert": c, "not_after": t} becomes
        // {"not_after": t, "expired": null}.
        site["ssl"] = json{{"not_after", value_or_null(ssl, "not_after")}, {"expired", value_or_null(ssl, "expired")}};
      }
      // Unlike ssl, files is required: a site without it raises KeyError.
      const json& files = member(site, "files");
      if (!files.is_object()) throw TypeError("a site's files must be a record");
      site["files"] = json{{"src", value_or_null(files, "src")}, {"exclude", value_or_null(files, "exclude")}};
    }
  for (const char* list : {"db_users", "ftp"})
    if (json* entries = items(copy, list))
      for (auto& entry : *entries) entry.erase("hash");
  if (json* boxes = items(copy, "mailboxes"))
    for (auto& box : *boxes) {
      // The flag is computed before both members are erased. A mailbox whose hash and password are
      // both empty or absent gets keeps_password false.
      bool keeps = set(box, "hash") || set(box, "password");
      box["keeps_password"] = keeps;
      box.erase("hash");
      box.erase("password");
    }
  return copy;
}

// Zones that are not a list give "". Each zone must have records, and each record must have a
// type. A record's name is read only when its type is "A", and its value only when the name is one
// of the three.
json zone_ip_guess(const json& zones) {
  std::vector<std::pair<json, long long>> tally;
  if (zones.is_array())
    for (const auto& zone : zones)
      for (const auto& record : member(zone, "records")) {
        if (member(record, "type") != "A") continue;
        const json& name = member(record, "name");
        if (name != "@" && name != "www" && name != "mail") continue;
        const json& value = member(record, "value");
        auto it = tally.begin();
        while (it != tally.end() && it->first != value) ++it;
        if (it == tally.end())
          tally.emplace_back(value, 1);
        else
          ++it->second;
      }
  // Because the comparison is strict, a later value must beat the count to replace the best. For
  // example, tallies a:2, b:2, c:1 give "a".
  json best = "";
  long long count = 0;
  for (const auto& [value, seen] : tally)
    if (seen > count) best = value, count = seen;
  return best;
}

}  // namespace hx::api
