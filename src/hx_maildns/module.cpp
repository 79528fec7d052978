// Bindings of hx_maildns: the module definition with its execution step, which defines the
// constants, functions and class in the order the module's surface lists them.
#include <pybind11/pybind11.h>

#include "base/host_process.h"
#include "base/host_python.h"
#include "hx_maildns/bind_billionmail.h"
#include "hx_maildns/bind_readers.h"
#include "hx_maildns/bind_support.h"
#include "hx_maildns/bind_targets.h"
#include "hx_maildns/bind_zone_file.h"
#include "hx_maildns/bind_zone_text.h"
#include "hx_maildns/constants.h"

namespace {

namespace pybind = pybind11;
using hx::py::text;

// Copies each view into a std::string because text() takes one, and keeps the array's order: a
// three-item array gives a three-item tuple of str.
template <size_t N>
pybind::tuple text_tuple(const std::array<std::string_view, N>& items) {
  pybind::tuple out(N);
  for (size_t i = 0; i < N; ++i) out[i] = text(std::string(items[i]));
  return out;
}

// A single value of the same kind, for the module attributes that are plain strings.
pybind::str text_of(std::string_view value) { return text(std::string(value)); }

// Runs once per load. It reads no file, runs no command and opens no connection: installing the
// command runner only chooses how later commands are started.
void define_module(pybind::module_ m) {
  namespace hm = hx::maildns;
  namespace bind = hx::maildns::bind;
  // While this options object lives, pybind11 leaves the signature lines out of the docstrings of
  // the functions defined below; when it is destroyed at the end of define_module, the earlier
  // setting comes back.
  pybind::options options;
  options.disable_function_signatures();
  hx::py::register_errors();
  hx::py::install_host_runner();

  m.attr("RECORD_TYPES") = text_tuple(hm::RECORD_TYPES);
  bind::define_zone_text(m);
  bind::define_cpanel_readers(m);

  m.attr("PLESK_MAIL_SQL") = text_of(hm::PLESK_MAIL_SQL);
  m.attr("PLESK_DNS_SQL") = text_of(hm::PLESK_DNS_SQL);
  bind::define_plesk_readers(m);

  m.attr("BM_GLOB") = text_of(hm::BM_GLOB);
  m.attr("DNS_ZONES_CONF") = text_of(hm::DNS_ZONES_CONF);
  m.attr("DNS_ZONES_DIR") = text_of(hm::DNS_ZONES_DIR);
  // Each pair of HASH_SCHEMES becomes a two-item tuple of str, so the attribute is a tuple of
  // pairs in the array's order.
  pybind::tuple schemes(hm::HASH_SCHEMES.size());
  for (size_t i = 0; i < hm::HASH_SCHEMES.size(); ++i)
    schemes[i] = pybind::make_tuple(text_of(hm::HASH_SCHEMES[i].first), text_of(hm::HASH_SCHEMES[i].second));
  m.attr("HASH_SCHEMES") = schemes;
  bind::define_targets(m);

  bind::define_billionmail(m);

  m.attr("BM_DEFAULT_BOXES") = text_tuple(hm::BM_DEFAULT_BOXES);
  m.attr("MAILDIR_EXCLUDE") = text_tuple(hm::MAILDIR_EXCLUDE);
  bind::define_zone_file(m);
}

// The Py_mod_exec step returns 0 on success and -1 with a Python error set. get_internals() sets
// up pybind11's shared state before any binding is made. A pybind11 error puts its pending Python
// exception back, and any other std::exception becomes an ImportError that carries its message.
int exec_module(PyObject* module) {
  try {
    pybind::detail::get_internals();
    define_module(pybind::reinterpret_borrow<pybind::module_>(module));
    return 0;
  } catch (pybind::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

// Multi-phase initialization: the list ends with the {0, nullptr} entry, and exec_module is its
// only step.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The member after the docstring is m_size 0, so the module keeps no state of its own.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "hx_maildns",
    "Mail and DNS: read mailboxes and zones from cPanel / Plesk (scan), write them into aaPanel (import).\n"
    "\n"
    "Targets: aaPanel 8's own DNS server (aaDNS, PowerDNS with BIND zone files) and its mail server\n"
    "(BillionMail, Docker). Source data:\n"
    "  cPanel  homedir/etc/<domain>/{passwd,shadow,quota}, homedir/mail/<domain>/<user>/ (Maildir++),\n"
    "          dnszones/<domain>.db (BIND)\n"
    "  Plesk   psa: mail + accounts (passwords via mail_auth_view), dns_zone + dns_recs,\n"
    "          /var/qmail/mailnames/<domain>/<user>/Maildir\n",
    0,  // no per-module state
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// PyModuleDef_Init returns the definition itself, not a module; Python then creates the module and
// runs the exec slot.
extern "C" PYBIND11_EXPORT PyObject* PyInit_hx_maildns() { return PyModuleDef_Init(&module_definition); }
