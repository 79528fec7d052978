// Bindings of BillionMail, the client of the local mail server. The class and all its methods
// are registered here, in the order of the class body, with add_method and add_static_method.
// An instance keeps the client's fields in its own attributes; each method works on a C++
// client made from them and stores the login token back.
#pragma once

#include <memory>

#include "hx_maildns/billionmail.h"
#include "hx_maildns/bind_support.h"
#include "hx_maildns/host_http.h"

namespace hx::maildns::bind {

// One HTTP client for the process, never destroyed: it holds host objects that must not be
// released after the interpreter has gone.
inline std::shared_ptr<HttpClient> host_http() {
  // The shared_ptr is allocated once and never deleted, so the client outlives static destruction;
  // each call returns another owner of the same client.
  static auto* client = new std::shared_ptr<HttpClient>(std::make_shared<HostHttpClient>());
  return *client;
}

// A fresh C++ client is built for each call from the attributes that __init__ set under the same
// names; a missing attribute raises from attr.
inline BillionMail client_of(pybind::handle self) {
  BillionMail client(host_http());
  client.base = hx::py::text_form(self.attr("base"));
  client.env = to_json(self.attr("env"));
  client.port = hx::py::text_form(self.attr("port"));
  client.vmail = hx::py::text_form(self.attr("vmail"));
  pybind::object token = self.attr("token");
  // None leaves the token disengaged, so the client's first request logs in; any other value, even
  // empty text, counts as a token already held.
  if (!token.is_none()) client.token = hx::py::text_form(token);
  client.pg = hx::py::text_form(self.attr("pg"));
  client.dovecot = hx::py::text_form(self.attr("dovecot"));
  return client;
}

inline void set_token(pybind::handle self, const std::optional<std::string>& token) {
  // This reverses client_of's reading: a disengaged token is stored as None.
  self.attr("token") = token ? pybind::object(text(*token)) : pybind::object(pybind::none());
}

// Runs `operation` on the instance's client; a token that a login set is kept also when the
// operation fails afterwards.
template <typename Operation>
auto with_client(pybind::handle self, Operation&& operation) {
  BillionMail client = client_of(self);
  // A copy is taken before the operation, so that only a token changed during it, by a login, is
  // written back.
  const std::optional<std::string> before = client.token;
  try {
    auto result = operation(client);
    if (client.token != before) set_token(self, client.token);
    return result;
  } catch (...) {
    // The token is written back before the exception is rethrown, so a login that succeeded before
    // a later failure is not repeated on the next call.
    if (client.token != before) set_token(self, client.token);
    throw;
  }
}

inline void define_billionmail(pybind::module_& m) {
  pybind::object cls = make_class(
      m, "BillionMail",
      "Talks to the local BillionMail: its HTTP API for domains/mailboxes, its Postgres for password hashes.");

  // find throws when no install is found, leaving the instance without attributes; the token
  // starts as None, so the first API call logs in.
  add_method(cls, "__init__", [](pybind::object self) {
    BillionMail client = BillionMail::find(host_http());
    self.attr("base") = text(client.base);
    self.attr("env") = to_python(client.env);
    self.attr("port") = text(client.port);
    self.attr("vmail") = text(client.vmail);
    self.attr("token") = pybind::none();
    self.attr("pg") = text(client.pg);
    self.attr("dovecot") = text(client.dovecot);
  });
  // method defaults to POST; request sends any verb other than "GET" as a POST with a JSON body,
  // and sends GET's data as a form-encoded query string.
  add_method(cls, "_req", [](pybind::object self, pybind::handle path, pybind::handle data, pybind::handle method) {
    std::string api_path = utf8(path);
    hx::json body = to_json(data);
    std::string verb = utf8(method);
    return to_python(with_client(self, [&](BillionMail& client) { return client.request(api_path, body, verb); }));
  }, pybind::arg("path"), pybind::arg("data") = pybind::none(), pybind::arg("method") = "POST");
  add_method(cls, "sql", [](pybind::object self, pybind::handle query) {
    std::string statement = utf8(query);
    return text(with_client(self, [&](BillionMail& client) { return client.sql(statement); }));
  }, pybind::arg("query"));
  // Static: quoting needs no client, so no instance attributes are read.
  add_static_method(cls, "q", [](pybind::handle s) { return text(BillionMail::quote(hx::py::text_form(s))); },
                    pybind::arg("s"));
  add_method(cls, "domain_exists", [](pybind::object self, pybind::handle domain) {
    std::string name = hx::py::text_form(domain);
    return with_client(self, [&](BillionMail& client) { return client.domain_exists(name); });
  }, pybind::arg("domain"));
  add_method(cls, "mailbox_exists", [](pybind::object self, pybind::handle address) {
    std::string name = hx::py::text_form(address);
    return with_client(self, [&](BillionMail& client) { return client.mailbox_exists(name); });
  }, pybind::arg("address"));
  add_method(cls, "add_domain", [](pybind::object self, pybind::handle domain) {
    // text_argument raises TypeError for anything but str, before any client is built.
    std::string name = text_argument(domain, "domain");
    with_client(self, [&](BillionMail& client) {
      client.add_domain(name);
      // with_client keeps the operation's result in an auto variable, which cannot be void, so a
      // dummy 0 is returned and dropped.
      return 0;
    });
  }, pybind::arg("domain"));
  add_method(cls, "dns_records", [](pybind::object self, pybind::handle domain) {
    std::string name = text_argument(domain, "domain");
    return to_python(with_client(self, [&](BillionMail& client) { return client.dns_records(name); }));
  }, pybind::arg("domain"),
  "SPF / DKIM / DMARC records BillionMail wants for a domain: [{'type','host','value'}].");
  add_method(cls, "add_mailbox", [](pybind::object self, pybind::handle box) {
    hx::json entry = to_json(box);
    // The text is "original" when the source's password was stored, else the generated password
    // the mailbox was created with.
    return text(with_client(self, [&](BillionMail& client) { return client.add_mailbox(entry); }));
  }, pybind::arg("box"));
  add_method(cls, "take_over", [](pybind::object self, pybind::handle box) {
    hx::json entry = to_json(box);
    return text(with_client(self, [&](BillionMail& client) { return client.take_over(entry); }));
  }, pybind::arg("box"),
  "A default mailbox BillionMail made with a new domain (admin@, postmaster@...): give it the source's password and quota.");
  add_method(cls, "set_password", [](pybind::object self, pybind::handle box, pybind::object fallback) -> pybind::object {
    hx::json entry = to_json(box);
    bool stored = with_client(self, [&](BillionMail& client) { return client.set_password(entry); });
    // fallback is returned unchanged, whatever object it is, when the client stores no password;
    // errors from the database still propagate.
    return stored ? pybind::object(text("original")) : fallback;
  }, pybind::arg("box"), pybind::arg("fallback"),
  "Store the source's password (clear text -> SHA512-crypt, or its crypt hash as is). Returns 'original' or fallback.");
  add_method(cls, "mail_dir", [](pybind::object self, pybind::handle box) {
    hx::json entry = to_json(box);
    return text(with_client(self, [&](BillionMail& client) { return client.mail_dir(entry); }));
  }, pybind::arg("box"));
  add_method(cls, "finish_mailbox", [](pybind::object self, pybind::handle box) {
    hx::json entry = to_json(box);
    with_client(self, [&](BillionMail& client) {
      client.finish_mailbox(entry);
      return 0;
    });
  }, pybind::arg("box"));
  add_method(cls, "auth_ok", [](pybind::object self, pybind::handle address, pybind::handle password) {
    std::string name = hx::py::text_form(address);
    std::string secret = hx::py::text_form(password);
    // auth_ok answers false without running anything when no Dovecot container was found.
    return with_client(self, [&](BillionMail& client) { return client.auth_ok(name, secret); });
  }, pybind::arg("address"), pybind::arg("password"));
}

}  // namespace hx::maildns::bind
