// PHP version codes, alias lists, PEM bundles and certificate dates of a source's websites.
#include "hx_common/source_text.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_set>

#include "base/python_text.h"
#include "base/text.h"
#include "hx_common/runner.h"

namespace hx::common {

const Regex& skip_alias() {
  static const Regex pattern(SKIP_ALIAS_PATTERN);
  return pattern;
}

std::string php_code(const std::string& version) {
  static const Regex digits("(\\d)\\.?(\\d)");
  std::optional<Match> found = digits.search(version);
  return found ? (*found)[1] + (*found)[2] : "";
}

std::vector<std::string> clean_aliases(const std::string& domain,
                                       const std::vector<std::optional<std::string>>& aliases) {
  std::vector<std::string> result;
  // An account may park tens of thousands of domains: the repeats are found by hash.
  std::unordered_set<std::string> kept;
  for (const auto& alias : aliases) {
    std::string name = pystr::lower(pystr::strip(alias.value_or("")));
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name == domain) continue;
    if (kept.count(name)) continue;
    if (skip_alias().match(name) || name.find('*') != std::string::npos) continue;
    kept.insert(name);
    result.push_back(std::move(name));
  }
  return result;
}

namespace {

struct PemBlock {
  std::string label;
  std::string text;
};

// The PEM blocks of `text` in order, without overlap: "-----BEGIN ", a label of capitals and
// blanks, "-----", a body of at least one character, and the first "-----END " of the same
// label + "-----" after it; a BEGIN that no such END follows is no block. Each label's END is
// looked for once per stretch of text, so BEGIN markers that nothing closes cost one pass, not
// one pass each.
std::vector<PemBlock> pem_blocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  constexpr size_t kNowhere = std::string_view::npos;
  std::vector<PemBlock> blocks;
  // label: where its END marker next appears at or after the last place looked, or kNowhere.
  std::map<std::string, size_t> next_end;
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != kNowhere) {
    size_t label_start = at + kBegin.size();
    size_t label_end = label_start;
    while (label_end < text.size() && ((text[label_end] >= 'A' && text[label_end] <= 'Z') || text[label_end] == ' '))
      ++label_end;
    if (label_end == label_start || text.substr(label_end, kDashes.size()) != kDashes) {
      ++at;
      continue;
    }
    std::string label(text.substr(label_start, label_end - label_start));
    std::string end_marker = "-----END " + label + "-----";
    size_t body = label_end + kDashes.size();
    auto [found, first_look] = next_end.try_emplace(label, kNowhere);
    size_t& end = found->second;
    if (first_look || (end != kNowhere && end < body + 1)) end = text.find(end_marker, body + 1);
    if (end == kNowhere) {
      ++at;
      continue;
    }
    size_t stop = end + end_marker.size();
    blocks.push_back({std::move(label), std::string(text.substr(at, stop - at))});
    at = stop;
  }
  return blocks;
}

}  // namespace

PemParts split_pem(const std::string& text) {
  PemParts parts;
  std::vector<std::string> certificates;
  bool have_key = false;
  for (PemBlock& block : pem_blocks(text)) {
    if (!have_key && block.label.find("PRIVATE KEY") != std::string::npos) {
      parts.key = std::move(block.text);
      have_key = true;
    } else if (block.label == "CERTIFICATE") {
      certificates.push_back(std::move(block.text));
    }
  }
  if (!certificates.empty()) {
    parts.cert = certificates.front();
    parts.chain = join(std::vector<std::string>(certificates.begin() + 1, certificates.end()), "\n");
  }
  return parts;
}

std::optional<json> cert_info(const std::string& cert) {
  if (cert.empty()) return std::nullopt;
  RunOptions options;
  options.input = cert;
  // openssl's exit code only repeats the verdict of -checkend; the output says it all.
  CommandResult result =
      sh(std::vector<std::string>{"openssl", "x509", "-noout", "-enddate", "-subject", "-checkend", "0"},
         options);
  static const Regex end_date("notAfter=(.+)");
  std::optional<Match> found = end_date.search(result.out);
  return json{{"not_after", found ? pystr::strip((*found)[1]) : ""},
              {"expired", result.out.find("will expire") != std::string::npos}};
}

std::optional<CronLine> split_cron_line(const std::string& line) {
  // cron separates the fields, and the command from them, by blanks and tabs alone.
  static const Regex keyword_line(R"((@[^ \t]*)[ \t]+(.+))", Regex::kDotAll);
  static const Regex fields_line(
      R"(([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+(.+))", Regex::kDotAll);
  if (starts_with(line, "@")) {
    std::optional<Match> parts = keyword_line.full(line);
    if (!parts) return std::nullopt;  // a keyword with nothing to run
    return CronLine{(*parts)[1], (*parts)[2]};
  }
  std::optional<Match> parts = fields_line.full(line);
  if (!parts) return std::nullopt;
  return CronLine{join({(*parts)[1], (*parts)[2], (*parts)[3], (*parts)[4], (*parts)[5]}, " "), (*parts)[6]};
}

}  // namespace hx::common
