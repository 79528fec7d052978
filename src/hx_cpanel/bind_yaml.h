// Loaded YAML as the Python objects a safe loader makes: dict, list, str, int, float, bool,
// None, datetime.date and datetime.datetime.
#pragma once

#include <pybind11/pybind11.h>

#include "base/host_python.h"
#include "hx_cpanel/yaml_loader.h"

namespace hx::cpanel::bind {

namespace pybind = pybind11;

inline pybind::object to_python(const YamlValue& value) {
  using Kind = YamlValue::Kind;
  switch (value.kind) {
    case Kind::Null: return pybind::none();
    case Kind::Bool: return pybind::bool_(value.boolean);
    case Kind::Int: return pybind::module_::import("builtins").attr("int")(hx::py::text(value.text));
    case Kind::Float: return pybind::float_(value.number);
    case Kind::Str: return hx::py::text(value.text);
    case Kind::Date:
      return pybind::module_::import("datetime").attr("date")(value.year, value.month, value.day);
    case Kind::Timestamp: {
      pybind::module_ datetime = pybind::module_::import("datetime");
      pybind::object zone = pybind::none();
      if (value.utc_offset_minutes)
        zone = datetime.attr("timezone")(datetime.attr("timedelta")(0, *value.utc_offset_minutes * 60));
      return datetime.attr("datetime")(value.year, value.month, value.day, value.hour, value.minute, value.second,
                                       value.microsecond, zone);
    }
    case Kind::Seq: {
      pybind::list list;
      for (const YamlValue& item : value.items) list.append(to_python(item));
      return list;
    }
    case Kind::Map: {
      pybind::dict dict;
      for (const auto& [key, item] : value.entries) dict[to_python(key)] = to_python(item);
      return dict;
    }
  }
  return pybind::none();
}

}  // namespace hx::cpanel::bind
