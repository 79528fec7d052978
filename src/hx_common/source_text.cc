// PHP version codes, alias lists, PEM bundles and certificate dates of a source's websites.
#include "hx_common/source_text.h"

#include <algorithm>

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
  for (const auto& alias : aliases) {
    std::string name = pystr::lower(pystr::strip(alias.value_or("")));
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name == domain) continue;
    if (std::find(result.begin(), result.end(), name) != result.end()) continue;
    if (skip_alias().match(name) || name.find('*') != std::string::npos) continue;
    result.push_back(std::move(name));
  }
  return result;
}

PemParts split_pem(const std::string& text) {
  static const Regex block("(-----BEGIN ([A-Z ]+)-----.+?-----END \\2-----)", Regex::kDotAll);
  PemParts parts;
  std::vector<std::string> certificates;
  bool have_key = false;
  for (const Match& m : block.find_all(text)) {
    const std::string& label = m[2];
    if (!have_key && label.find("PRIVATE KEY") != std::string::npos) {
      parts.key = m[1];
      have_key = true;
    } else if (label == "CERTIFICATE") {
      certificates.push_back(m[1]);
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
  if (starts_with(line, "@")) {
    std::vector<std::string> parts = pystr::split(line, 1);
    if (parts.size() < 2) return std::nullopt;  // a keyword with nothing to run
    return CronLine{parts[0], parts[1]};
  }
  std::vector<std::string> parts = pystr::split(line, 5);
  if (parts.size() < 6) return std::nullopt;
  return CronLine{join(std::vector<std::string>(parts.begin(), parts.begin() + 5), " "), parts[5]};
}

}  // namespace hx::common
