// The module's constants: fixed values that the readers, the mail-server client, the zone
// builder and the import engine share.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace hx::maildns {

// The record types a zone carries over; every other type (SOA included) is left behind.
inline constexpr std::array<std::string_view, 8> RECORD_TYPES = {"A",   "AAAA", "CNAME", "MX",
                                                                 "TXT", "SRV",  "NS",    "CAA"};

// True for a record type (in upper case) that a zone carries over.
inline bool is_record_type(std::string_view type) {
  return std::find(RECORD_TYPES.begin(), RECORD_TYPES.end(), type) != RECORD_TYPES.end();
}

inline constexpr std::string_view PLESK_MAIL_SQL =
    "select concat(m.mail_name,'@',d.name), m.mail_name, d.name, m.mbox_quota, ifnull(a.type,''), "
    "ifnull(a.password,'') from mail m join domains d on d.id=m.dom_id left join accounts a on "
    "a.id=m.account_id where m.postbox='true'";

// '\t' and '\n' reach the database as a backslash and a letter, which MySQL reads as a tab and a
// line feed: the record data comes out on one line of tab-separated fields.
inline constexpr std::string_view PLESK_DNS_SQL =
    "select d.name, r.type, r.host, replace(replace(r.val,'\\t',' '),'\\n',' '), r.opt, "
    "ifnull(r.ttl,''), ifnull(z.ttl,''), ifnull(z.ttl_unit,'') from domains d join dns_zone z on "
    "z.id=d.dns_zone_id join dns_recs r on r.dns_zone_id=z.id where z.status=0";

// The settings file of a BillionMail install; "*" is the install's directory.
inline constexpr std::string_view BM_GLOB = "/www/dk_project/dk_app/billionmail/*/.env";
// Present when aaPanel's DNS server is installed.
inline constexpr std::string_view DNS_ZONES_CONF = "/var/named/chroot/etc/named.rfc1912.zones";
// Where the import engine writes "<domain>.zone"; the trailing "/" is part of it.
inline constexpr std::string_view DNS_ZONES_DIR = "/var/named/chroot/var/named/";

// Crypt prefixes of the source hashes that Dovecot takes as they are, with its scheme names.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> HASH_SCHEMES = {{
    {"$6$", "SHA512-CRYPT"},
    {"$5$", "SHA256-CRYPT"},
    {"$1$", "MD5-CRYPT"},
    {"$2y$", "BLF-CRYPT"},
    {"$2b$", "BLF-CRYPT"},
}};

// The mailboxes BillionMail makes with every new domain.
inline constexpr std::array<std::string_view, 5> BM_DEFAULT_BOXES = {"postmaster", "admin", "noreply",
                                                                     "abuse", "support"};

// Dovecot's and the source's own bookkeeping in a Maildir, not copied with the mail.
inline constexpr std::array<std::string_view, 11> MAILDIR_EXCLUDE = {
    "dovecot.index*", "dovecot.list.index*", "dovecot-quota", "maildirsize",
    "courierimap*",   ".qmail*",             "@attachments",  "sieve",
    ".spamassassin",  ".dovecot.sieve",      ".dovecot.svbin"};

}  // namespace hx::maildns
