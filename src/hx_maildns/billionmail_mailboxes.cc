// The BillionMail client's domains and mailboxes: existence tests on its database, creation
// through its API, the DNS records it wants published, and the mailbox's place in the store.
#include "base/control_chars.h"
#include "base/error.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "hx_maildns/archive_paths.h"
#include "hx_maildns/billionmail.h"
#include "hx_maildns/box_values.h"
#include "hx_maildns/command_runner.h"
#include "hx_maildns/record_values.h"

namespace hx::maildns {
namespace {

// The owner of the mail store inside BillionMail's containers (vmail:mail).
const char* const kMailOwner = "150:8";

// An API answer that must be a key-value map.
const json& answer_map(const json& answer, const std::string& what) {
  if (!answer.is_object()) throw RuntimeError("BillionMail answered " + what + " with " + type_name(answer) + ", not a map");
  return answer;
}

bool added(const json& answer, const std::string& what) {
  return python_truth(member_or_null(answer_map(answer, what), "success"));
}

[[noreturn]] void not_added(const json& answer, const std::string& name) {
  throw RuntimeError("BillionMail did not add " + name + ": " + python_str(member_or_null(answer, "msg")));
}

// A value that names one directory of the mail store: not empty, not "." or "..", no "/", and
// no control character, which the server's line-based maps and logs would read as structure.
const std::string& directory_name(const std::string& name, const char* what) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || has_control_byte(name))
    throw ValueError("The mailbox " + std::string(what) + " " + python_repr(name) + " is not a single directory name");
  return name;
}

}  // namespace

bool BillionMail::domain_exists(const std::string& domain) {
  return pystr::strip(sql("select 1 from domain where domain=" + quote(domain) + ";")) == "1";
}

bool BillionMail::mailbox_exists(const std::string& address) {
  return pystr::strip(sql("select 1 from mailbox where username=" + quote(address) + ";")) == "1";
}

void BillionMail::add_domain(const std::string& domain) {
  directory_name(domain, "domain");
  json body = json::object();
  body["domain"] = domain;
  body["hostname"] = "mail." + domain;
  body["a_record"] = "mail." + domain;
  body["quota"] = kDefaultQuota;
  body["mailboxes"] = 500;
  body["email"] = "";
  body["urls"] = json::array();
  json answer = request("/domains/create", body);
  if (!added(answer, "/domains/create")) not_added(answer, domain);
}

json BillionMail::dns_records(const std::string& domain) {
  json query = json::object();
  query["page"] = 1;
  query["page_size"] = 100;
  query["keyword"] = domain;
  const std::string what = "/domains/list";
  json answer = request("/domains/list", query, "GET");
  const json& data = member_or_null(answer_map(answer, what), "data");
  json records = json::array();
  if (!python_truth(data)) return records;
  const json& list = member_or_null(answer_map(data, what), "list");
  if (!python_truth(list)) return records;
  if (!list.is_array()) throw RuntimeError("BillionMail answered " + what + " with a list of type " + type_name(list));
  // Only this page is searched: the keyword narrows the list to the domain and its relatives.
  for (const json& entry : list) {
    const json& name = member_or_null(answer_map(entry, what), "domain");
    if (!name.is_string() || name.get_ref<const std::string&>() != domain) continue;
    const json& wanted = member_or_null(entry, "dns_records");
    if (!python_truth(wanted)) return records;
    for (const auto& [kind, record] : answer_map(wanted, what).items()) {
      if (!record.is_object() || !python_truth(member_or_null(record, "value"))) continue;
      json copy = record;
      copy["kind"] = kind;
      records.push_back(std::move(copy));
    }
    return records;
  }
  return records;
}

std::string BillionMail::add_mailbox(const json& box) {
  directory_name(box_text(box, "domain"), "domain");
  directory_name(box_text(box, "user"), "user");
  std::string password = generated_password();
  int64_t quota = quota_bytes(box);
  json body = json::object();
  body["full_name"] = member(box, "user");
  body["local_part"] = member(box, "user");
  body["domain"] = member(box, "domain");
  body["password"] = password;
  body["quota"] = quota != 0 ? quota : kDefaultQuota;
  body["isAdmin"] = 0;
  body["active"] = 1;
  body["quota_active"] = quota != 0 ? 1 : 0;
  json answer = request("/mailbox/create", body);
  // The address is needed only for the message: set_password reads it when it has a statement.
  if (!added(answer, "/mailbox/create")) not_added(answer, box_text(box, "address"));
  // The mailbox already has the generated password; the source's replaces it where it can.
  return set_password(box) ? "original" : password;
}

std::string BillionMail::mail_dir(const json& box) const {
  return vmail + "/" + directory_name(box_text(box, "domain"), "domain") + "/" +
         directory_name(box_text(box, "user"), "user");
}

void BillionMail::finish_mailbox(const json& box) {
  std::string dir = mail_dir(box);
  std::string address = box_text(box, "address");
  if (path_is_dir(dir)) {
    run_command({"chown", "-R", kMailOwner, dir}, 1800);
    // -h: the domain's folder is the mail server's own, and a link there must not lend root's
    // chown to its target (chown -R already changes a link itself).
    run_command({"chown", "-h", kMailOwner, dir.substr(0, dir.find_last_of('/'))}, 60);
  }
  if (!dovecot.empty()) {
    run_in_container(dovecot, {"doveadm", "force-resync", "-u", address, "*"}, 1800);
    run_in_container(dovecot, {"doveadm", "quota", "recalc", "-u", address}, 600);
  }
}

}  // namespace hx::maildns
