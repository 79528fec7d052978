// Regular expressions: PCRE2 with UTF and Unicode properties, compiled once per pattern object.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace hx {

// One match: group 0 is the whole match; a group that did not take part is std::nullopt.
struct Match {
  std::vector<std::optional<std::string>> groups;
  size_t start = 0;
  size_t end = 0;
  const std::string& operator[](size_t i) const;  // an unset group reads as ""
  bool has(size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1, kMultiline = 2, kDotAll = 4 };

  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The whole text must match: anchored at both ends, no allowance for a final line break.
  bool full_match(std::string_view text) const;
  std::optional<Match> full(std::string_view text) const;
  // The first match at or after `offset`.
  std::optional<Match> search(std::string_view text, size_t offset = 0) const;
  // Anchored at the start only, as Python's re.match.
  std::optional<Match> match(std::string_view text) const;
  // Every non-overlapping match, as Python's re.finditer. The text is checked as UTF-8 once, not
  // on every match, so that the matches cost time linear in it.
  std::vector<Match> find_all(std::string_view text) const;
  // Replaces every match by `replacement` with $1-style group references (PCRE2 extended syntax).
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  std::optional<Match> run(const pcre2_real_code_8* code, std::string_view text, size_t offset,
                           unsigned options) const;
  pcre2_real_code_8* code_;
  pcre2_real_code_8* anchored_;  // the pattern wrapped for whole-text matching
  // The pattern for text already known to be UTF-8: PCRE2 checks the text of every call of a
  // pattern that accepts invalid UTF-8, so only this one can skip the check.
  pcre2_real_code_8* valid_only_;
};

}  // namespace hx
