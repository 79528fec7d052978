// Members of records, read as the host reads a dict's values.
#include "hx_maildns/record_values.h"

#include "base/error.h"

namespace hx::maildns {

// A record that is no object raises the same KeyError as a missing key. The returned reference
// points into `record` and is valid only while it lives.
const json& member(const json& record, std::string_view key) {
  if (record.is_object()) {
    auto found = record.find(std::string(key));
    if (found != record.end()) return *found;
  }
  throw KeyError(std::string(key));
}

// The null is static, so the reference returned for a missing key stays valid after the call. A
// record that is no object gives null, not an error.
const json& member_or_null(const json& record, std::string_view key) {
  static const json null_value = nullptr;
  if (!record.is_object()) return null_value;
  auto found = record.find(std::string(key));
  return found != record.end() ? *found : null_value;
}

// Signed and unsigned integers both read as "int"; any other kind, such as binary, reads as
// "object".
std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::string: return "str";
    case json::value_t::null: return "NoneType";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::array: return "list";
    case json::value_t::object: return "dict";
    default: return "object";
  }
}

// A value of 5 with `operation` "strip" raises "'int' object has no attribute 'strip'". Text is
// returned by reference, without a copy.
const std::string& text_member(const json& value, std::string_view operation) {
  if (!value.is_string())
    throw AttributeError("'" + type_name(value) + "' object has no attribute '" + std::string(operation) + "'");
  return value.get_ref<const std::string&>();
}

}  // namespace hx::maildns
