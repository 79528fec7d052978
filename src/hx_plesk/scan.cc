// The scan as a whole: its first log line, its phases in order, and the manifest's assembly
// with the mailboxes and zones. Only the two mail readers' failures are caught, as warnings.
#include "hx_plesk/scan.h"

#include <algorithm>

#include "base/python_text.h"
#include "base/source_values.h"
#include "hx_common/job_log.h"
#include "hx_common/source_text.h"

namespace hx::plesk {
namespace {

// The domain of an address, as the mail readers compare it with the filter.
std::string mail_domain(const std::string& address) {
  size_t at = address.rfind('@');
  return pystr::lower(at == std::string::npos ? "" : address.substr(at + 1));
}

json assemble(ScanState& scan, const std::string& host, MailReaders& readers) {
  readers.bind();
  MailReaders::Answer mailboxes = readers.mailboxes(scan.only_domains);
  if (mailboxes.error) {
    mailboxes.records = json::array();
    scan.warnings.push_back("Could not read mailboxes: " + *mailboxes.error);
  }
  for (std::string& warning : mailboxes.warnings) scan.warnings.push_back(std::move(warning));
  MailReaders::Answer zones = readers.zones(scan.only_domains);
  if (zones.error) {
    zones.records = json::array();
    scan.warnings.push_back("Could not read DNS zones: " + *zones.error);
  }
  for (std::string& warning : zones.warnings) scan.warnings.push_back(std::move(warning));

  json mail = json::array();
  for (const json& box : mailboxes.records) mail.push_back(box["address"]);
  if (mail.empty())
    // The configuration's own list of mail accounts, under the same filter as the readers'.
    for (const Row& row : scan.batch.rows("mail"))
      if (!row.empty() && !row[0].empty() && scan.only_domains.keeps(mail_domain(row[0])))
        mail.push_back(row[0]);

  bool rewrite_rules = std::any_of(scan.sites.begin(), scan.sites.end(), [](const json& site) {
    return site["has_htaccess"] == true && site["app"] == "";
  });
  if (rewrite_rules)
    scan.warnings.push_back(
        "Some sites use .htaccess. aaPanel runs Nginx: review rewrite rules for those sites after import.");

  json dns = json::array();
  for (const json& zone : zones.records) dns.push_back(zone["domain"]);

  json manifest = json::object();
  manifest["source"] = "plesk";
  manifest["label"] = "Plesk server " + host;
  manifest["sites"] = std::move(scan.sites);
  manifest["databases"] = std::move(scan.databases);
  manifest["db_users"] = std::move(scan.db_users);
  manifest["ftp"] = std::move(scan.ftp);
  manifest["cron"] = std::move(scan.cron);
  manifest["mail"] = std::move(mail);
  manifest["dns"] = std::move(dns);
  manifest["mailboxes"] = std::move(mailboxes.records);
  manifest["zones"] = std::move(zones.records);
  manifest["warnings"] = std::move(scan.warnings);
  return manifest;
}

}  // namespace

json scan(const std::string& jid, SourceShell& remote, const DomainFilter& only_domains, MailReaders& readers) {
  std::string host = remote.host();
  common::log_one_line(jid, "Reading Plesk configuration from " + host + " ...", "info");
  ScanState state(remote, only_domains);
  read_configuration(state);
  discover_sites(state);
  probe_sites(state);
  read_databases(state);
  place_system_users(state);
  read_ftp_accounts(state);
  read_cron_jobs(state);
  return assemble(state, host, readers);
}

json list_domains(SourceShell& remote) {
  BatchResult batch = query_all(remote);
  json entries = json::array();
  for (const Row& row : batch.rows("domains")) {
    if (row.size() < 6 || row[2] != "vrt_hst" || row[4].empty()) continue;
    // The list only shows the domains; a line break in a root is the scan's to refuse, with a warning.
    bool has_nul = std::any_of(row.begin(), row.end(), [](const std::string& v) { return v.find('\0') != std::string::npos; });
    if (has_nul || !domain_name_fault(row[1]).empty()) continue;
    entries.push_back({{"domain", row[1]}, {"docroot", row[4]}, {"php", common::php_code(row[5])}});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return a["domain"].get_ref<const std::string&>() < b["domain"].get_ref<const std::string&>();
  });
  return entries;
}

}  // namespace hx::plesk
