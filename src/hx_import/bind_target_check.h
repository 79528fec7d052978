// The target check's reading of this server through the host: aaPanel's site and FTP tables, the
// MySQL server (one client run), the mail server's mailboxes and aaPanel's DNS zones, one read
// of each; then the items and the space of target_check. Included by the bindings alone.
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#include "base/error.h"
#include "base/text.h"
#include "hx_common/job_store.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/root_session.h"
#include "hx_import/platform/host_panel.h"
#include "hx_import/target_check.h"
#include "hx_maildns/readiness.h"

namespace hx::import::py {

// One column of every row of an aaPanel table.
inline std::set<std::string> table_column(HostPanel& panel, const char* table, const char* column) {
  // Calls the panel module's M(table).field(column).select(); any answer that is not a list, such
  // as an error text, is raised with its text form.
  pybind::object rows = panel.public_module.attr("M")(text(table)).attr("field")(text(column)).attr("select")();
  if (!PyList_Check(rows.ptr())) throw Error("aaPanel's " + std::string(table) + " table could not be read: " + text_form(rows));
  std::set<std::string> values;
  // Rows that are not dicts or lack the column are skipped, and the set drops repeated values.
  for (pybind::handle row : rows)
    if (PyDict_Check(row.ptr()) && row.cast<pybind::dict>().contains(column))
      values.insert(text_form(row.cast<pybind::dict>()[column]));
  return values;
}

inline void read_mysql(HostPanel& panel, TargetHoldings& held) {
  // A missing MySQL client is recorded as the failure, not raised, so the other reads of the check
  // still run.
  if (access(MYSQL.c_str(), F_OK) != 0) {
    held.mysql_failure = "MySQL is not installed in aaPanel";
    return;
  }
  // The holdings query runs once through the root session; a nonzero exit records the stripped
  // stderr as the failure.
  CommandResult found = RootSession(panel).run(MYSQL_HOLDINGS_QUERY);
  if (found.code != 0) {
    held.mysql_failure = "this server's MySQL could not be read: " + strip(found.err);
    return;
  }
  read_mysql_holdings(found.out, held);
}

inline void read_mail(TargetHoldings& held) {
  maildns::Readiness ready = maildns::mail_target_status();
  if (!ready.ok) {
    held.mail_failure = ready.reason;
    return;
  }
  pybind::object client = pybind::module_::import("hx_maildns").attr("BillionMail")();
  // Each non-blank line of the client's answer is one mailbox username, kept stripped.
  for (const std::string& line : split_lines_keep_ends(utf8(client.attr("sql")(text("select username from mailbox;")))))
    if (!strip(line).empty()) held.mailboxes.insert(strip(line));
  // The mail directory of a made-up box shows the store's layout: the store is that path less its
  // last two parts, so "/var/mail/example.test/box" gives "/var/mail".
  pybind::dict box;
  box["domain"] = text("example.test");
  box["user"] = text("box");
  std::string dir = utf8(client.attr("mail_dir")(box));
  held.mail_store = dir.substr(0, dir.rfind('/', dir.rfind('/') - 1));
}

inline void read_zones(TargetHoldings& held) {
  maildns::Readiness ready = maildns::dns_target_status();
  if (!ready.ok) {
    held.dns_failure = ready.reason;
    return;
  }
  pybind::object domains = panel_module("ssl_dnsV2.dns_manager").attr("DnsManager")().attr("get_domains")();
  // A None from get_domains leaves the zones empty, with no failure recorded.
  if (domains.is_none()) return;
  for (pybind::handle domain : domains) held.zones.insert(text_form(domain));
}

inline json read_record(const std::string& path) {
  std::optional<json> stored = read_json_file(path);
  // A missing file, one that does not parse, or one that holds no object counts as an empty
  // object.
  return stored && stored->is_object() ? *stored : json::object();
}

inline pybind::object check_target(const std::string& jid) {
  const std::string dir = common::job_dir(jid);
  json manifest = read_record(dir + "/manifest.json");
  json progress = read_record(dir + "/progress.json");
  json selection = read_record(dir + "/selection.json");
  // A kind counts only when the manifest holds a non-empty array under it.
  auto has = [&](const char* kind) {
    return manifest.contains(kind) && manifest[kind].is_array() && !manifest[kind].empty();
  };
  TargetHoldings held;
  HostPanel panel(panel_module("public"), pybind::none());
  // The sites table is always read, its names lower-cased; each other source is read only when the
  // manifest holds items that need it.
  for (const std::string& name : table_column(panel, "sites", "name")) held.sites.insert(to_lower_ascii(name));
  if (has("ftp")) held.ftp_logins = table_column(panel, "ftps", "name");
  if (has("databases") || has("db_users") || has("sites")) read_mysql(panel, held);
  if (has("mailboxes")) read_mail(held);
  if (has("zones")) read_zones(held);
  // The answer takes space and fits from target_space and its items from target_items, over the
  // same holdings.
  json data = target_space(manifest, selection, progress, held);
  json answer = json::object();
  answer["items"] = target_items(manifest, progress, held);
  answer["space"] = data["space"];
  answer["fits"] = data["fits"];
  return to_python(answer);
}

}  // namespace hx::import::py
