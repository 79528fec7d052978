// PCRE2 behind the Regex class.
#include "base/regex.h"

#include <pcre2.h>

#include <stdexcept>

#include "base/text.h"

namespace hx {
namespace {

// Text that is not valid UTF-8 still matches, as bytes Python would have decoded with
// replacement, unless `valid_only`: that form may only see text checked beforehand.
pcre2_code* compile(std::string_view pattern, unsigned flags, bool valid_only = false) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | (valid_only ? 0 : PCRE2_MATCH_INVALID_UTF);
  if (flags & Regex::kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & Regex::kMultiline) options |= PCRE2_MULTILINE;
  if (flags & Regex::kDotAll) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("bad regular expression " + std::string(pattern) + ": " +
                           reinterpret_cast<char*>(message));
  }
  return code;
}

}  // namespace

const std::string& Match::operator[](size_t i) const {
  static const std::string empty;
  return has(i) ? *groups[i] : empty;
}

Regex::Regex(std::string_view pattern, unsigned flags)
    : code_(compile(pattern, flags)),
      anchored_(compile("(?:" + std::string(pattern) + ")\\z", flags)),
      valid_only_(compile(pattern, flags, true)) {}

Regex::~Regex() {
  pcre2_code_free(code_);
  pcre2_code_free(anchored_);
  pcre2_code_free(valid_only_);
}

std::optional<Match> Regex::run(const pcre2_code* code, std::string_view text, size_t offset,
                                unsigned options) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                       options, data, nullptr);
  if (rc < 0) {
    pcre2_match_data_free(data);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    throw std::runtime_error("regular expression match failed");
  }
  uint32_t count = pcre2_get_ovector_count(data);
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  Match m;
  m.groups.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    m.groups[i] = std::string(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
  }
  // A pattern has as many groups as its capture count, whatever this match set.
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  m.groups.resize(captures + 1);
  m.start = ovector[0];
  m.end = ovector[1];
  pcre2_match_data_free(data);
  return m;
}

bool Regex::full_match(std::string_view text) const { return full(text).has_value(); }

std::optional<Match> Regex::full(std::string_view text) const {
  return run(anchored_, text, 0, PCRE2_ANCHORED);
}

std::optional<Match> Regex::search(std::string_view text, size_t offset) const {
  return run(code_, text, offset, 0);
}

std::optional<Match> Regex::match(std::string_view text) const {
  return run(code_, text, 0, PCRE2_ANCHORED);
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> matches;
  // Text with invalid sequences goes through the forgiving pattern, which checks it again on each
  // call; the readers decode their input with replacement first, so that stays the exception.
  const bool checked = valid_utf8(text);
  size_t offset = 0;
  while (offset <= text.size()) {
    auto m = checked ? run(valid_only_, text, offset, PCRE2_NO_UTF_CHECK) : search(text, offset);
    if (!m) break;
    size_t next = m->end;
    if (m->end == m->start) {
      // An empty match moves on by one character, as Python does.
      next = m->end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    }
    matches.push_back(std::move(*m));
    offset = next;
  }
  return matches;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  size_t last = 0;
  for (const Match& m : find_all(text)) {
    out.append(text.substr(last, m.start - last));
    for (size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c == '$' && i + 1 < replacement.size() && isdigit(static_cast<unsigned char>(replacement[i + 1]))) {
        out += m[replacement[i + 1] - '0'];
        ++i;
      } else if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] == '$') {
        out += '$';
        ++i;
      } else {
        out += c;
      }
    }
    last = m.end;
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace hx
