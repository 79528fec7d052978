// Writing one record as one zone-file line.
#include "hx_maildns/zone_records.h"

#include <cmath>
#include <cstdio>

#include "base/control_chars.h"
#include "base/error.h"
#include "base/python_int.h"
#include "base/python_value.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8_chars.h"
#include "hx_maildns/record_values.h"
#include "hx_maildns/zone_lines.h"

namespace hx::maildns {
namespace {

constexpr int64_t kDefaultTtl = 14400;
constexpr int64_t kMaxTtl = 2419200;
constexpr int64_t kMinTtl = 60;
// The zone-file format's limit of one character-string is 255 bytes; pieces stay at 250
// characters as aaDNS's own records do.
constexpr size_t kPieceCharacters = 250;
constexpr size_t kPieceBytes = 255;

bool is_control(uint32_t c) { return c < 0x20 || c == 0x7F; }

std::string decimal_escape(unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "\\%03u", static_cast<unsigned>(byte));
  return text;
}

// A byte that may not stand raw in a name.
bool breaks_name(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == ' ' || c == '"' || c == '(' || c == ')' || c == ';';
}

// Data that stays one record on its own line as the zone file reads it: no control character,
// no parenthesis outside quotes (which carries a record on over the next lines), every quoted
// string closed, and no backslash left to escape the line's end.
bool one_line_data(std::string_view data) {
  if (has_control_byte(data)) return false;
  std::vector<bool> syntax = syntax_positions(data);
  bool quoted = false;
  for (size_t i = 0; i < data.size(); ++i) {
    if (!syntax[i]) continue;
    if (data[i] == '"') quoted = !quoted;
    if (!quoted && (data[i] == '(' || data[i] == ')')) return false;
  }
  size_t backslashes = 0;
  while (backslashes < data.size() && data[data.size() - 1 - backslashes] == '\\') ++backslashes;
  return !quoted && backslashes % 2 == 0;
}

std::string integer_text(double value) {
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", std::trunc(value));
  return text;
}

// "%d" of the host: whole numbers as they are, fractions cut toward zero, nothing else.
std::string priority_text(const json& priority) {
  if (priority.is_boolean()) return priority.get<bool>() ? "1" : "0";
  if (priority.is_number_integer() || priority.is_number_unsigned()) return priority.dump();
  if (priority.is_number_float()) {
    double value = priority.get<double>();
    if (!std::isfinite(value)) throw ValueError("priority " + priority.dump() + " is no integer");
    return integer_text(value);
  }
  throw TypeError("%d format: a number is required, not " + type_name(priority));
}

std::string with_final_dot(std::string_view target) {
  std::string out = zone_name(target);
  if (!ends_with(target, ".")) out += '.';
  return out;
}

}  // namespace

std::string txt_data(std::string_view value) {
  // Escape unit by unit, so that no piece ends between a backslash and what it escapes.
  std::vector<std::string> units;
  size_t i = 0;
  while (i < value.size()) {
    size_t start = i;
    uint32_t c = next_code_point(value, i);
    if (c == '\\')
      units.push_back("\\\\");
    else if (c == '"')
      units.push_back("\\\"");
    else if (is_control(c))
      units.push_back(decimal_escape(static_cast<unsigned char>(c)));
    else
      units.emplace_back(value.substr(start, i - start));
  }
  std::vector<std::string> pieces(1);
  size_t characters = 0;
  for (const std::string& unit : units) {
    size_t unit_characters = character_count(unit);
    if (characters + unit_characters > kPieceCharacters || pieces.back().size() + unit.size() > kPieceBytes) {
      pieces.emplace_back();
      characters = 0;
    }
    pieces.back() += unit;
    characters += unit_characters;
  }
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out += ' ';
    out += '"' + piece + '"';
  }
  return out;
}

