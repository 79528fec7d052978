// Bindings of the source readers: mailboxes and zones of a cPanel archive and of a Plesk server.
#pragma once

#include "hx_maildns/bind_support.h"
#include "hx_maildns/cpanel_readers.h"
#include "hx_maildns/host_remote.h"
#include "hx_maildns/plesk_readers.h"

namespace hx::maildns::bind {

inline void define_cpanel_readers(pybind::module_& m) {
  // `home` and `sites_domains` do not change the result: every mail domain of the archive is read.
  m.def("cpanel_mail", [](pybind::handle root, pybind::handle home, pybind::handle sites_domains) {
    return to_python(cpanel_mail(text_argument(root, "root")));
  }, "root"_a, "home"_a, "sites_domains"_a, "Mailboxes from a cpmove archive.");
  m.def("cpanel_zones", [](pybind::handle root) { return to_python(cpanel_zones(text_argument(root, "root"))); },
        "root"_a);
  m.def("_du_local", [](pybind::handle p) { return du_local(text_argument(p, "p")); }, "p"_a);
}

inline void define_plesk_readers(pybind::module_& m) {
  // What did not stop a reader reaches a Python caller as a warning it can log.
  auto warn = [](const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings)
      if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) < 0) throw pybind::error_already_set();
  };
  m.def("plesk_mail", [warn](pybind::object remote, pybind::object only_domains) {
    HostRemote shell(remote);
    PleskMailboxes read = plesk_mail(shell, domain_filter(only_domains));
    warn(read.warnings);
    return to_python(read.mailboxes);
  }, "remote"_a, "only_domains"_a = pybind::none());
  m.def("plesk_zones", [warn](pybind::object remote, pybind::object only_domains) {
    HostRemote shell(remote);
    PleskZones read = plesk_zones(shell, domain_filter(only_domains));
    warn(read.warnings);
    return to_python(read.zones);
  }, "remote"_a, "only_domains"_a = pybind::none());
}

}  // namespace hx::maildns::bind
