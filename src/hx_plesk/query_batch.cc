// The configuration batch. Every statement's marker is printed by a command of its own, so a
// statement that fails on the source leaves an empty section; only the domains statement, on
// which everything else hangs, stops the batch and makes it fail with plesk's own message.
// A marker begins with a backslash that the client's escaping never writes before "@", so no
// value, a database login beginning with "@@" included, can pass for one.
#include "hx_plesk/query_batch.h"

#include <algorithm>

#include "base/command_pages.h"
#include "base/error.h"
#include "base/mysql_batch.h"
#include "base/python_int.h"
#include "base/python_text.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "hx_plesk/scan_state.h"

namespace hx::plesk {
namespace {

const char* const kMarker = "\\@";
// Certificates are hexadecimal in the answer, two characters a byte: a page of at most this many
// stored bytes answers in a few MiB. A certificate larger than a page is no certificate a site
// serves.
constexpr long long kCertificatePageBytes = 2 << 20;
// And not too many ids in one answer's page; its command is cut to size by command_pages().
constexpr size_t kCertificatesPerPage = 1000;

const char* const kCertificateSizes =
    "select c.id,IFNULL(LENGTH(c.pvt_key),0)+IFNULL(LENGTH(c.cert),0)+IFNULL(LENGTH(c.ca_cert),0) "
    "from certificates c where c.id in (select certificate_id from hosting where certificate_id>0) order by c.id";

std::string plesk_db(const std::string& statement) { return "plesk db -Ne " + shell_quote(statement); }

std::string marker_command(const std::string& name) { return "printf '%s\\n' " + shell_quote(kMarker + name); }

const std::string& statement(const std::string& name) {
  for (const auto& [entry, text] : queries())
    if (entry == name) return text;
  throw std::logic_error("no statement " + name);
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& queries() {
  static const std::vector<std::pair<std::string, std::string>> statements = {
      {"domains",
       "select d.id,d.name,d.htype,IFNULL(d.webspace_id,0),IFNULL(h.www_root,''),IFNULL(h.php_handler_id,''),"
       "IFNULL(h.certificate_id,0),IFNULL(h.sys_user_id,0) from domains d left join hosting h on h.dom_id=d.id"},
      {"aliases", "select dom_id,name from domain_aliases where web='true'"},
      {"dbs", "select id,name,dom_id,type from data_bases"},
      {"dbusers", "select login,db_id from db_users"},
      {"sysusers", "select id,login,home from sys_users"},
      {"certs",
       "select c.id,HEX(c.pvt_key),HEX(c.cert),HEX(c.ca_cert) from certificates c where c.id in "
       "(select certificate_id from hosting where certificate_id>0)"},
      {"mail",
       "select concat(m.mail_name,'@',d.name) from mail m join domains d on d.id=m.dom_id where m.postbox='true'"},
  };
  return statements;
}

const std::vector<std::string>& run_dirs() {
  static const std::vector<std::string> names = {"public", "dist", "web", "public_html", "html", "htdocs", "pub"};
  return names;
}

const Rows& BatchResult::rows(const std::string& name) const {
  static const Rows none;
  auto found = sections.find(name);
  return found == sections.end() ? none : found->second;
}

std::string batch_command() {
  std::vector<std::pair<std::string, std::string>> sections;
  for (const auto& [name, text] : queries())
    if (name == "certs")
      sections.emplace_back("cert_sizes", kCertificateSizes);
    else
      sections.emplace_back(name, text);
  std::vector<std::string> pieces;
  for (const auto& [name, text] : sections) {
    if (name == "domains")
      // Its output is held back until plesk db has succeeded, and its error output is kept:
      // when it fails, the marker never comes and the command ends with plesk's status.
      pieces.push_back("d=$(" + plesk_db(text) + ") || exit; " + marker_command(name) + "; " + batch_print("d"));
    else
      pieces.push_back(marker_command(name) + "; " + batch_client_command(plesk_db(text) + " 2>/dev/null"));
  }
  return join(pieces, "; ");
}

BatchResult read_batch(const CommandResult& answer) {
  BatchResult result;
  Rows* current = nullptr;
  for (const std::string& line : batch_lines(answer.out)) {
    if (starts_with(line, kMarker)) {
      std::string name = line.substr(2);
      auto [entry, added] = result.sections.try_emplace(name);
      if (added) result.order.push_back(name);
      entry->second.clear();
      current = &entry->second;
    } else if (current && !pystr::strip(line).empty()) {
      current->push_back(batch_row(line));
    }
  }
  // The batch's own command prints the marker: an answer without it, whatever its status, is a
  // shell that ran nothing (a forced command, a login that is refused), not a server without domains.
  if (result.sections.find("domains") == result.sections.end()) {
    std::string message = pystr::strip(answer.err);
    throw RuntimeError(message.empty() ? "plesk db query failed" : message);
  }
  return result;
}

BatchResult query_all(SourceShell& remote) { return read_batch(remote.run(batch_command(), kBatchTimeout)); }

CertificateRows read_certificates(SourceShell& remote, const Rows& sizes) {
  CertificateRows result;
  std::vector<std::vector<std::string>> pages;
  long long page_bytes = 0;
  for (const Row& row : sizes) {
    // The ids go into the pages' statements: ASCII digits only.
    if (row.size() != 2 || row[0].empty() || row[0].size() > 18 ||
        !std::all_of(row[0].begin(), row[0].end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::optional<int64_t> bytes = pystr::read_int(row[1]);
    if (!bytes || *bytes < 0) continue;
    if (*bytes > kCertificatePageBytes) {
      result.warnings.push_back("Certificate " + row[0] + " is larger than 2 MiB (" + row[1] +
                                " bytes) and was not read: its sites are imported without SSL");
      continue;
    }
    if (pages.empty() || page_bytes + *bytes > kCertificatePageBytes || pages.back().size() == kCertificatesPerPage) {
      pages.emplace_back();
      page_bytes = 0;
    }
    pages.back().push_back(row[0]);
    page_bytes += *bytes;
  }
  for (const std::vector<std::string>& ids : pages) {
    CommandPages commands = command_pages(ids, [](const std::vector<std::string>& page) {
      return batch_client_command(plesk_db(statement("certs") + " and c.id in (" + join(page, ",") + ")"));
    });
    for (const CommandPage& command : commands.pages) {
      CommandResult answer = remote.run(command.command, kBatchTimeout);
      if (answer.code != 0) {
        result.warnings.push_back("Could not read " + std::to_string(command.words.size()) +
                                  " certificates, whose sites are imported without SSL: " + failure_text(answer));
        continue;
      }
      for (const std::string& line : batch_lines(answer.out))
        if (!pystr::strip(line).empty()) result.rows.push_back(batch_row(line));
    }
  }
  return result;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// urllib.parse.unquote_plus: "+" is a blank, and each run of ASCII characters is
// percent-decoded to bytes read as UTF-8; other characters pass through.
std::string unquote_plus(const std::string& text) {
  std::string out;
  std::string run;
  auto flush = [&] {
    out += decode_replace(run);
    run.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      flush();
      out += text[i];
    } else if (c == '+') {
      run += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      run += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      run += text[i];
    }
  }
  flush();
  return out;
}

}  // namespace

std::string pem(const std::string& hex) {
  if (hex.empty() || hex == "NULL" || hex.size() % 2 != 0) return "";
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_digit(hex[i]);
    int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return "";
    bytes += static_cast<char>(high * 16 + low);
  }
  std::string text = decode_replace(bytes);
  if (text.find('%') != std::string::npos || text.find("+CERTIFICATE") != std::string::npos ||
      text.find("+PRIVATE") != std::string::npos)
    return unquote_plus(text);
  return text;
}

}  // namespace hx::plesk
