// The order of a site's certificate chain for aaPanel's SetSSL, found from each certificate's
// subject and issuer as openssl reads them.
#include "hx_import/sites/cert_chain.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "hx_common/runner.h"
#include "hx_common/source_text.h"

namespace hx::import {
namespace {

struct Certificate {
  std::string pem;
  std::string subject;
  std::string issuer;
};

std::vector<std::string> certificate_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  common::PemParts parts = common::split_pem(text);
  while (!parts.cert.empty()) {
    blocks.push_back(parts.cert);
    parts = common::split_pem(parts.chain);
  }
  return blocks;
}

// Its subject and issuer, each in one fixed form; nothing where openssl cannot read it.
std::optional<Certificate> read_certificate(const std::string& pem) {
  RunOptions options;
  options.input = pem;
  options.timeout = 60;
  CommandResult read = common::sh(
      std::vector<std::string>{"openssl", "x509", "-noout", "-subject", "-issuer", "-nameopt", "RFC2253"}, options);
  if (read.code != 0) return std::nullopt;
  Certificate certificate{pem, "", ""};
  bool subject = false, issuer = false;
  for (const std::string& line : split_lines_keep_ends(read.out)) {
    std::string said = strip(line);
    if (starts_with(said, "subject=")) {
      certificate.subject = strip(said.substr(8));
      subject = true;
    } else if (starts_with(said, "issuer=")) {
      certificate.issuer = strip(said.substr(7));
      issuer = true;
    }
  }
  if (!subject || !issuer) return std::nullopt;
  return certificate;
}

}  // namespace

OrderedChain order_chain(const std::string& cert, const std::string& chain) {
  OrderedChain given{cert + (chain.empty() ? "" : "\n" + chain), 0};
  std::vector<Certificate> certificates;
  for (const std::string& pem : certificate_blocks(given.text)) {
    std::optional<Certificate> read = read_certificate(pem);
    if (!read) return given;
    certificates.push_back(std::move(*read));
  }
  bool in_order = !certificates.empty();
  for (size_t i = 0; in_order && i + 1 < certificates.size(); ++i)
    in_order = certificates[i].issuer == certificates[i + 1].subject;
  if (certificates.empty() || in_order) return given;

  OrderedChain ordered{certificates.front().pem + "\n", 0};
  std::vector<Certificate> rest(certificates.begin() + 1, certificates.end());
  const Certificate* current = &certificates.front();
  Certificate next;
  // Up to a certificate that signed itself, or one whose issuer the chain does not hold.
  while (current->issuer != current->subject) {
    auto found = rest.begin();
    while (found != rest.end() && found->subject != current->issuer) ++found;
    if (found == rest.end()) break;
    next = std::move(*found);
    rest.erase(found);
    ordered.text += next.pem + "\n";
    current = &next;
  }
  ordered.left_out = rest.size();
  return ordered;
}

}  // namespace hx::import
