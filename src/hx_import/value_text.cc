// Text forms of record values in the host's notation (None, True, quoted texts in containers).
#include "hx_import/value_text.h"

namespace hx::import {
namespace {

std::string quoted(const std::string& text) {
  char quote = text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\\' || c == quote) out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + quote;
}

std::string repr(const json& value) {
  if (value.is_string()) return quoted(value.get<std::string>());
  if (value.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + repr(value[i]);
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      out += (first ? "" : ", ") + quoted(key) + ": " + repr(item);
      first = false;
    }
    return out + "}";
  }
  return value_text(value);
}

}  // namespace

std::string value_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "None";
    case json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::array:
    case json::value_t::object:
      return repr(value);
    default:
      return value.dump();
  }
}

std::string field_text(const json& record, const std::string& key, const std::string& missing) {
  if (!record.is_object() || !record.contains(key)) return missing;
  return value_text(record[key]);
}

bool truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<long long>() != 0;
    case json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0;
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();
  }
}

}  // namespace hx::import
