// The database default: read from the manifest, checked as names, mapped to this server and
// asked of the server itself, so that a default it cannot take fails the item before its
// database exists.
#include "hx_import/databases/database_default.h"

#include <optional>

#include "base/error.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_import/databases/collations.h"
#include "hx_import/databases/root_session.h"

namespace hx::import {
namespace {

// Character set and collation names as both servers spell them; nothing else reaches SQL.
const Regex& name_pattern() {
  static const Regex pattern("[a-z0-9_]{1,64}");
  return pattern;
}

std::string field(const json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key) || entry[key].is_null()) return "";
  if (!entry[key].is_string()) throw Error(std::string("its default ") + key + " is not a name");
  std::string value = to_lower_ascii(entry[key].get<std::string>());
  if (!value.empty() && !name_pattern().full_match(value))
    throw Error(std::string("its default ") + key + " is not a name that a server takes");
  return value;
}

// "utf8" is the older name of utf8mb3 on both servers, which newer ones give back as utf8mb3.
std::string current_name(const std::string& name) {
  if (name == "utf8") return "utf8mb3";
  if (starts_with(name, "utf8_")) return "utf8mb3_" + name.substr(5);
  return name;
}

// Whether this server has `collation` of `charset` (both checked names).
bool server_has(const RootSession& root, const std::string& charset, const std::string& collation) {
  std::string value = "CONVERT('' USING " + charset + ")";
  if (!collation.empty()) value += " COLLATE " + collation;
  return root.run("SELECT COLLATION(" + value + ")").code == 0;
}

// The collations of this server's own of `charset` that keep the case and accent rules of
// `collation` or are stricter, nearest first.
std::vector<std::string> nearest(const std::string& charset, const std::string& collation) {
  bool case_insensitive = ends_with(collation, "_ci");
  bool accent_sensitive = collation.find("_as_") != std::string::npos;
  if (case_insensitive && !accent_sensitive)
    return {charset + "_unicode_520_ci", charset + "_unicode_ci", charset + "_general_ci", charset + "_bin"};
  return {charset + "_bin"};
}

}  // namespace

std::string DatabaseDefault::clause() const {
  std::string text = " DEFAULT CHARACTER SET " + charset;
  if (!collation.empty()) text += " COLLATE " + collation;
  return text;
}

DatabaseDefault database_default(const json& entry, const RootSession& root, const ServerVersion& server) {
  std::string charset = current_name(field(entry, "charset"));
  std::string collation = current_name(field(entry, "collation"));
  if (charset.empty() && collation.empty()) return {PLAIN_CHARSET, PLAIN_COLLATION, ""};
  if (charset.empty()) charset = collation.substr(0, collation.find('_'));
  if (!collation.empty() && collation != charset && !starts_with(collation, charset + "_"))
    throw Error("its default collation " + collation + " is not one of its character set " + charset);
  if (collation.empty()) {
    if (!server_has(root, charset, "")) throw Error("this server has no character set " + charset + ", its default");
    return {charset, "", ""};
  }
  std::string mapped = collation;
  if (server.mariadb) {
    mapped = rewrite_mysql_collations(collation, server);
  } else if (collation.find("_uca1400_") != std::string::npos) {
    std::optional<std::string> fit = fitting_collation(collation, server);
    if (fit) mapped = *fit;
  }
  if (server_has(root, charset, mapped))
    return {charset, mapped, mapped == collation ? "" : "its default collation " + collation + " is " + mapped + " here"};
  for (const std::string& candidate : nearest(charset, collation))
    if (server_has(root, charset, candidate))
      return {charset, candidate,
              "this server has no collation " + mapped + ", its default; it is created with " + candidate +
                  ", the nearest of the same case and accent rules", true};
  throw Error("its default collation " + collation + " has no match on this server");
}

}  // namespace hx::import
