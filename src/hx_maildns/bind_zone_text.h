// Bindings of the zone-text readers: comments, tokens, names, TTLs and the BIND zone parser.
#pragma once

#include "hx_maildns/bind_support.h"
#include "hx_maildns/zone_lines.h"
#include "hx_maildns/zone_parser.h"

namespace hx::maildns::bind {

inline void define_zone_text(pybind::module_& m) {
  m.def("_strip_comment", [](pybind::handle line) {
    // text_argument reads the argument as text under the given parameter name, and the same reader
    // is used for every argument in this file.
    return text(strip_comment(text_argument(line, "line")));
  }, "line"_a);

  m.def("_tokens", [](pybind::handle s) { return text_list(tokens(text_argument(s, "s"))); }, "s"_a);

  m.def("parse_bind", [](pybind::handle text_, pybind::handle domain) {
    // A None zone text is parsed as the empty text. The domain gets no such allowance and goes
    // through text_argument.
    std::string zone_text = text_.is_none() ? std::string() : text_argument(text_, "text");
    return to_python(parse_bind(zone_text, text_argument(domain, "domain")));
  }, "text"_a, "domain"_a,
  "Records of a zone file as [{'name','type','ttl','value','priority'}]. name is relative ('@' = apex).\n"
  "    SOA is dropped (aaPanel writes its own).");

  m.def("_ttl", [](pybind::handle tok, pybind::object default_value) -> pybind::object {
    // The token is read through text_form, its str() form, so any object is accepted here. When
    // ttl_seconds yields nothing, the caller's default object comes back unchanged, whatever its
    // type.
    std::optional<int64_t> seconds = ttl_seconds(hx::py::text_form(tok));
    if (!seconds) return default_value;
    return pybind::int_(*seconds);
  }, "tok"_a, "default"_a);

  m.def("_relative", [](pybind::handle name, pybind::handle origin, pybind::handle domain) -> pybind::object {
    std::optional<std::string> relative = relative_name(
        text_argument(name, "name"), text_argument(origin, "origin"), text_argument(domain, "domain"));
    // When relative_name yields no value, Python gets None and not an empty string.
    if (!relative) return pybind::none();
    return text(*relative);
  }, "name"_a, "origin"_a, "domain"_a);

  m.def("_absolute", [](pybind::handle v, pybind::handle origin) {
    return text(absolute_name(text_argument(v, "v"), text_argument(origin, "origin")));
  }, "v"_a, "origin"_a);
}

}  // namespace hx::maildns::bind
