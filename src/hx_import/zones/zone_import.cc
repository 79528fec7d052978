// The import of one DNS zone into aaPanel's DNS server: registered with its DNS manager (which
// brings aaPanel's domain list in line), the zone file written from the source's records
// (address moved, mail records added) and the server reloaded with it.
#include <optional>

#include "base/error.h"
#include "base/file_lock.h"
#include "base/files.h"
#include "base/python_value.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_import/existing_names.h"
#include "hx_import/importer.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"
#include "hx_maildns/constants.h"
#include "hx_maildns/readiness.h"
#include "hx_maildns/zone_builder.h"

namespace hx::import {
namespace {

// The zones this job set out to register: one found on a later attempt was left half-done.
const char* const NEW_ZONES = "dns_new_zones";

// The domain becomes a file name and a zone name: lower-case labels of letters, digits and "-",
// at most 63 characters each and 253 in all.
std::string zone_domain(const json& zone) {
  const json& value = require(zone, "domain");
  std::string domain = python_str(value);
  static const Regex pattern(R"([a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*)");
  if (!value.is_string() || domain.size() > 253 || !pattern.full_match(domain))
    throw Error("DNS zone " + python_repr(domain) + ": not a lower-case host name");
  return domain;
}

std::string address_of(const json& selection, const char* key) {
  if (!selection.is_object() || !selection.contains("dns_ip")) return "";
  const json& addresses = selection["dns_ip"];
  if (!addresses.is_object() || !addresses.contains(key) || !python_truth(addresses[key])) return "";
  return strip(python_str(addresses[key]));
}

long long moved_count(const json& records, const std::string& from) {
  long long moved = 0;
  for (const auto& record : records) {
    std::string type = python_str(require(record, "type"));
    if (from.empty() || (type != "A" && type != "AAAA")) continue;
    if (require(record, "value") == from) ++moved;
  }
  return moved;
}

}  // namespace

bool zone_ours(const json& progress, const std::string& domain) { return listed(progress, NEW_ZONES, domain); }

void Importer::do_zone(Operations& self, const json& zone) {
  maildns::Readiness ready = maildns::dns_target_status();
  if (!ready.ok) throw Error(ready.reason);
  std::shared_ptr<DnsPanel> dns = load_dns();
  std::string domain = zone_domain(zone);
  const std::string zone_path = std::string(maildns::DNS_ZONES_DIR) + domain + ".zone";
  dns->open();

  // Two jobs may bring the same zone: one of them registers it and writes its file, the other
  // then finds it registered.
  std::optional<FileLock> locked;
  unlocked([&] { locked.emplace(zone_path); });

  // A zone that an attempt of this job registered and did not finish is completed.
  bool registered = dns->has_zone(domain);
  ExistingOutcome existing = zone_outcome(domain, registered, zone_ours(progress, domain));
  if (existing.outcome == "skip") {
    skip_item(*this, existing.why);
    return;
  }

  json answer = dns->default_nameserver();
  std::vector<std::string> name_servers;
  for (const char* key : {"NS1", "NS2"})
    if (answer.is_object() && answer.contains(key) && python_truth(answer[key]))
      name_servers.push_back(python_str(answer[key]));

  std::string from = address_of(sel, "from");
  std::string to = address_of(sel, "to");

  json mail_records = json::array();
  try {
    if (bm || maildns::mail_target_status().ok) {
      if (!bm) bm = make_mail();
      if (bm->domain_exists(domain)) mail_records = bm->dns_records(domain);
    }
  } catch (...) {
    Failure failure = self.describe(std::current_exception(), "do_zone");
    L(domain + ": could not read the mail server's DKIM/SPF records: " + failure.message, "warn");
    mail_records = json::array();
  }

  const json& records = require(zone, "records");
  if (!records.is_array()) throw Error("DNS zone " + domain + ": its records are not a list");
  long long moved = moved_count(records, from);
  maildns::ZoneBuild build;
  build.domain = domain;
  build.records = records;
  build.ns = name_servers;
  build.ip_from = from;
  build.ip_to = to;
  build.mail_records = mail_records.is_array() ? mail_records : json::array();
  build.serial = maildns::today_serial();
  std::string text = maildns::build_zone(build);

  if (name_servers.empty()) name_servers = {"ns1." + domain + ".", "ns2." + domain + "."};
  if (!registered) {
    enlist(progress, NEW_ZONES, domain);
    save_progress();
    // aaPanel's manager may hold a zone that its list did not show: it stays as it is.
    if (!dns->add_zone(domain, name_servers.front(), name_servers.back(), name_servers.front(),
                       to.empty() ? "127.0.0.1" : to)) {
      unlist(progress, NEW_ZONES, domain);
      save_progress();
      L("DNS zone " + domain + " already exists in aaPanel, skipped", "warn");
      return;
    }
  }
  // Replaced whole, never truncated in place: the DNS server may load the file at any moment.
  Replacement zone_file;
  zone_file.mode = 0644;
  zone_file.keep_owner = true;
  zone_file.unique = true;
  replace_file(zone_path, text, zone_file);
  locked.reset();
  // The registration restarted the DNS server with the file that it wrote itself: the server
  // loads this one now. The domain list it brought in line; a zone registered by an earlier
  // attempt has it brought in line here.
  dns->reload_service();
  if (registered) dns->sync_domains();

  std::string line = "DNS zone " + domain + " imported (" + std::to_string(records.size()) + " records";
  if (moved > 0 && !to.empty()) line += ", " + std::to_string(moved) + " moved to " + to;
  if (!build.mail_records.empty()) line += ", mail server DKIM/SPF added";
  L(line + ")", "ok");
  report["zones"].push_back({{"domain", domain}, {"records", records.size()}});
}

}  // namespace hx::import
