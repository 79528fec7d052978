// Checks a schedule against cron's grammar, so that nothing but time fields reaches the start of
// a crontab line, and writes the elements that the target's cron would read otherwise.
#include "hx_import/cron/cron_schedule.h"

#include <array>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/regex.h"
#include "base/text.h"

namespace hx::import {
namespace {

enum FieldKind { kMinute, kHour, kDayOfMonth, kMonth, kDayOfWeek };

struct Field {
  int low;
  int high;
  std::vector<std::string> names;  // the names of low, low + 1, ...
};

const std::array<Field, 5> FIELDS = {{
    {0, 59, {}},
    {0, 23, {}},
    {1, 31, {}},
    {1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}},
    {0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "sun"}},
}};

// Both crons read a step of up to nine digits; a longer one is no schedule of any source.
constexpr size_t kStepDigits = 9;

// A value of the field as a number, or -1.
int value_of(const std::string& text, const Field& field) {
  if (text.empty() || text.size() > 2) {
    std::string name = to_lower_ascii(text);
    for (size_t i = 0; i < field.names.size(); ++i)
      if (field.names[i] == name) return field.low + static_cast<int>(i);
    return -1;
  }
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  int value = std::atoi(text.c_str());
  return value >= field.low && value <= field.high ? value : -1;
}

// "0,4-6": the values in ascending order, runs of three or more as ranges.
std::string value_list(const std::set<int>& values) {
  std::vector<int> sorted(values.begin(), values.end());
  std::string out;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!out.empty()) out += ',';
    if (j >= i + 2) {
      out += std::to_string(sorted[i]) + "-" + std::to_string(sorted[j]);
    } else {
      for (size_t k = i; k <= j; ++k) out += (k > i ? "," : "") + std::to_string(sorted[k]);
    }
    i = j + 1;
  }
  return out;
}

// The element as it is to be written, or nothing when it is no element of the field. `leads`
// tells whether it begins its field: cron reads a day field that begins with "*" as "any day"
// when it joins the two day fields, so a star stays a star there.
std::optional<std::string> element(const std::string& text, FieldKind kind, bool leads) {
  const Field& field = FIELDS[kind];
  static const Regex pattern(R"((\*|[0-9A-Za-z]+)(?:-([0-9A-Za-z]+))?(?:/([0-9]+))?)");
  std::optional<Match> match = pattern.full(text);
  if (!match) return std::nullopt;
  int step = 1;
  if (match->has(3)) {
    if ((*match)[3].size() > kStepDigits) return std::nullopt;
    step = std::atoi((*match)[3].c_str());
    if (step == 0) return std::nullopt;
  }
  if ((*match)[1] == "*") {
    if (match->has(2)) return std::nullopt;
    if (step <= field.high) return text;
    // Only the field's first value: in a day field "*/31" and "*/7" say that and keep the star.
    if (leads && kind == kDayOfMonth) return std::string("*/31");
    if (leads && kind == kDayOfWeek) return std::string("*/7");
    return std::to_string(field.low);
  }
  int first = value_of((*match)[1], field);
  if (first < 0) return std::nullopt;
  if (!match->has(2)) return match->has(3) ? std::nullopt : std::optional<std::string>(text);
  int last = value_of((*match)[2], field);
  if (last < 0) return std::nullopt;
  if (kind == kDayOfWeek && first == 7 && last < first) {
    // "7-2": Sunday to Tuesday, which cron reads as no day at all.
    std::string range = "0-" + std::to_string(last);
    return step <= field.high ? range + (match->has(3) ? "/" + (*match)[3] : "") : "0";
  }
  if (first <= last) {
    if (step <= field.high) return text;
    return std::to_string(first);
  }
  // A range that wraps: counted on from `first` past the field's end, back at its start, up to
  // `last`. The week is seven days, 7 being Sunday again.
  int top = kind == kDayOfWeek ? 6 : field.high;
  int length = (top - first + 1) + (last - field.low + 1);
  std::set<int> values;
  for (int position = 0; position < length; position += step)
    values.insert(first + position <= top ? first + position : field.low + (first + position - top - 1));
  return value_list(values);
}

std::optional<std::string> field_text(const std::string& text, FieldKind kind) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(',', start);
    std::optional<std::string> written =
        element(text.substr(start, end == std::string::npos ? std::string::npos : end - start), kind, start == 0);
    if (!written) return std::nullopt;
    out += (start == 0 ? "" : ",") + *written;
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string> runnable_schedule(const std::string& schedule) {
  static const Regex keyword("@(?:reboot|yearly|annually|monthly|weekly|daily|midnight|hourly)");
  if (keyword.full_match(schedule)) return schedule;
  // Cron separates the fields by blanks and tabs alone; any other byte, a line feed among
  // them, belongs to a field, whose grammar then refuses it.
  static const Regex shape(R"(([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+))");
  std::optional<Match> fields = shape.full(schedule);
  if (!fields) return std::nullopt;
  std::vector<std::string> written;
  bool changed = false;
  for (size_t i = 0; i < FIELDS.size(); ++i) {
    std::optional<std::string> text = field_text((*fields)[i + 1], static_cast<FieldKind>(i));
    if (!text) return std::nullopt;
    changed = changed || *text != (*fields)[i + 1];
    written.push_back(*text);
  }
  return changed ? join(written, " ") : schedule;
}

}  // namespace hx::import
