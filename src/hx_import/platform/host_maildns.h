// Host adapters of hx_import for the mailbox and zone imports: the mail-server client (a
// BillionMail object of hx_maildns, used through its Python methods) and aaPanel's DNS manager
// and domain sync. Header-only, included by the bindings alone.
#pragma once

#include <pybind11/pybind11.h>

#include "base/host_python.h"
#include "hx_import/platform/dns_panel.h"
#include "hx_import/platform/host_panel.h"
#include "hx_import/platform/mail_server.h"

namespace hx::import::py {

// PyObject_IsTrue gives -1 when Python raised, which becomes error_already_set; None, empty and
// zero give false.
inline bool truth(pybind::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw pybind::error_already_set();
  return result == 1;
}

class HostMail : public MailServer {
 public:
  // Each method calls the client's method of the same name, strings passed as Python text and
  // records through to_python, answers read back with truth, text_form or to_json.
  explicit HostMail(pybind::object client) : client_(std::move(client)) {}

  bool domain_exists(const std::string& domain) override { return truth(client_.attr("domain_exists")(text(domain))); }
  void add_domain(const std::string& domain) override { client_.attr("add_domain")(text(domain)); }
  bool mailbox_exists(const std::string& address) override {
    return truth(client_.attr("mailbox_exists")(text(address)));
  }
  std::string add_mailbox(const json& box) override { return text_form(client_.attr("add_mailbox")(to_python(box))); }
  std::string take_over(const json& box) override { return text_form(client_.attr("take_over")(to_python(box))); }
  std::string mail_dir(const json& box) override { return text_form(client_.attr("mail_dir")(to_python(box))); }
  void finish_mailbox(const json& box) override { client_.attr("finish_mailbox")(to_python(box)); }
  json dns_records(const std::string& domain) override { return to_json(client_.attr("dns_records")(text(domain))); }

 private:
  pybind::object client_;
};

// aaPanel's DnsManager (module ssl_dnsV2.dns_manager) and SyncService (ssl_domainModelV2.service).
class HostDns : public DnsPanel {
 public:
  explicit HostDns(pybind::object module) : module_(std::move(module)) {}

  // manager_ stays empty until this runs; calling it again replaces the manager with a new one.
  void open() override { manager_ = module_.attr("DnsManager")(); }

  // A None or empty domain list answers false without a membership test; PySequence_Contains also
  // gives -1 when Python raised.
  bool has_zone(const std::string& domain) override {
    pybind::object domains = manager_.attr("get_domains")();
    if (domains.is_none() || !truth(domains)) return false;
    int found = PySequence_Contains(domains.ptr(), text(domain).ptr());
    if (found < 0) throw pybind::error_already_set();
    return found == 1;
  }

  json default_nameserver() override {
    pybind::object answer = manager_.attr("get_default_nameserver")();
    // No answer gives an empty object; otherwise NS1 and NS2 are each read with the answer's own
    // get.
    if (answer.is_none() || !truth(answer)) return json::object();
    json servers = json::object();
    for (const char* key : {"NS1", "NS2"}) servers[key] = to_json(answer.attr("get")(text(key)));
    return servers;
  }

  bool add_zone(const std::string& domain, const std::string& ns1, const std::string& ns2,
                const std::string& ns1_again, const std::string& address) override {
    try {
      manager_.attr("add_zone")(text(domain), text(ns1), text(ns2), text(ns1_again), text(address));
      return true;
    } catch (pybind::error_already_set& e) {
      // aaPanel's manager says so in these words, with an exception of the plainest kind.
      if (e.matches(PyExc_Exception) && text_form(e.value()) == "Zone Already Exists!") return false;
      // Any other Python error, or another message, goes up unchanged.
      throw;
    }
  }

  void reload_service() override { manager_.attr("reload_service")(); }

  // Only exceptions derived from Python's Exception are swallowed; others, such as an interrupt,
  // are raised again.
  void sync_domains() override {
    try {
      pybind::object provider = manager_.attr("aapanel_dns_obj");
      if (provider.is_none() || !truth(provider)) return;
      pybind::object service = panel_module("ssl_domainModelV2.service").attr("SyncService")(provider.attr("id"));
      // force is set on the service before the sync is asked for.
      service.attr("force") = true;
      service.attr("sync_dns_domains")();
    } catch (pybind::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    } catch (const Error&) {
      // aaPanel's domain service could not be loaded.
    }
  }

 private:
  pybind::object module_;
  pybind::object manager_;
};

}  // namespace hx::import::py
