// A site's certificate and its chain in the order that aaPanel's SetSSL takes them: each
// certificate followed by the one that signed it.
#pragma once

#include <string>

namespace hx::import {

struct OrderedChain {
  std::string text;        // the certificates for SetSSL, the site's own first
  size_t left_out = 0;     // certificates of the chain that do not lead up from the site's
};

// `cert` followed by `chain`: as given ("\n" between them) where each certificate's issuer is
// the next one's subject, or where a certificate cannot be read; otherwise the site's
// certificate, the one whose subject is its issuer, and so on up, without the others.
OrderedChain order_chain(const std::string& cert, const std::string& chain);

}  // namespace hx::import
