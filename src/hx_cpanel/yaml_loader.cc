// Loading one YAML document with YAML 1.1's implicit scalar types, over yaml-cpp's parser.
#include "hx_cpanel/yaml_loader.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/python_value.h"
#include "base/regex.h"
#include "base/text.h"

namespace hx::cpanel {
namespace {

constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The implicit resolvers of YAML 1.1, tried in this order for a plain scalar.
const Regex& bool_pattern() {
  static const Regex pattern("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  return pattern;
}
const Regex& float_pattern() {
  static const Regex pattern(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  return pattern;
}
const Regex& int_pattern() {
  static const Regex pattern(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  return pattern;
}
const Regex& null_pattern() {
  static const Regex pattern("~|null|Null|NULL|");
  return pattern;
}
const Regex& timestamp_pattern() {
  static const Regex pattern(
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \\t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9]"
      "(?:\\.[0-9]*)?(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?");
  return pattern;
}
const Regex& timestamp_parts() {
  static const Regex pattern(
      "([0-9][0-9][0-9][0-9])-([0-9][0-9]?)-([0-9][0-9]?)"
      "(?:(?:[Tt]|[ \\t]+)([0-9][0-9]?):([0-9][0-9]):([0-9][0-9])(?:\\.([0-9]*))?"
      "(?:[ \\t]*(Z|([-+])([0-9][0-9]?)(?::([0-9][0-9]))?))?)?");
  return pattern;
}

std::string implicit_tag(const std::string& scalar) {
  if (bool_pattern().full_match(scalar)) return "bool";
  if (float_pattern().full_match(scalar)) return "float";
  if (int_pattern().full_match(scalar)) return "int";
  if (scalar == "<<") return "merge";
  if (null_pattern().full_match(scalar)) return "null";
  if (timestamp_pattern().full_match(scalar)) return "timestamp";
  if (scalar == "=") return "value";
  return "str";
}

std::string remove_underscores(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '_') out += c;
  return out;
}

// Digits of `text` in `base` as a signed decimal text; 128 bits are enough for every cPanel
// value, and a larger decimal number keeps its own digits.
std::string integer_text(const std::string& digits, int base, bool negative) {
  if (digits.empty()) throw LoadError("invalid literal for int()");
  unsigned __int128 value = 0;
  bool overflow = false;
  for (char c : digits) {
    int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (digit < 0 || digit >= base) throw LoadError("invalid literal for int()");
    unsigned __int128 next = value * base + digit;
    if (next / base != value) overflow = true;
    value = next;
  }
  if (overflow) {
    if (base != 10) throw LoadError("integer too large");
    std::string trimmed = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return (negative ? "-" : "") + trimmed;
  }
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  if (negative && out != "0") out.insert(out.begin(), '-');
  return out;
}

YamlValue construct_int(const std::string& scalar) {
  std::string value = remove_underscores(scalar);
  bool negative = false;
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
    negative = value[0] == '-';
    value = value.substr(1);
  }
  YamlValue out;
  out.kind = YamlValue::Kind::Int;
  if (value == "0") {
    out.text = "0";
  } else if (starts_with(value, "0b")) {
    out.text = integer_text(value.substr(2), 2, negative);
  } else if (starts_with(value, "0x")) {
    out.text = integer_text(value.substr(2), 16, negative);
  } else if (!value.empty() && value[0] == '0') {
    out.text = integer_text(value, 8, negative);
  } else if (value.find(':') != std::string::npos) {
    long long total = 0;
    size_t start = 0;
    for (;;) {
      size_t colon = value.find(':', start);
      std::string part = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      total = total * 60 + std::stoll(integer_text(part, 10, false));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    out.text = integer_text(std::to_string(total), 10, negative);
  } else {
    out.text = integer_text(value, 10, negative);
  }
  return out;
}

double parse_double(const std::string& text) {
  if (text.empty()) throw LoadError("could not convert string to float");
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) throw LoadError("could not convert string to float");
  return value;
}

YamlValue construct_float(const std::string& scalar) {
  std::string value = to_lower_ascii(remove_underscores(scalar));
  double sign = 1;
  if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
    if (value[0] == '-') sign = -1;
    value = value.substr(1);
  }
  YamlValue out;
  out.kind = YamlValue::Kind::Float;
  if (value == ".inf") {
    out.number = sign * INFINITY;
  } else if (value == ".nan") {
    out.number = NAN;
  } else if (value.find(':') != std::string::npos) {
    double total = 0;
    size_t start = 0;
    for (;;) {
      size_t colon = value.find(':', start);
      total = total * 60 + parse_double(value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    out.number = sign * total;
  } else {
    if (value.find_first_not_of("0123456789.e+-") != std::string::npos) throw LoadError("bad float");
    out.number = sign * parse_double(value);
  }
  return out;
}

bool valid_date(int year, int month, int day) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

YamlValue construct_timestamp(const std::string& scalar) {
  std::optional<Match> match = timestamp_parts().full(scalar);
  if (!match) throw LoadError("bad timestamp");
  const Match& m = *match;
  YamlValue out;
  out.year = std::stoi(m[1]);
  out.month = std::stoi(m[2]);
  out.day = std::stoi(m[3]);
  if (!valid_date(out.year, out.month, out.day)) throw LoadError("day is out of range for month");
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", out.year, out.month, out.day);
  out.text = buffer;
  if (!m.has(4)) {
    out.kind = YamlValue::Kind::Date;
    return out;
  }
  out.kind = YamlValue::Kind::Timestamp;
  out.hour = std::stoi(m[4]);
  out.minute = std::stoi(m[5]);
  out.second = std::stoi(m[6]);
  if (out.hour > 23 || out.minute > 59 || out.second > 59) throw LoadError("time out of range");
  if (m.has(7) && !m[7].empty()) {
    std::string fraction = m[7].substr(0, 6);
    while (fraction.size() < 6) fraction += '0';
    out.microsecond = std::stoi(fraction);
  }
  std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d", out.hour, out.minute, out.second);
  out.text += buffer;
  if (out.microsecond) {
    std::snprintf(buffer, sizeof buffer, ".%06d", out.microsecond);
    out.text += buffer;
  }
  if (m.has(8)) {
    int offset = 0;
    if (m[8] != "Z") {
      offset = std::stoi(m[10]) * 60 + (m.has(11) ? std::stoi(m[11]) : 0);
      if (m[9] == "-") offset = -offset;
    }
    if (offset <= -24 * 60 || offset >= 24 * 60) throw LoadError("offset out of range");
    out.utc_offset_minutes = offset;
    int magnitude = offset < 0 ? -offset : offset;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    out.text += buffer;
  }
  return out;
}

YamlValue construct_scalar(const std::string& tag, const std::string& scalar) {
  YamlValue out;
  if (tag == "str") {
    out.kind = YamlValue::Kind::Str;
    out.text = scalar;
  } else if (tag == "bool") {
    if (!bool_pattern().full_match(scalar)) throw LoadError("bad bool");
    out.kind = YamlValue::Kind::Bool;
    std::string lower = to_lower_ascii(scalar);
    out.boolean = lower == "yes" || lower == "true" || lower == "on";
  } else if (tag == "int") {
    return construct_int(scalar);
  } else if (tag == "float") {
    return construct_float(scalar);
  } else if (tag == "null") {
    out.kind = YamlValue::Kind::Null;
  } else if (tag == "timestamp") {
    return construct_timestamp(scalar);
  } else {
    throw LoadError("could not determine a constructor for the tag " + tag);
  }
  return out;
}

// The key under which Python's dict would file a key: equal numbers and booleans share one.
std::string key_identity(const YamlValue& key) {
  switch (key.kind) {
    case YamlValue::Kind::Null: return "null";
    case YamlValue::Kind::Bool: return std::string("n:") + (key.boolean ? "1" : "0");
    case YamlValue::Kind::Int: return "n:" + key.text;
    case YamlValue::Kind::Float:
      if (std::isfinite(key.number) && std::floor(key.number) == key.number && std::fabs(key.number) < 9e15)
        return "n:" + std::to_string(static_cast<long long>(key.number));
      return "f:" + key.str();
    case YamlValue::Kind::Str: return "s:" + key.text;
    case YamlValue::Kind::Date: return "d:" + key.text;
    case YamlValue::Kind::Timestamp: return "t:" + key.text;
    default: throw LoadError("found unhashable key");
  }
}

// The node's own tag, short for the standard ones: "" for a plain scalar or an untagged
// collection (to be resolved), "str" for a quoted or block scalar.
std::string node_tag(const YAML::Node& node) {
  std::string tag = node.Tag();
  if (tag == "?" || tag.empty()) return "";
  if (tag == "!") return "str";
  if (starts_with(tag, kTagPrefix)) return tag.substr(std::string(kTagPrefix).size());
  throw LoadError("could not determine a constructor for the tag " + tag);
}

class Builder {
 public:
  YamlValue build(const YAML::Node& node, int depth = 0) {
    if (depth > 500) throw LoadError("nesting too deep");
    std::string tag = node_tag(node);
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        if (tag == "str") {
          YamlValue empty;
          empty.kind = YamlValue::Kind::Str;
          return empty;
        }
        if (!tag.empty() && tag != "null") throw LoadError("bad null");
        return YamlValue();
      case YAML::NodeType::Scalar: {
        const std::string& scalar = node.Scalar();
        if (tag.empty()) tag = implicit_tag(scalar);
        return construct_scalar(tag, scalar);
      }
      case YAML::NodeType::Sequence: {
        if (!tag.empty() && tag != "seq") throw LoadError("bad sequence tag");
        YamlValue out;
        out.kind = YamlValue::Kind::Seq;
        for (const YAML::Node& item : node) out.items.push_back(build(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        if (!tag.empty() && tag != "map") throw LoadError("bad mapping tag");
        std::vector<std::pair<YAML::Node, YAML::Node>> pairs;
        flatten(node, pairs, depth);
        YamlValue out = YamlValue::mapping();
        std::vector<std::string> identities;
        for (const auto& [key_node, value_node] : pairs) {
          YamlValue key = build(key_node, depth + 1);
          std::string identity = key_identity(key);
          YamlValue value = build(value_node, depth + 1);
          bool found = false;
          for (size_t i = 0; i < identities.size(); ++i)
            if (identities[i] == identity) {
              out.entries[i].second = std::move(value);
              found = true;
              break;
            }
          if (!found) {
            identities.push_back(identity);
            out.entries.emplace_back(std::move(key), std::move(value));
          }
        }
        return out;
      }
    }
    throw LoadError("unknown node");
  }

 private:
  static bool is_merge_key(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == kTagPrefix + std::string("merge"));
  }

  // The mapping's pairs with "<<" merges resolved: merged pairs first (the earlier of several
  // merged mappings winning), then the mapping's own.
  void flatten(const YAML::Node& node, std::vector<std::pair<YAML::Node, YAML::Node>>& out, int depth) {
    if (depth > 500) throw LoadError("nesting too deep");
    std::vector<std::pair<YAML::Node, YAML::Node>> merged, own;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!is_merge_key(it->first)) {
        own.emplace_back(it->first, it->second);
        continue;
      }
      const YAML::Node& value = it->second;
      if (value.IsMap()) {
        std::vector<std::pair<YAML::Node, YAML::Node>> sub;
        flatten(value, sub, depth + 1);
        merged.insert(merged.end(), sub.begin(), sub.end());
      } else if (value.IsSequence()) {
        std::vector<std::vector<std::pair<YAML::Node, YAML::Node>>> parts;
        for (const YAML::Node& item : value) {
          if (!item.IsMap()) throw LoadError("expected a mapping for merging");
          parts.emplace_back();
          flatten(item, parts.back(), depth + 1);
        }
        for (auto part = parts.rbegin(); part != parts.rend(); ++part)
          merged.insert(merged.end(), part->begin(), part->end());
      } else {
        throw LoadError("expected a mapping or list of mappings for merging");
      }
    }
    out.insert(out.end(), merged.begin(), merged.end());
    out.insert(out.end(), own.begin(), own.end());
  }
};

// The characters that a YAML reader accepts in a stream.
bool printable(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    uint32_t code;
    size_t length;
    if (c < 0x80) {
      code = c;
      length = 1;
    } else if (c < 0xE0) {
      code = c & 0x1F;
      length = 2;
    } else if (c < 0xF0) {
      code = c & 0x0F;
      length = 3;
    } else {
      code = c & 0x07;
      length = 4;
    }
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    bool ok = code == 0x09 || code == 0x0A || code == 0x0D || (code >= 0x20 && code <= 0x7E) || code == 0x85 ||
              (code >= 0xA0 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool YamlValue::truth() const {
  switch (kind) {
    case Kind::Null: return false;
    case Kind::Bool: return boolean;
    case Kind::Int: return text != "0";
    case Kind::Float: return number != 0;
    case Kind::Str: return !text.empty();
    case Kind::Date:
    case Kind::Timestamp: return true;
    case Kind::Seq: return !items.empty();
    case Kind::Map: return !entries.empty();
  }
  return false;
}

const YamlValue* YamlValue::get(const std::string& key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [name, value] : entries)
    if (name.kind == Kind::Str && name.text == key) return &value;
  return nullptr;
}

std::string YamlValue::str() const {
  switch (kind) {
    case Kind::Null: return "None";
    case Kind::Bool: return boolean ? "True" : "False";
    case Kind::Int:
    case Kind::Str:
    case Kind::Date:
    case Kind::Timestamp: return text;
    case Kind::Float: return python_str(json(number));
    default: return python_str(yaml_to_json(*this));
  }
}

std::optional<YamlValue> load_yaml(const std::string& text) {
  if (!valid_utf8(text) || !printable(text)) return std::nullopt;
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(text);
    if (documents.size() > 1) return std::nullopt;
    if (documents.empty()) return YamlValue();
    return Builder().build(documents[0]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

json yaml_to_json(const YamlValue& value) {
  using Kind = YamlValue::Kind;
  switch (value.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return value.boolean;
    case Kind::Int:
      try {
        size_t used = 0;
        long long number = std::stoll(value.text, &used);
        if (used == value.text.size()) return number;
      } catch (const std::exception&) {
      }
      return value.text;
    case Kind::Float: return value.number;
    case Kind::Str:
    case Kind::Date:
    case Kind::Timestamp: return value.text;
    case Kind::Seq: {
      json list = json::array();
      for (const YamlValue& item : value.items) list.push_back(yaml_to_json(item));
      return list;
    }
    case Kind::Map: {
      json object = json::object();
      for (const auto& [key, item] : value.entries) {
        std::string name = key.kind == Kind::Null ? "null"
                           : key.kind == Kind::Bool ? (key.boolean ? "true" : "false")
                                                    : key.str();
        object[name] = yaml_to_json(item);
      }
      return object;
    }
  }
  return nullptr;
}

}  // namespace hx::cpanel
