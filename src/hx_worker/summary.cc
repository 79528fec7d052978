// The scan and import summaries, counted the way len() counts the manifest's and report's lists.
#include "hx_worker/summary.h"

#include "base/error.h"
#include "base/python_value.h"

namespace hx::worker {
namespace {

// Throws KeyError when `record` is not an object or has no `key`, and returns a reference into
// `record` rather than a copy.
const json& required(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) throw KeyError(key);
  return record[key];
}

// Arrays and objects count their elements or members; strings count UTF-8 code points by skipping
// continuation bytes (top bits 10), so "é" (two bytes) counts 1; every other type throws
// TypeError.
long long count(const json& value) {
  if (value.is_array() || value.is_object()) return static_cast<long long>(value.size());
  if (value.is_string()) {
    long long characters = 0;
    for (unsigned char byte : value.get_ref<const std::string&>()) characters += (byte & 0xC0) != 0x80;
    return characters;
  }
  static const char* names[] = {"NoneType", "bool", "int", "float"};
  // Booleans are tested before numbers, so true maps to "bool"; any number that is not a float
  // falls through to "int".
  const char* name = value.is_null() ? names[0] : value.is_boolean() ? names[1]
                   : value.is_number_float() ? names[3] : names[2];
  throw TypeError(std::string("object of type '") + name + "' has no len()");
}

// The count of an optional list: 0 when it is absent or empty.
long long count_optional(const json& record, const char* key) {
  // A falsy value gives 0 without reaching count(), but a truthy non-list such as 5 still throws
  // TypeError there.
  if (!record.is_object() || !record.contains(key) || !python_truth(record[key])) return 0;
  return count(record[key]);
}

std::string number(long long value) { return std::to_string(value); }

}  // namespace

std::string scan_summary(const json& m) {
  // The required keys are read in this order, so a manifest missing both "sites" and "cron"
  // reports "sites".
  std::string sites = number(count(required(m, "sites")));
  std::string databases = number(count(required(m, "databases")));
  std::string ftp = number(count(required(m, "ftp")));
  std::string cron = number(count(required(m, "cron")));
  long long mailboxes = count_optional(m, "mailboxes");
  // "mail" is consulted only when "mailboxes" is absent, falsy or empty.
  if (mailboxes == 0) mailboxes = count_optional(m, "mail");
  return "Scan finished: " + sites + " sites, " + databases + " databases, " + ftp + " FTP, " + cron + " cron, " +
         number(mailboxes) + " mailboxes, " + number(count_optional(m, "zones")) + " DNS zones";
}

std::string import_summary(const json& report) {
  std::string sites = number(count(required(report, "sites")));
  std::string databases = number(count(required(report, "databases")));
  std::string ftp = number(count(required(report, "ftp")));
  std::string cron = number(count(required(report, "cron")));
  std::string mail = number(count_optional(report, "mail"));
  std::string zones = number(count_optional(report, "zones"));
  // Warnings and errors are rendered as text by python_str, not counted with count().
  std::string warnings = python_str(required(report, "warnings"));
  std::string errors = python_str(required(report, "errors"));
  return "Import finished: " + sites + " sites, " + databases + " databases, " + ftp + " FTP, " + cron + " cron, " +
         mail + " mailboxes, " + zones + " DNS zones - " + warnings + " warning(s), " + errors + " error(s)";
}

std::string import_summary_level(const json& report) {
  // A missing "errors" key raises KeyError here, unlike import_complete().
  return python_truth(required(report, "errors")) ? "warn" : "ok";
}

}  // namespace hx::worker
