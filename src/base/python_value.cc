// Truth and text forms of record values, as Python gives them for json.loads results.
#include "base/python_value.h"

#include <cstdio>

#include "base/control_chars.h"

namespace hx {
namespace {

std::string item_repr(const json& value) {
  return value.is_string() ? python_repr(value.get_ref<const std::string&>()) : python_str(value);
}

}  // namespace

std::string python_repr(const std::string& text) {
  bool single = text.find('\'') == std::string::npos || text.find('"') != std::string::npos;
  char quote = single ? '\'' : '"';
  std::string out(1, quote);
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (append_control_escape(out, c)) {
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0xA0) {
      // U+0080 to U+00A0 are not printable for Python either.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[++i]));
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

bool python_truth(const json& value) {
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
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
    case json::value_t::binary:
      return !value.get_binary().empty();
  }
  return false;
}

std::string python_str(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::null:
    case json::value_t::discarded:
      return "None";
    case json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + item_repr(value[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        out += (first ? "" : ", ") + python_repr(key) + ": " + item_repr(item);
        first = false;
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

}  // namespace hx
