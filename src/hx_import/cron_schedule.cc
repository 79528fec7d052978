// Checks a schedule against cron's grammar, so that nothing but time fields reaches the start of
// a crontab line.
#include "hx_import/cron_schedule.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "base/regex.h"
#include "base/text.h"

namespace hx::import {
namespace {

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

bool element(const std::string& text, const Field& field) {
  static const Regex pattern(R"((\*|[0-9A-Za-z]+)(?:-([0-9A-Za-z]+))?(?:/([0-9]{1,2}))?)");
  std::optional<Match> match = pattern.full(text);
  if (!match) return false;
  if (match->has(3) && std::atoi((*match)[3].c_str()) == 0) return false;
  if ((*match)[1] == "*") return !match->has(2);
  int first = value_of((*match)[1], field);
  if (first < 0) return false;
  if (!match->has(2)) return !match->has(3);
  int last = value_of((*match)[2], field);
  return last >= first;
}

bool field_ok(const std::string& text, const Field& field) {
  size_t start = 0;
  while (true) {
    size_t end = text.find(',', start);
    if (!element(text.substr(start, end == std::string::npos ? std::string::npos : end - start), field)) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool cron_schedule(const std::string& schedule) {
  static const Regex keyword("@(?:reboot|yearly|annually|monthly|weekly|daily|midnight|hourly)");
  if (keyword.full_match(schedule)) return true;
  // Cron separates the fields by blanks and tabs alone; any other byte, a line feed among
  // them, belongs to a field, whose grammar then refuses it.
  static const Regex shape(R"(([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+))");
  std::optional<Match> fields = shape.full(schedule);
  if (!fields) return false;
  for (size_t i = 0; i < FIELDS.size(); ++i)
    if (!field_ok((*fields)[i + 1], FIELDS[i])) return false;
  return true;
}

}  // namespace hx::import
