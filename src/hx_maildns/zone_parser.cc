// The BIND zone parser: logical lines first (parentheses join physical lines), then records.
#include "hx_maildns/zone_parser.h"

#include "base/error.h"
#include "base/python_int.h"
#include "base/python_text.h"
#include "base/text.h"
#include "base/utf8_chars.h"
#include "hx_maildns/constants.h"
#include "hx_maildns/zone_lines.h"

namespace hx::maildns {
namespace {

// This default holds until a $TTL line changes it.
constexpr int64_t kDefaultTtl = 14400;

// Pass 1: the text's logical lines, comments cut off and parentheses turned into blanks. A
// parenthesis inside double quotes or after a backslash is data and joins nothing. A logical
// line still open at the end of the text is dropped.
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string buffer;
  long depth = 0;
  for (const std::string& raw : pystr::splitlines(text)) {
    std::string line = pystr::rstrip(strip_comment(raw));
    // Between records, blank lines are skipped. Inside an open parenthesis they only add a blank
    // to the record being joined.
    if (pystr::strip(line).empty() && buffer.empty()) continue;
    std::vector<bool> syntax = syntax_positions(line);
    bool opens = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (!syntax[i]) continue;
      if (line[i] == '(') {
        ++depth;
        opens = true;
      } else if (line[i] == ')') {
        --depth;
      }
    }
    // Parentheses become blanks only in lines that open or continue a group. A stray ")" on a line
    // of its own stays, and the negative depth it leaves is reset once the line is emitted.
    bool continues = !buffer.empty();
    if (continues) buffer += ' ';
    if (continues || opens) {
      for (size_t i = 0; i < line.size(); ++i)
        if (syntax[i] && (line[i] == '(' || line[i] == ')')) line[i] = ' ';
    }
    buffer += line;
    if (depth > 0) continue;
    lines.push_back(std::move(buffer));
    buffer.clear();
    depth = 0;
  }
  return lines;
}

// A character-string as it is served: the escapes \X (the character X) and \DDD (the byte of
// that decimal value) undone. Bytes that do not form UTF-8 become U+FFFD.
std::string unescape_text(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
    if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      if (value <= 255) {
        bytes += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    bytes += text[++i];
  }
  return valid_utf8(bytes) ? bytes : decode_replace(bytes);
}

int64_t priority_of(const std::string& token, const std::string& owner, const std::string& type) {
  std::optional<int64_t> value = pystr::read_int(token);
  if (!value) throw ValueError("invalid " + type + " priority '" + token + "' of " + owner);
  return *value;
}

}  // namespace

json parse_bind(std::string_view text, std::string_view given_domain) {
  std::string domain(given_domain);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  domain = pystr::lower(domain);
  std::string origin = domain;
  int64_t ttl_default = kDefaultTtl;
  std::string last_name = "@";

  json out = json::array();
  for (const std::string& line : logical_lines(text)) {
    // A line that starts with a blank or a tab has no owner and reuses the last one written;
    // before any owner appears, that is "@".
    bool starts_blank = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    std::vector<std::string> t = tokens(line);
    if (t.empty()) continue;
    std::optional<std::string> first = pystr::upper_ascii(t[0]);
    // An $ORIGIN or $TTL line without an argument falls through to the "$" check below and is
    // ignored, as are other directives.
    if (first == "$ORIGIN" && t.size() > 1) {
      std::string argument = t[1];
      while (!argument.empty() && argument.back() == '.') argument.pop_back();
      origin = pystr::lower(argument);
      continue;
    }
    if (first == "$TTL" && t.size() > 1) {
      // An unreadable $TTL value keeps the previous default.
      ttl_default = ttl_seconds(t[1]).value_or(ttl_default);
      continue;
    }
    if (starts_with(t[0], "$")) continue;

    size_t next = 0;
    std::string owner = last_name;
    if (!starts_blank) {
      owner = t[next++];
      // The owner is remembered even if its record is skipped later, so following blank-led lines
      // still inherit it.
      last_name = owner;
    }
    int64_t ttl = ttl_default;
    // Class and TTL may come in either order and may repeat, as in "300 IN" or "IN 300". A later
    // TTL overrides an earlier one.
    while (next < t.size()) {
      std::optional<std::string> word = pystr::upper_ascii(t[next]);
      bool is_class = word == "IN" || word == "CH" || word == "HS";
      if (!is_class && !looks_like_ttl(t[next])) break;
      if (!is_class) ttl = ttl_seconds(t[next]).value_or(ttl);
      ++next;
    }
    if (next == t.size()) continue;
    std::optional<std::string> upper_type = pystr::upper_ascii(t[next++]);
    // Types outside the known set are skipped.
    if (!upper_type || !is_record_type(*upper_type)) continue;
    const std::string& type = *upper_type;
    std::optional<std::string> name = relative_name(owner, origin, domain);
    if (!name) continue;

    std::vector<std::string> rest(t.begin() + next, t.end());
    json priority = nullptr;
    std::string value;
    if (type == "MX" && rest.size() >= 2) {
      priority = priority_of(rest[0], owner, type);
      value = absolute_name(rest[1], origin);
    } else if (type == "SRV" && rest.size() >= 4) {
      priority = priority_of(rest[0], owner, type);
      // The priority is stored apart, so the value is "weight port target", the three words that
      // lacks_target expects.
      value = rest[1] + " " + rest[2] + " " + absolute_name(rest[3], origin);
    } else if (type == "CNAME" || type == "NS") {
      if (!rest.empty()) value = absolute_name(rest[0], origin);
    } else if (type == "TXT") {
      for (const std::string& piece : rest)
        value += unescape_text(starts_with(piece, "\"") ? inner_characters(piece) : piece);
    } else {
      value = join(rest, " ");
    }
    // Records left with no value are dropped, such as a CNAME with an empty target or TXT "".
    if (value.empty()) continue;
    out.push_back(json{{"name", *name}, {"type", type}, {"ttl", ttl}, {"priority", priority},
                       {"value", value}});
  }
  return out;
}

}  // namespace hx::maildns
