// The first phase of the scan: the configuration batch turned into the tables that every later
// phase reads. Rows of an unexpected width are passed over.
#include "base/python_text.h"
#include "base/source_values.h"
#include "base/text.h"
#include "hx_common/source_text.h"
#include "hx_plesk/scan_state.h"

namespace hx::plesk {

bool DomainFilter::keeps(const std::string& domain) const {
  if (all) return true;
  for (const std::string& name : names)
    if (name == domain) return true;
  return false;
}

std::string failure_text(const CommandResult& answer) {
  std::string text = pystr::strip(answer.err);
  // Only the end of a long error output says what went wrong.
  constexpr size_t kKeep = 300;
  if (text.size() > kKeep) {
    size_t start = text.size() - kKeep;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    text = text.substr(start);
  }
  if (text.empty()) text = "exit status " + std::to_string(answer.code);
  return text;
}

std::string domain_fault(const Row& row) {
  for (size_t i = 0; i < 8 && i < row.size(); ++i)
    if (row[i].find('\0') != std::string::npos) return "its values hold NUL";
  if (std::string fault = domain_name_fault(row[1]); !fault.empty()) return fault;
  // The root reaches commands and the site's files; a line break in it could answer for another site.
  if (has_control_byte(row[4])) return "its document root holds a line break or another control character";
  return "";
}

void read_configuration(ScanState& scan) {
  scan.batch = query_all(scan.remote);
  for (const Row& row : scan.batch.rows("domains")) {
    if (row.size() < 8) continue;
    if (std::string fault = domain_fault(row); !fault.empty()) {
      scan.warnings.push_back("Domain " + shown_value(row[1]) + " is left out: " + fault);
      continue;
    }
    scan.doms.put(row[0], Domain{row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7]});
  }
  for (const Row& row : scan.batch.rows("aliases")) {
    if (row.size() != 2) continue;
    if (std::string fault = domain_name_fault(row[1]); !fault.empty()) {
      scan.warnings.push_back("Alias " + shown_value(row[1]) + " is left out: " + fault);
      continue;
    }
    scan.aliases.at_or_new(row[0]).push_back(row[1]);
  }
  CertificateRows certificates = read_certificates(scan.remote, scan.batch.rows("cert_sizes"));
  for (std::string& warning : certificates.warnings) scan.warnings.push_back(std::move(warning));
  for (const Row& row : certificates.rows) {
    if (row.size() != 4) continue;
    std::string key_text = pem(row[1]);
    common::PemParts bundle = common::split_pem(pem(row[2]) + "\n" + pem(row[3]));
    std::string key_block = common::split_pem(key_text).key;
    scan.certs.put(row[0], Certificate{key_block.empty() ? pystr::strip(key_text) : key_block, bundle.cert,
                                       bundle.chain});
  }
  for (const Row& row : scan.batch.rows("sysusers")) {
    if (row.size() != 3) continue;
    // Both reach Pure-FTPd's file and root's crontab, whose lines no value may break.
    if (has_control_byte(row[1]) || has_control_byte(row[2])) {
      scan.warnings.push_back("System user " + shown_value(row[1]) + " (home " + shown_value(row[2]) +
                              ") is left out, with its FTP account and cron jobs: its login or home holds a line "
                              "break or another control character");
      continue;
    }
    scan.sysusers.put(row[0], SystemUser{row[1], row[2]});
  }
}

}  // namespace hx::plesk
