// Comments, tokens, TTLs and names of BIND master-file text.
#include "hx_maildns/zone_lines.h"

#include "base/python_int.h"
#include "base/python_text.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/utf8_chars.h"

namespace hx::maildns {

// A backslash and the byte it escapes are both marked false. In a\"b the quote stays data and does
// not open a string.
std::vector<bool> syntax_positions(std::string_view line) {
  std::vector<bool> syntax(line.size(), false);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      ++i;  // the escaped byte is data, whatever it is
      continue;
    }
    if (c == '"') {
      syntax[i] = true;
      quoted = !quoted;
      continue;
    }
    syntax[i] = !quoted;
  }
  return syntax;
}

// Only a semicolon marked as syntax starts a comment. In a "x;y" ; c the quoted one stays and the
// line is cut at the second.
std::string strip_comment(std::string_view line) {
  std::vector<bool> syntax = syntax_positions(line);
  for (size_t i = 0; i < line.size(); ++i)
    if (syntax[i] && line[i] == ';') return std::string(line.substr(0, i));
  return std::string(line);
}

std::vector<std::string> tokens(std::string_view line) {
  // Possessive: a quoted string is read in runs, not one backtracking step per character, which
  // made one long string quadratic in time and memory.
  static const Regex token(std::string("\"(?:[^\"\\\\]++|\\\\.)*+\"|") + kNonSpaceClass + "+");
  // A quote that is never closed fails the first alternative, so its run of non-blank characters
  // is taken as a plain token.
  std::vector<std::string> out;
  for (const Match& m : token.find_all(line)) out.push_back(m[0]);
  return out;
}

namespace {

const Regex& ttl_pattern() {
  static const Regex pattern("(\\d+)([smhdw]?)", Regex::kIgnoreCase);
  return pattern;
}

}  // namespace

// The token must match whole, so "5m0" is no TTL. The unit is lowered by OR 0x20, so "2H" gives 2
// × 3600 = 7200. The product saturates instead of overflowing.
std::optional<int64_t> ttl_seconds(std::string_view token) {
  std::optional<Match> m = ttl_pattern().full(token);
  if (!m) return std::nullopt;
  std::optional<int64_t> number = pystr::read_int(m->groups[1].value_or(""));
  if (!number) return std::nullopt;
  const std::string& unit = (*m)[2];
  int64_t factor = 1;
  if (unit.empty()) {
    factor = 1;
  } else {
    switch (unit[0] | 0x20) {
      case 's': factor = 1; break;
      case 'm': factor = 60; break;
      case 'h': factor = 3600; break;
      case 'd': factor = 86400; break;
      case 'w': factor = 604800; break;
      default: return std::nullopt;  // a non-ASCII letter that matched a unit without case
    }
    if (unit.size() != 1) return std::nullopt;
  }
  return pystr::saturating_multiply(*number, factor);
}

bool looks_like_ttl(std::string_view token) { return ttl_pattern().full_match(token); }

// The name is first made fully qualified: "@" is the origin, a name with a final dot is already
// absolute, and any other name gets ".origin" appended. With origin and domain example.com, "www"
// gives "www" and "host.other.org." gives nothing.
std::optional<std::string> relative_name(std::string_view name, std::string_view origin,
                                         std::string_view domain) {
  std::string fq = pystr::lower(name);
  if (fq == "@") {
    fq = std::string(origin);
  } else if (ends_with(fq, ".")) {
    while (!fq.empty() && fq.back() == '.') fq.pop_back();
  } else {
    fq += ".";
    fq += origin;
  }
  if (fq == domain) return std::string("@");
  // The leading dot keeps "badexample.com" out of the zone "example.com".
  std::string suffix(1, '.');
  suffix += domain;
  if (ends_with(fq, suffix)) return fq.substr(0, fq.size() - suffix.size());
  return std::nullopt;
}

// With origin example.com, "mx" gives "mx.example.com." and "@" gives "example.com.".
std::string absolute_name(std::string_view value, std::string_view origin) {
  std::string v = pystr::strip(value);
  if (v.empty()) return v;
  if (v == "@") return std::string(origin) + ".";
  if (ends_with(v, ".")) return v;
  return v + "." + std::string(origin) + ".";
}

}  // namespace hx::maildns
