// The configuration batch: the statements that the scan sends to Plesk's database psa, run in
// one remote command and split into rows per statement; the certificates, read in pages of their
// own; and the decoding of certificate columns.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hx_plesk/source_shell.h"

namespace hx::plesk {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// The statements by name. All but "certs" go in the batch, in this order; the batch's section
// "cert_sizes" lists the certificates that "certs" reads, which read_certificates() reads in pages.
const std::vector<std::pair<std::string, std::string>>& queries();

// The folder names from which a site may run below its copied folder.
const std::vector<std::string>& run_dirs();

// Rows per section, in the order the sections' markers first appeared.
struct BatchResult {
  std::vector<std::string> order;
  std::map<std::string, Rows> sections;
  // A section that is absent has no rows.
  const Rows& rows(const std::string& name) const;
};

inline constexpr int kBatchTimeout = 300;

// The one remote command of the batch.
std::string batch_command();

// The answer of the batch command; raises RuntimeError when the batch did not get as far as the
// domains (no plesk, its database down, no connection, a shell that ran nothing), whatever the
// command's status.
BatchResult read_batch(const CommandResult& answer);

BatchResult query_all(SourceShell& remote);

struct CertificateRows {
  Rows rows;                          // rows of the "certs" statement
  std::vector<std::string> warnings;  // the certificates that could not be read
};

// The certificates listed in the batch's "cert_sizes" section, in pages whose answers stay far
// below the cap on a command's output, however many certificates a server holds.
CertificateRows read_certificates(SourceShell& remote, const Rows& sizes);

// A HEX() column back to its text: "" for NULL, empty or undecodable hex; URL-encoded PEM (as
// some Plesk versions store it) is decoded.
std::string pem(const std::string& hex);

}  // namespace hx::plesk
