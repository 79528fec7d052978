// The zone-file builder: working records, the address move, the mail server's records, then
// the text.
#include "hx_maildns/zone_builder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>

#include "base/clock.h"
#include "base/error.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_maildns/record_values.h"
#include "hx_maildns/zone_records.h"

namespace hx::maildns {
namespace {

bool is_address_of(int family, const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(family, text.c_str(), buffer) == 1;
}

// A wrong ip_to raises only when some A, AAAA or SPF term actually names ip_from. The family
// follows the record being moved, so an IPv6 ip_to fails for an A record.
void require_address(int family, const std::string& ip_to) {
  if (!is_address_of(family, ip_to))
    throw ValueError("the new address " + ip_to + " is not an " +
                     (family == AF_INET ? "IPv4" : "IPv6") + " address");
}

bool has_type(const json& record, std::string_view type) {
  const json& value = member(record, "type");
  return value.is_string() && value.get_ref<const std::string&>() == type;
}

bool name_is(const json& record, std::string_view name) {
  const json& value = member(record, "name");
  return value.is_string() && value.get_ref<const std::string&>() == name;
}

bool value_starts_with(const json& record, std::string_view prefix) {
  return starts_with(text_member(member(record, "value"), "startswith"), prefix);
}

// A record that names a host, with that name empty, would point at the root or at nothing.
bool lacks_target(const json& record) {
  // MX, CNAME and NS values hold only the target (an MX priority is a member of its own), so a
  // blank value means no target. A value that is not text is not counted as lacking one.
  if (has_type(record, "MX") || has_type(record, "CNAME") || has_type(record, "NS")) {
    const json& value = member(record, "value");
    return value.is_string() && pystr::strip(value.get_ref<const std::string&>()).empty();
  }
  if (has_type(record, "SRV")) {
    const json& value = member(record, "value");
    // An SRV value is "weight port target" as parse_bind writes it. An empty target such as "5 443
    // " splits into two words and is dropped.
    return value.is_string() && pystr::split(value.get_ref<const std::string&>()).size() < 3;
  }
  return false;
}

// The ip4: or ip6: mechanisms of an SPF record whose address is `ip_from`, with their prefix
// length kept, now naming `ip_to`.
std::string move_spf(const std::string& spf, const std::string& ip_from, const std::string& ip_to) {
  std::string out;
  size_t i = 0;
  // The text is split on single spaces, not runs. Repeated blanks yield empty terms that are
  // written back as they were, so the spacing stays unchanged.
  while (i < spf.size()) {
    size_t end = spf.find(' ', i);
    if (end == std::string::npos) end = spf.size();
    std::string term = spf.substr(i, end - i);
    // The qualifier (+, -, ~ or ?) is skipped. The mechanism is compared without case, and the
    // term keeps its own spelling of it: "+IP4:..." stays "+IP4:".
    size_t start = term.find_first_not_of("+-~?");
    std::string mechanism = start == std::string::npos ? "" : to_lower_ascii(term.substr(start, 4));
    if (start != std::string::npos && (mechanism == "ip4:" || mechanism == "ip6:")) {
      std::string address = term.substr(start + 4);
      std::string prefix;
      size_t slash = address.find('/');
      if (slash != std::string::npos) {
        prefix = address.substr(slash);
        address.resize(slash);
      }
      if (address == ip_from) {
        require_address(mechanism == "ip4:" ? AF_INET : AF_INET6, ip_to);
        term = term.substr(0, start + 4) + ip_to + prefix;
      }
    }
    out += term;
    if (end < spf.size()) out += ' ';
    i = end + 1;
  }
  return out;
}

void move_address(json& record, const std::string& ip_from, const std::string& ip_to) {
  bool is_a = has_type(record, "A");
  if (is_a || has_type(record, "AAAA")) {
    // Blanks around the stored value are ignored when it is compared, but the new value is ip_to
    // exactly as given.
    if (pystr::strip(text_member(member(record, "value"), "strip")) == ip_from) {
      require_address(is_a ? AF_INET : AF_INET6, ip_to);
      record["value"] = ip_to;
    }
  } else if (has_type(record, "TXT") && value_starts_with(record, "v=spf1")) {
    record["value"] = move_spf(record["value"].get<std::string>(), ip_from, ip_to);
  }
}

// The host becomes a name relative to domain. With domain example.com, "mail.example.com." gives
// "mail", "example.com" gives "@", an empty or absent host gives "@", and a host outside the
// domain stays whole. Matching is byte for byte.
std::string mail_owner(const json& mail, const std::string& domain) {
  const json& host = member_or_null(mail, "host");
  std::string owner = python_truth(host) ? text_member(host, "rstrip") : "@";
  while (!owner.empty() && owner.back() == '.') owner.pop_back();
  if (owner == "@" || owner.empty() || owner == domain) return "@";
  std::string suffix = "." + domain;
  if (ends_with(owner, suffix)) return owner.substr(0, owner.size() - suffix.size());
  return owner;
}

// The list is rebuilt and replaced whole, with the kept records moved out of it. With a null
// prefix, every TXT record of that owner goes.
void remove_txt(json& working, const std::string& owner, const char* prefix) {
  json kept = json::array();
  for (json& record : working) {
    bool drop = has_type(record, "TXT") && name_is(record, owner) && (!prefix || value_starts_with(record, prefix));
    if (!drop) kept.push_back(std::move(record));
  }
  working = std::move(kept);
}

void merge_mail_record(json& working, const json& mail, const std::string& domain) {
  std::string owner = mail_owner(mail, domain);
  const std::string& value = text_member(member(mail, "value"), "startswith");
  const json& kind = member_or_null(mail, "kind");
  // An SPF record (by kind "spf" or by its value) replaces the owner's v=spf1 records. A value
  // containing DKIM1 replaces every TXT record of the owner. DMARC is added only when the owner
  // has none yet, and any other value changes nothing.
  if ((kind.is_string() && kind.get_ref<const std::string&>() == "spf") || starts_with(value, "v=spf1")) {
    remove_txt(working, owner, "v=spf1");
  } else if (value.find("DKIM1") != std::string::npos) {
    remove_txt(working, owner, nullptr);
  } else if (starts_with(value, "v=DMARC1")) {
    for (const json& record : working)
      if (has_type(record, "TXT") && name_is(record, owner) && value_starts_with(record, "v=DMARC1")) return;
  } else {
    return;
  }
  // The added record has TTL 3600 and no priority, and follows every record kept from the source.
  working.push_back(json{{"name", owner}, {"type", "TXT"}, {"ttl", 3600}, {"priority", nullptr},
                         {"value", value}});
}

// Given name servers win. Otherwise the source's apex NS targets are used, without duplicates and
// sorted. Failing both, ns1 and ns2 under the domain are used.
std::vector<std::string> name_servers(const ZoneBuild& build) {
  std::vector<std::string> names = build.ns;
  if (names.empty()) {
    std::set<std::string> distinct;  // byte order of UTF-8 is the order of character codes
    for (const json& record : build.records)
      if (has_type(record, "NS") && name_is(record, "@") && !lacks_target(record))
        distinct.insert(python_str(member(record, "value")));
    names.assign(distinct.begin(), distinct.end());
  }
  // This guarantees that servers[0] exists for the SOA line.
  if (names.empty()) names = {"ns1." + build.domain + ".", "ns2." + build.domain + "."};
  std::vector<std::string> out;
  // Every name is escaped and ends in exactly one dot: "ns1.example.com" and "ns1.example.com."
  // both give "ns1.example.com.".
  for (const std::string& name : names) out.push_back(zone_name(name) + (ends_with(name, ".") ? "" : "."));
  return out;
}

}  // namespace

// The suffix is always "01", so two builds on the same local day get the same serial.
std::string today_serial() { return local_time("%Y%m%d") + "01"; }

// Order matters. Records are filtered first, then their addresses move, then mail records merge.
// Merged mail records are therefore never touched by the move, and a record without a target never
// reaches zone_line.
std::string build_zone(const ZoneBuild& build) {
  json working = json::array();
  for (const json& record : build.records) {
    // A single record that is not an object fails the whole build before anything is written.
    if (!record.is_object()) throw TypeError("a zone record is a dict, not " + type_name(record));
    // When this server's name servers are given, the source's apex NS records are dropped, since
    // the NS lines below name the given servers instead. NS records of other owners stay.
    bool source_apex_ns = has_type(record, "NS") && !build.ns.empty() && name_is(record, "@");
    if (source_apex_ns || lacks_target(record)) continue;
    working.push_back(record);
  }
  // Both addresses must be set for any record to move.
  if (!build.ip_from.empty() && !build.ip_to.empty())
    for (json& record : working) move_address(record, build.ip_from, build.ip_to);
  for (const json& mail : build.mail_records) merge_mail_record(working, mail, build.domain);

  std::vector<std::string> servers = name_servers(build);
  std::string domain = zone_name(build.domain);
  const std::string pad(40, ' ');
  // The SOA opens a parenthesis that the "minimum" line closes, so its five values load as one
  // record across the lines.
  std::vector<std::string> lines = {
      "$TTL 86400",
      domain + ".      IN SOA  " + servers[0] + "     admin." + domain + ". (",
      pad + build.serial + "       ; serial",
      pad + "3600      ; refresh",
      pad + "1800      ; retry",
      pad + "1209600      ; expire",
      pad + "1800 )    ; minimum",
  };
  for (const std::string& server : servers)
    lines.push_back(domain + ".            86400     IN      NS        " + server);
  // zone_line receives the unescaped domain and escapes it itself.
  for (const json& record : working) lines.push_back(zone_line(build.domain, record));
  return join(lines, "\n") + "\n";
}

}  // namespace hx::maildns
