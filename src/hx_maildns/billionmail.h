// The client of the local BillionMail mail server: its HTTP API for domains and mailboxes, its
// Postgres (psql in its container) for what the API does not offer, and Dovecot's doveadm.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_file.h"
#include "hx_maildns/http_client.h"

namespace hx::maildns {

class BillionMail {
 public:
  // Finds the install (the first settings file of BM_GLOB), its settings and its containers.
  // Raises "BillionMail is not installed", or the runner's error when docker cannot run.
  static BillionMail find(std::shared_ptr<HttpClient> http);

  // A client whose fields the caller sets.
  explicit BillionMail(std::shared_ptr<HttpClient> http) : http_(std::move(http)) {}

  // One API request below "/api", logging in first while no login has completed; the decoded
  // JSON answer of any status.
  json request(const std::string& path, const json& data = nullptr, const std::string& method = "POST");

  // Runs SQL in BillionMail's database; psql's output, one row per line.
  std::string sql(const std::string& query);

  // The SQL string literal of `text`.
  static std::string quote(const std::string& text);

  bool domain_exists(const std::string& domain);
  bool mailbox_exists(const std::string& address);
  void add_domain(const std::string& domain);
  // The DNS records BillionMail wants published for its mail domain `domain`.
  json dns_records(const std::string& domain);
  // Creates the mailbox `box` (a MailboxEntry); "original" or the password it was given.
  std::string add_mailbox(const json& box);
  // Adopts a default mailbox of a new domain; "original" or the password it was given.
  std::string take_over(const json& box);
  // Stores the source's password of `box`; true when a row took it.
  bool set_password(const json& box);
  std::string mail_dir(const json& box) const;
  void finish_mailbox(const json& box);
  bool auth_ok(const std::string& address, const std::string& password);

  std::string base;    // the install's directory
  json env;            // its settings
  std::string port;    // the API port as the settings give it
  std::string vmail;   // the mail store
  std::optional<std::string> token;  // none until a login has completed
  std::string pg;      // the Postgres container, or empty
  std::string dovecot; // the Dovecot container, or empty

 private:
  std::string api_url(const std::string& path) const;
  void log_in();
  std::shared_ptr<HttpClient> http_;
};

// 21 characters: 18 random letters and digits, then "Aa1".
std::string generated_password();

}  // namespace hx::maildns
