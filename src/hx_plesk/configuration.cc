// The first phase of the scan: the configuration batch turned into the tables that every later
// phase reads. Rows of an unexpected width are passed over.
#include "base/python_text.h"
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

void read_configuration(ScanState& scan) {
  scan.batch = query_all(scan.remote);
  for (const Row& row : scan.batch.rows("domains")) {
    if (row.size() < 8) continue;
    scan.doms.put(row[0], Domain{row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7]});
  }
  for (const Row& row : scan.batch.rows("aliases"))
    if (row.size() == 2) scan.aliases.at_or_new(row[0]).push_back(row[1]);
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
  for (const Row& row : scan.batch.rows("sysusers"))
    if (row.size() == 3) scan.sysusers.put(row[0], SystemUser{row[1], row[2]});
}

}  // namespace hx::plesk
