// The importer's view of the local mail server's client (a BillionMail object): what the
// mailbox and zone imports ask of it. The bindings call the methods of the Python object by name.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::import {

class MailServer {
 public:
  virtual ~MailServer() = default;
  virtual bool domain_exists(const std::string& domain) = 0;
  virtual void add_domain(const std::string& domain) = 0;
  virtual bool mailbox_exists(const std::string& address) = 0;
  // Both give "original" or the new password in clear text.
  virtual std::string add_mailbox(const json& box) = 0;
  virtual std::string take_over(const json& box) = 0;
  virtual std::string mail_dir(const json& box) = 0;
  virtual void finish_mailbox(const json& box) = 0;
  virtual json dns_records(const std::string& domain) = 0;
};

}  // namespace hx::import
