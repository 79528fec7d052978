// The importer's view of aaPanel's DNS server: its DNS manager and the domain list's
// synchronisation. The bindings reach aaPanel's classes through the host interpreter.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::import {

class DnsPanel {
 public:
  virtual ~DnsPanel() = default;
  // Creates aaPanel's DNS manager; every call below goes to it.
  virtual void open() = 0;
  // Whether the DNS server already has the zone `domain`.
  virtual bool has_zone(const std::string& domain) = 0;
  // aaPanel's default name servers as it answers them: a record with NS1 and NS2, or null.
  virtual json default_nameserver() = 0;
  // Registers the zone; aaPanel's manager then restarts the DNS server and brings its domain
  // list in line itself. False where the manager refuses it as a zone it already has.
  virtual bool add_zone(const std::string& domain, const std::string& ns1, const std::string& ns2,
                        const std::string& ns1_again, const std::string& address) = 0;
  virtual void reload_service() = 0;
  // Lets aaPanel bring its domain list in line with the DNS server, when it has a DNS provider
  // record; never raises for a failure of aaPanel's.
  virtual void sync_domains() = 0;
};

}  // namespace hx::import
