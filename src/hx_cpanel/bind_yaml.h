// Loaded YAML as the Python objects a safe loader makes: dict, list, str, int, float, bool,
// None, datetime.date and datetime.datetime, bytes, set and lists of pairs, one object per value
// of the document.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>

#include "base/host_python.h"
#include "hx_cpanel/yaml_loader.h"

namespace hx::cpanel::bind {

namespace pybind = pybind11;

// Makes each value of one document once: an alias is the very object of its anchor, and a
// collection that holds itself holds its own object.
class PythonValues {
 public:
  pybind::object get(const YamlValue& value) {
    if (auto made = made_.find(&value); made != made_.end()) return made->second;
    using Kind = YamlValue::Kind;
    switch (value.kind) {
      case Kind::Seq: {
        pybind::list list;
        made_.emplace(&value, list);  // before the items, which may hold the list itself
        for (const YamlValue* item : value.items) list.append(get(*item));
        return std::move(list);
      }
      case Kind::Map: {
        pybind::dict dict;
        made_.emplace(&value, dict);
        for (const auto& [key, item] : value.entries) dict[get(*key)] = get(*item);
        return std::move(dict);
      }
      case Kind::Set: {
        pybind::set set;
        made_.emplace(&value, set);
        for (const auto& [key, item] : value.entries) set.add(get(*key));
        return std::move(set);
      }
      case Kind::Pairs: {
        pybind::list list;
        made_.emplace(&value, list);
        for (const auto& [key, item] : value.entries) list.append(pybind::make_tuple(get(*key), get(*item)));
        return std::move(list);
      }
      default: {
        pybind::object scalar = make_scalar(value);
        made_.emplace(&value, scalar);
        return scalar;
      }
    }
  }

 private:
  pybind::object make_scalar(const YamlValue& value) {
    using Kind = YamlValue::Kind;
    switch (value.kind) {
      case Kind::Null: return pybind::none();
      case Kind::Bool: return pybind::bool_(value.boolean);
      case Kind::Int: return pybind::module_::import("builtins").attr("int")(hx::py::text(value.text), value.base);
      case Kind::Bytes: return pybind::bytes(value.text);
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
      default: return pybind::none();
    }
  }

  std::unordered_map<const YamlValue*, pybind::object> made_;
};

inline pybind::object to_python(const YamlDocument& document) { return PythonValues().get(document.root()); }

}  // namespace hx::cpanel::bind
