// The importer's records as Python objects: Python keeps the dicts and lists themselves, so that
// code which changes one in place is seen; the C++ side works on copies that are handed back by
// bringing the same objects up to date. Header-only, included by the bindings alone.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/host_python.h"
#include "hx_import/operations.h"

namespace hx::import::py {

namespace pybind = pybind11;

// The record key that to_json gives a Python dict key.
inline std::string key_name(pybind::handle key) {
  if (PyUnicode_Check(key.ptr())) return hx::py::utf8(key);
  if (key.is_none()) return "null";
  if (PyBool_Check(key.ptr())) return key.ptr() == Py_True ? "true" : "false";
  return hx::py::text_form(key);
}

inline pybind::object merged(pybind::handle current, const json& value, const json* known = nullptr);

// The part of `known` that stands for the dict entry or list element `name` or `index`.
inline const json* known_member(const json* known, const std::string& name) {
  if (!known || !known->is_object()) return nullptr;
  auto found = known->find(name);
  return found == known->end() ? nullptr : &*found;
}

inline const json* known_element(const json* known, size_t index) {
  return known && known->is_array() && index < known->size() ? &(*known)[index] : nullptr;
}

inline void merge_dict(pybind::dict target, const json& value, const json* known) {
  std::unordered_map<std::string, pybind::object> keys;
  std::vector<pybind::object> gone;
  for (auto item : target) {
    std::string name = key_name(item.first);
    if (value.contains(name))
      keys[name] = pybind::reinterpret_borrow<pybind::object>(item.first);
    else
      gone.push_back(pybind::reinterpret_borrow<pybind::object>(item.first));
  }
  for (const auto& key : gone)
    if (PyDict_DelItem(target.ptr(), key.ptr()) != 0) throw pybind::error_already_set();
  for (const auto& [name, item] : value.items()) {
    auto found = keys.find(name);
    if (found == keys.end()) {
      pybind::object key = hx::py::text(name);
      target[key] = hx::py::to_python(item);
      keys.emplace(name, key);
      continue;
    }
    pybind::object old = target[found->second];
    pybind::object now = merged(old, item, known_member(known, name));
    if (!now.is(old)) target[found->second] = now;
  }
  // Both sides only ever add keys at the end, so the order normally agrees already.
  bool same_order = pybind::len(target) == value.size();
  auto expected = value.items().begin();
  for (auto item : target) {
    if (!same_order) break;
    same_order = key_name(item.first) == expected.key();
    ++expected;
  }
  if (same_order) return;
  std::vector<std::pair<pybind::object, pybind::object>> ordered;
  for (const auto& entry : value.items()) {
    pybind::object key = keys[entry.key()];
    ordered.emplace_back(key, target[key]);
  }
  target.clear();
  for (const auto& [key, item] : ordered) target[key] = item;
}

inline void merge_list(pybind::list target, const json& value, const json* known) {
  size_t common = std::min(pybind::len(target), value.size());
  for (size_t i = 0; i < common; ++i) {
    const json* known_item = known_element(known, i);
    if (known_item && *known_item == value[i]) continue;
    pybind::object old = target[i];
    pybind::object now = merged(old, value[i], known_item);
    if (!now.is(old)) target[i] = now;
  }
  if (pybind::len(target) > value.size()) {
    if (PySequence_DelSlice(target.ptr(), value.size(), pybind::len(target)) != 0) throw pybind::error_already_set();
  }
  for (size_t i = common; i < value.size(); ++i) target.append(hx::py::to_python(value[i]));
}

// `current` made equal to `value`: a dict or list stays the same object and is updated in place,
// a value equal to its counterpart is kept as it is (a tuple stays a tuple); anything else is
// built anew. `current` may be a null handle. `known`, when given, is what `current` is known to
// equal, so that the parts that did not change are passed over without looking at them.
inline pybind::object merged(pybind::handle current, const json& value, const json* known) {
  if (current) {
    if (known && *known == value) return pybind::reinterpret_borrow<pybind::object>(current);
    if (PyDict_Check(current.ptr()) && value.is_object()) {
      merge_dict(pybind::reinterpret_borrow<pybind::dict>(current), value, known);
      return pybind::reinterpret_borrow<pybind::object>(current);
    }
    if (PyList_Check(current.ptr()) && value.is_array()) {
      merge_list(pybind::reinterpret_borrow<pybind::list>(current), value, known);
      return pybind::reinterpret_borrow<pybind::object>(current);
    }
    if (!known && hx::py::to_json(current) == value) return pybind::reinterpret_borrow<pybind::object>(current);
  }
  return hx::py::to_python(value);
}

inline pybind::tuple pair_tuple(const std::pair<std::string, std::string>& pair) {
  return pybind::make_tuple(hx::py::text(pair.first), hx::py::text(pair.second));
}

inline bool same_pair(pybind::handle current, const std::pair<std::string, std::string>& pair) {
  return hx::py::to_json(current) == json::array({pair.first, pair.second});
}

// The list of (old, new) pairs, updated in place like `merged`; new pairs are tuples.
inline pybind::object merged_pairs(pybind::handle current, const PathPairs& pairs) {
  if (!current || !PyList_Check(current.ptr())) {
    if (current) {
      json all = json::array();
      for (const auto& [old_path, new_path] : pairs) all.push_back(json::array({old_path, new_path}));
      if (hx::py::to_json(current) == all) return pybind::reinterpret_borrow<pybind::object>(current);
    }
    pybind::list list;
    for (const auto& pair : pairs) list.append(pair_tuple(pair));
    return list;
  }
  pybind::list target = pybind::reinterpret_borrow<pybind::list>(current);
  size_t common = std::min(pybind::len(target), pairs.size());
  for (size_t i = 0; i < common; ++i)
    if (!same_pair(target[i], pairs[i])) target[i] = pair_tuple(pairs[i]);
  if (pybind::len(target) > pairs.size()) {
    if (PySequence_DelSlice(target.ptr(), pairs.size(), pybind::len(target)) != 0) throw pybind::error_already_set();
  }
  for (size_t i = common; i < pairs.size(); ++i) target.append(pair_tuple(pairs[i]));
  return target;
}

}  // namespace hx::import::py