namespace {

// The length of the escape that the backslash at `at` begins, as the zone file reads it: a
// backslash and three digits up to 255, or a backslash and any other character that keeps the
// name whole. 0 when it begins none, and the backslash must be escaped itself.
size_t escape_at(std::string_view name, size_t at) {
  if (at + 1 >= name.size() || breaks_name(static_cast<unsigned char>(name[at + 1]))) return 0;
  auto digit = [&](size_t i) { return i < name.size() && name[i] >= '0' && name[i] <= '9'; };
  if (!digit(at + 1)) return 2;
  if (!digit(at + 2) || !digit(at + 3)) return 0;
  int value = (name[at + 1] - '0') * 100 + (name[at + 2] - '0') * 10 + (name[at + 3] - '0');
  return value <= 255 ? 4 : 0;
}

}  // namespace

std::string zone_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (size_t escape = c == '\\' ? escape_at(name, i) : 0) {
      out += name.substr(i, escape);
      i += escape - 1;
    } else if (c == '\\' || breaks_name(c)) {
      out += decimal_escape(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Escaping every other byte keeps an owner such as "$include x" or "$TTL" from being read as a
// directive at the start of its line, and one such as "a..b" from holding an empty label.
std::string owner_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // A dot that would leave a label empty is part of a label instead.
    bool separator = c == '.' && i > 0 && i + 1 < name.size() && name[i + 1] != '.' && !out.empty() && out.back() != '.';
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '*' || separator;
    if (size_t escape = c == '\\' ? escape_at(name, i) : 0) {
      out += name.substr(i, escape);
      i += escape - 1;
    } else if (plain) {
      out += static_cast<char>(c);
    } else {
      out += decimal_escape(c);
    }
  }
  return out;
}

int64_t written_ttl(const json& ttl) {
  if (!python_truth(ttl)) return kDefaultTtl;
  double number = 0;
  if (ttl.is_boolean()) {
    number = 1;
  } else if (ttl.is_number_integer()) {
    number = static_cast<double>(ttl.get<int64_t>());
  } else if (ttl.is_number_unsigned()) {
    return kDefaultTtl;  // beyond every signed value, so above the limit
  } else if (ttl.is_number_float()) {
    number = ttl.get<double>();
    if (!std::isfinite(number)) throw ValueError("cannot convert " + ttl.dump() + " to an integer TTL");
    number = std::trunc(number);
  } else if (ttl.is_string()) {
    std::optional<int64_t> value = pystr::read_int(ttl.get_ref<const std::string&>());
    if (!value)
      throw ValueError("invalid literal for int() with base 10: '" + ttl.get<std::string>() + "'");
    number = static_cast<double>(*value);
  } else {
    throw TypeError("int() argument must be a string or a number, not '" + type_name(ttl) + "'");
  }
  if (number <= 0 || number > kMaxTtl) return kDefaultTtl;
  if (number < kMinTtl) return kMinTtl;
  return static_cast<int64_t>(number);
}

std::string zone_line(std::string_view domain, const json& record) {
  std::string name = python_str(member(record, "name"));
  std::string type = python_str(member(record, "type"));
  const json& value = member(record, "value");

  std::string owner = name == "@" ? zone_name(domain) + "." : owner_name(name) + "." + zone_name(domain) + ".";
  static const Regex type_name_pattern("[A-Za-z0-9-]+");
  if (!type_name_pattern.full_match(type))
    throw ValueError("zone record " + owner + " has no valid type: '" + type + "'");
  int64_t ttl = written_ttl(member_or_null(record, "ttl"));

  std::string data;
  const json& priority = member_or_null(record, "priority");
  if (type == "TXT") {
    data = txt_data(text_member(value, "replace"));
  } else if (type == "MX") {
    std::string preference = priority.is_null() ? "10" : priority_text(priority);
    data = preference + " " + with_final_dot(text_member(value, "endswith"));
  } else if (type == "SRV") {
    std::string preference = priority.is_null() ? "0" : priority_text(priority);
    data = preference + " " + python_str(value);
  } else if (type == "CNAME" || type == "NS") {
    data = with_final_dot(text_member(value, "endswith"));
  } else {
    data = python_str(value);
  }
  // What is no name and no text cannot be escaped: what would take it beyond its line is refused.
  if (!one_line_data(data))
    throw ValueError("zone record " + owner + " " + type + " has a control character, a parenthesis, an open "
                     "quote or a final backslash in its data");
  return owner + "\t" + std::to_string(ttl) + "\tIN\t" + type + "\t" + data;
}

}  // namespace hx::maildns
