// Loading one YAML document with YAML 1.1's implicit scalar types, over libyaml's parser.
#include "hx_cpanel/yaml_loader.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "base/error.h"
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
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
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

// A resolver is tried only on a scalar that starts with one of its first characters, as the safe
// loader does: most text then meets no pattern at all.
bool starts_with_one_of(const std::string& scalar, const char* first) {
  return !scalar.empty() && scalar[0] != '\0' && std::strchr(first, scalar[0]);
}

std::string implicit_tag(const std::string& scalar) {
  if (scalar.empty()) return "null";
  if (starts_with_one_of(scalar, "yYnNtTfFoO") && bool_pattern().full_match(scalar)) return "bool";
  if (starts_with_one_of(scalar, "-+0123456789.") && float_pattern().full_match(scalar)) return "float";
  if (starts_with_one_of(scalar, "-+0123456789") && int_pattern().full_match(scalar)) return "int";
  if (scalar == "<<") return "merge";
  if (starts_with_one_of(scalar, "~nN") && null_pattern().full_match(scalar)) return "null";
  if (starts_with_one_of(scalar, "0123456789") && timestamp_pattern().full_match(scalar)) return "timestamp";
  if (scalar == "=") return "value";
  return "str";
}

std::string remove_underscores(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '_') out += c;
  return out;
}

struct TooLarge {};

// Digits of `text` in `base` as a signed decimal text; 128 bits are enough for every cPanel
// value, and a larger decimal number keeps its own digits. A larger number in another base
// raises TooLarge: it keeps its digits in its own base.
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
    if (base != 10) throw TooLarge();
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
  auto in_base = [&](const std::string& digits, int base) {
    try {
      out.text = integer_text(digits, base, negative);
    } catch (const TooLarge&) {
      out.base = base;
      out.text = (negative ? "-" : "") + digits.substr(digits.find_first_not_of('0'));
    }
  };
  if (value == "0") {
    out.text = "0";
  } else if (starts_with(value, "0b")) {
    in_base(value.substr(2), 2);
  } else if (starts_with(value, "0x")) {
    in_base(value.substr(2), 16);
  } else if (!value.empty() && value[0] == '0') {
    in_base(value, 8);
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

// !!binary: ASCII base64, read as Python's non-validating decoder reads it.
YamlValue construct_binary(const std::string& scalar) {
  for (char c : scalar)
    if (static_cast<unsigned char>(c) >= 0x80) throw LoadError("failed to convert base64 data");
  std::optional<std::string> bytes = decode_base64_lenient(scalar);
  if (!bytes) throw LoadError("failed to decode base64 data");
  YamlValue out;
  out.kind = YamlValue::Kind::Bytes;
  out.text = std::move(*bytes);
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

// A node as the document's events give it, its tag resolved as the safe loader resolves it.
struct Node {
  enum class Type { Scalar, Sequence, Mapping };
  Type type = Type::Scalar;
  std::string tag;  // short for the standard tags ("str", "map", ...), else in full
  std::string scalar;
  std::vector<Node*> items;
  std::vector<std::pair<Node*, Node*>> pairs;
};

// How deep collections may nest. The safe loader's composer recurses about twice per level
// and gives up near this depth at Python's default recursion limit.
constexpr size_t kMaxDepth = 500;

std::string short_tag(const std::string& tag) {
  if (starts_with(tag, kTagPrefix)) return tag.substr(std::string(kTagPrefix).size());
  return tag;
}

void open_parser(yaml_parser_t& parser, const std::string& text) {
  if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
}

// One libyaml parse of a text, pulled event by event.
class EventStream {
 public:
  explicit EventStream(const std::string& text) { open_parser(parser_, text); }
  ~EventStream() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  const yaml_event_t& next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_))
      throw LoadError(parser_.problem ? parser_.problem : "invalid YAML");
    has_event_ = true;
    return event_;
  }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool has_event_ = false;
};

std::string event_text(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

// The node graph of the one document of a stream, as the safe loader's composer makes it: an
// alias is its anchor's node itself, and an anchor is known from its own start on.
class Composer {
 public:
  // The document's top node; nullptr for an empty stream.
  Node* compose(const std::string& text) {
    EventStream events(text);
    events.next();  // the stream's start
    if (events.next().type == YAML_STREAM_END_EVENT) return nullptr;
    Node* root = document(events);
    if (events.next().type != YAML_STREAM_END_EVENT) throw LoadError("expected a single document in the stream");
    return root;
  }

 private:
  struct Open {
    Node* node;
    Node* key = nullptr;  // a mapping's key that waits for its value
  };

  Node* document(EventStream& events) {
    Node* root = nullptr;
    std::vector<Open> open;
    for (;;) {
      const yaml_event_t& event = events.next();
      Node* node = nullptr;
      switch (event.type) {
        case YAML_DOCUMENT_END_EVENT: return root;
        case YAML_ALIAS_EVENT: {
          auto anchor = anchors_.find(event_text(event.data.alias.anchor));
          if (anchor == anchors_.end()) throw LoadError("found undefined alias");
          node = anchor->second;
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& scalar = event.data.scalar;
          node = make(Node::Type::Scalar, scalar.anchor);
          node->scalar.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
          std::string tag = event_text(scalar.tag);
          if (tag.empty() || tag == "!")
            node->tag = scalar.plain_implicit ? implicit_tag(node->scalar) : "str";
          else
            node->tag = short_tag(tag);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
          const yaml_char_t* anchor = sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
          std::string tag = event_text(sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag);
          node = make(sequence ? Node::Type::Sequence : Node::Type::Mapping, anchor);
          node->tag = tag.empty() || tag == "!" ? (sequence ? "seq" : "map") : short_tag(tag);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          open.pop_back();
          continue;
        default: throw LoadError("unexpected event");
      }
      if (open.empty()) {
        root = node;
      } else if (Open& parent = open.back(); parent.node->type == Node::Type::Sequence) {
        parent.node->items.push_back(node);
      } else if (!parent.key) {
        parent.key = node;
      } else {
        parent.node->pairs.emplace_back(parent.key, node);
        parent.key = nullptr;
      }
      if (event.type == YAML_SEQUENCE_START_EVENT || event.type == YAML_MAPPING_START_EVENT) {
        if (open.size() >= kMaxDepth) throw LoadError("nesting too deep");
        open.push_back({node});
      }
    }
  }

  Node* make(Node::Type type, const yaml_char_t* anchor) {
    Node& node = nodes_.emplace_back();
    node.type = type;
    if (anchor && !anchors_.emplace(event_text(anchor), &node).second) throw LoadError("found duplicate anchor");
    return &node;
  }

  std::deque<Node> nodes_;
  std::unordered_map<std::string, Node*> anchors_;
};

// The typed values of a node graph, each node made once: an alias gives the value of its
// anchor, as the safe loader's constructor gives the same object.
class Builder {
 public:
  Builder(YamlDocument& document, size_t text_size) : document_(document), merge_budget_(text_size + 1000000) {}

  const YamlValue& build(Node* node, size_t depth = 0) {
    if (auto done = built_.find(node); done != built_.end()) return *done->second;
    if (depth > 2 * kMaxDepth) throw LoadError("nesting too deep");
    switch (node->type) {
      case Node::Type::Scalar: {
        const YamlValue& value =
            document_.add(node->tag == "binary" ? construct_binary(node->scalar) : construct_scalar(node->tag, node->scalar));
        built_.emplace(node, &value);
        return value;
      }
      case Node::Type::Sequence: {
        bool pairs = node->tag == "omap" || node->tag == "pairs";
        if (node->tag != "seq" && !pairs)
          throw LoadError("could not determine a constructor for the tag " + node->tag);
        YamlValue& value = document_.add(YamlValue());
        value.kind = pairs ? YamlValue::Kind::Pairs : YamlValue::Kind::Seq;
        built_.emplace(node, &value);  // before the items, which may hold the sequence itself
        for (Node* item : node->items) {
          if (!pairs) {
            value.items.push_back(&build(item, depth + 1));
            continue;
          }
          // Each item a mapping of one pair, taken as it stands: no merge, no duplicate check.
          if (item->type != Node::Type::Mapping || item->pairs.size() != 1)
            throw LoadError("expected a single mapping item");
          const YamlValue& key = build(item->pairs[0].first, depth + 2);
          value.entries.emplace_back(&key, &build(item->pairs[0].second, depth + 2));
        }
        return value;
      }
      case Node::Type::Mapping: {
        bool set = node->tag == "set";
        if (node->tag != "map" && !set) throw LoadError("could not determine a constructor for the tag " + node->tag);
        YamlValue& value = document_.add(YamlValue());
        value.kind = set ? YamlValue::Kind::Set : YamlValue::Kind::Map;
        built_.emplace(node, &value);
        flatten(node, depth);
        // One entry per key as Python's dict files them: in the place where the key came first,
        // with the value it came with last.
        std::unordered_map<std::string, size_t> places;
        for (const auto& [key, item] : node->pairs) {
          const YamlValue& name = build(key, depth + 1);
          auto [known, first] = places.try_emplace(key_identity(key, name), value.entries.size());
          if (first)
            value.entries.emplace_back(&name, &build(item, depth + 1));
          else
            value.entries[known->second].second = &build(item, depth + 1);
        }
        return value;
      }
    }
    throw LoadError("unknown node");
  }

 private:
  // The mapping's "<<" merges resolved in place, step for step as the safe loader resolves them:
  // each merge pair is taken out before the mapping it names is flattened (so that a mapping that
  // merges itself, directly or through others, meets itself without that pair), and the pairs
  // merged go before the mapping's own, the later of several merged mappings first. The pairs
  // that merges copy or move are counted against a budget, so that repeated merges cannot copy
  // without bound.
  void flatten(Node* node, size_t depth) {
    if (depth > 2 * kMaxDepth) throw LoadError("nesting too deep");
    std::vector<std::pair<Node*, Node*>> merged;
    size_t index = 0;
    while (index < node->pairs.size()) {
      auto [key, value] = node->pairs[index];
      if (key->tag != "merge") {
        if (key->tag == "value") key->tag = "str";
        ++index;
        continue;
      }
      charge(node->pairs.size());
      node->pairs.erase(node->pairs.begin() + static_cast<std::ptrdiff_t>(index));
      if (value->type == Node::Type::Mapping) {
        flatten(value, depth + 1);
        add_merged(merged, value->pairs);
      } else if (value->type == Node::Type::Sequence) {
        for (Node* item : value->items)
          if (item->type != Node::Type::Mapping) throw LoadError("expected a mapping for merging");
        std::vector<std::vector<std::pair<Node*, Node*>>> parts;
        for (Node* item : value->items) {
          flatten(item, depth + 1);
          charge(item->pairs.size());
          parts.push_back(item->pairs);
        }
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) add_merged(merged, *part);
      } else {
        throw LoadError("expected a mapping or list of mappings for merging");
      }
    }
    if (merged.empty()) return;
    // Kept one pair per key, as the mapping's dict will file them, so that a mapping merged again
    // and again copies only its keys.
    merged.insert(merged.end(), node->pairs.begin(), node->pairs.end());
    std::vector<std::pair<Node*, Node*>> pairs;
    std::unordered_map<std::string, size_t> places;
    for (const auto& [key, value] : merged) {
      auto [known, first] = places.try_emplace(key_identity(key, build(key, depth + 1)), pairs.size());
      if (first)
        pairs.emplace_back(key, value);
      else
        pairs[known->second].second = value;
    }
    node->pairs = std::move(pairs);
  }

  void charge(size_t pairs) {
    if (pairs > merge_budget_) throw LoadError("merges copy too much");
    merge_budget_ -= pairs;
  }

  void add_merged(std::vector<std::pair<Node*, Node*>>& merged, const std::vector<std::pair<Node*, Node*>>& pairs) {
    charge(pairs.size());
    merged.insert(merged.end(), pairs.begin(), pairs.end());
  }

  // The key under which Python's dict would file a key: equal numbers and booleans share one,
  // and a NaN is equal only to itself.
  static std::string key_identity(const Node* node, const YamlValue& key) {
    switch (key.kind) {
      case YamlValue::Kind::Null: return "null";
      case YamlValue::Kind::Bool: return std::string("n:") + (key.boolean ? "1" : "0");
      case YamlValue::Kind::Int:
        return key.base == 10 ? "n:" + key.text : "n" + std::to_string(key.base) + ":" + key.text;
      case YamlValue::Kind::Float:
        if (std::isnan(key.number)) return "nan:" + std::to_string(reinterpret_cast<uintptr_t>(node));
        if (std::isfinite(key.number) && std::floor(key.number) == key.number && std::fabs(key.number) < 9e15)
          return "n:" + std::to_string(static_cast<long long>(key.number));
        return "f:" + key.str();
      case YamlValue::Kind::Str: return "s:" + key.text;
      case YamlValue::Kind::Bytes: return "b:" + key.text;
      case YamlValue::Kind::Date: return "d:" + key.text;
      case YamlValue::Kind::Timestamp: return "t:" + key.text;
      default: throw LoadError("found unhashable key");
    }
  }

  YamlDocument& document_;
  size_t merge_budget_;
  std::unordered_map<const Node*, const YamlValue*> built_;
};

// One libyaml scan of a text, pulled token by token.
class TokenScan {
 public:
  explicit TokenScan(const std::string& text) { open_parser(parser_, text); }
  ~TokenScan() {
    if (has_token_) yaml_token_delete(&token_);
    yaml_parser_delete(&parser_);
  }
  TokenScan(const TokenScan&) = delete;
  TokenScan& operator=(const TokenScan&) = delete;

  // The next token, or nullptr where libyaml cannot scan the text.
  const yaml_token_t* next() {
    if (has_token_) yaml_token_delete(&token_);
    has_token_ = yaml_parser_scan(&parser_, &token_);
    return has_token_ ? &token_ : nullptr;
  }

 private:
  yaml_parser_t parser_;
  yaml_token_t token_;
  bool has_token_ = false;
};

// Where a text's tabs lie, as libyaml's tokens place them: in a quoted scalar, in a block
// scalar's content, in its header line, or in what lies between tokens.
class TabPlaces {
 public:
  // False when libyaml cannot scan the text (the parse then fails as well).
  bool scan(const std::string& text) {
    TokenScan tokens(text);
    bool ok = true;
    for (;;) {
      const yaml_token_t* token = tokens.next();
      if (!token) {
        ok = false;
        break;
      }
      size_t start = token->start_mark.index, end = token->end_mark.index;
      Span::Kind kind = Span::Kind::Other;
      if (token->type == YAML_SCALAR_TOKEN) {
        yaml_scalar_style_t style = token->data.scalar.style;
        if (style == YAML_SINGLE_QUOTED_SCALAR_STYLE || style == YAML_DOUBLE_QUOTED_SCALAR_STYLE)
          kind = Span::Kind::Quoted;
        else if (style == YAML_LITERAL_SCALAR_STYLE || style == YAML_FOLDED_SCALAR_STYLE)
          kind = Span::Kind::Block;
      }
      if (end > start) spans_.push_back({start, end, kind});
      if (token->type == YAML_STREAM_END_TOKEN) break;
    }
    std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    return ok;
  }

  // Whether every tab stands where the safe loader's scanner takes one: it skips only blanks
  // between tokens and ends a plain scalar at a tab, so a tab is read only in a quoted scalar, a
  // comment or a block scalar's content.
  bool tabs_readable(const std::string& text) const {
    size_t index = 0;  // libyaml's marks count characters, not bytes, and not a leading BOM
    size_t at = starts_with(text, "\xEF\xBB\xBF") ? 3 : 0;
    size_t span = 0;
    bool comment = false, header_line = false;
    for (; at < text.size(); ++index) {
      unsigned char c = text[at];
      // NEL, LS and PS end a line as a line feed does.
      bool wide_break = (c == 0xC2 && text.compare(at, 2, "\xC2\x85") == 0) ||
                        (c == 0xE2 && (text.compare(at, 3, "\xE2\x80\xA8") == 0 || text.compare(at, 3, "\xE2\x80\xA9") == 0));
      at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      while (span < spans_.size() && spans_[span].end <= index) {
        ++span;
        header_line = false;
      }
      bool inside = span < spans_.size() && spans_[span].start <= index;
      if (inside && spans_[span].start == index) header_line = spans_[span].kind == Span::Kind::Block;
      bool line_break = c == '\n' || c == '\r' || wide_break;
      if (line_break) {
        comment = false;
        header_line = false;
        continue;
      }
      bool free = !inside || header_line;  // where a "#" after a blank starts a comment
      if (free && c == '#') comment = true;
      if (c != '\t' || comment) continue;
      if (inside && !header_line && spans_[span].kind != Span::Kind::Other) continue;
      return false;
    }
    return true;
  }

 private:
  struct Span {
    enum class Kind { Quoted, Block, Other };
    size_t start, end;
    Kind kind;
  };
  std::vector<Span> spans_;
};

// Whether the safe loader's scanner reads the text's tabs where libyaml does.
bool tabs_as_safe_loader(const std::string& text) {
  if (text.find('\t') == std::string::npos) return true;
  TabPlaces places;
  return places.scan(text) && places.tabs_readable(text);
}

// Whether the text's flow collections nest no deeper than `limit`, as libyaml's scanner counts
// them, token by token; the scan stops at the first token past the limit. A text that libyaml
// cannot scan counts as within it: the parse fails on it as well.
bool flow_levels_within(const std::string& text, size_t limit) {
  TokenScan tokens(text);
  size_t depth = 0;
  while (const yaml_token_t* token = tokens.next()) {
    yaml_token_type_t type = token->type;
    if (type == YAML_FLOW_SEQUENCE_START_TOKEN || type == YAML_FLOW_MAPPING_START_TOKEN) {
      if (++depth > limit) return false;
    } else if ((type == YAML_FLOW_SEQUENCE_END_TOKEN || type == YAML_FLOW_MAPPING_END_TOKEN) && depth > 0) {
      --depth;  // as libyaml's own count, which an unmatched end leaves at 0
    } else if (type == YAML_STREAM_END_TOKEN) {
      break;
    }
  }
  return true;
}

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

// Python's own limit on the digits that a number's text may have.
constexpr size_t kMaxDecimalDigits = 4300;

// The signed digits `text` in `base` (2, 8 or 16) as decimal text, in base-10^9 limbs.
std::string decimal_of(const std::string& text, int base) {
  bool negative = !text.empty() && text[0] == '-';
  std::vector<uint32_t> limbs = {0};  // least significant first
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    char c = text[i];
    uint64_t carry = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    for (uint32_t& limb : limbs) {
      uint64_t next = static_cast<uint64_t>(limb) * base + carry;
      limb = static_cast<uint32_t>(next % 1000000000);
      carry = next / 1000000000;
    }
    if (carry) limbs.push_back(static_cast<uint32_t>(carry));
    if (limbs.size() * 9 > kMaxDecimalDigits + 9) throw Error("YAML integer too large for its decimal text");
  }
  std::string out = std::to_string(limbs.back());
  char part[16];
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    std::snprintf(part, sizeof part, "%09u", limbs[i]);
    out += part;
  }
  return (negative ? "-" : "") + out;
}

}  // namespace

bool YamlValue::truth() const {
  switch (kind) {
    case Kind::Null: return false;
    case Kind::Bool: return boolean;
    case Kind::Int: return text != "0";
    case Kind::Float: return number != 0;
    case Kind::Str:
    case Kind::Bytes: return !text.empty();
    case Kind::Date:
    case Kind::Timestamp: return true;
    case Kind::Seq: return !items.empty();
    case Kind::Map:
    case Kind::Set:
    case Kind::Pairs: return !entries.empty();
  }
  return false;
}

const YamlValue* YamlValue::get(const std::string& key) const {
  if (kind != Kind::Map) return nullptr;
  for (const auto& [name, value] : entries)
    if (name->kind == Kind::Str && name->text == key) return value;
  return nullptr;
}

std::string YamlValue::str() const {
  switch (kind) {
    case Kind::Null: return "None";
    case Kind::Bool: return boolean ? "True" : "False";
    case Kind::Int: return base == 10 ? text : decimal_of(text, base);
    case Kind::Str:
    case Kind::Date:
    case Kind::Timestamp: return text;
    case Kind::Float: return python_str(json(number));
    default: return python_str(yaml_to_json(*this));
  }
}

YamlDocument::YamlDocument() : values_(std::make_shared<std::deque<YamlValue>>()) {
  YamlValue& empty = add(YamlValue());
  empty.kind = YamlValue::Kind::Map;
  root_ = &empty;
}

YamlValue& YamlDocument::add(YamlValue value) { return values_->emplace_back(std::move(value)); }

std::optional<YamlDocument> load_yaml(const std::string& text, size_t max_flow_levels) {
  if (!valid_utf8(text) || !printable(text)) return std::nullopt;
  try {
    if (max_flow_levels && !flow_levels_within(text, max_flow_levels))
      throw YamlTooDeep("nested deeper than " + std::to_string(max_flow_levels) + " flow levels");
    Composer composer;
    Node* root = composer.compose(text);
    // After the composer, whose depth limit ends a deep text early: libyaml's scanner checks
    // every open flow level at every token, and the tabs' scan runs it over the whole text.
    if (!tabs_as_safe_loader(text)) return std::nullopt;
    YamlDocument document;
    document.set_root(root ? Builder(document, text.size()).build(root) : document.add(YamlValue()));
    return document;
  } catch (const YamlTooDeep&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// A record has no room for shared values: each alias is written out again. A count of the values
// written and a depth bound that, and also end a value that holds itself.
constexpr size_t kMaxRecordValues = 1000000;
constexpr size_t kMaxRecordDepth = 1000;

json record_of(const YamlValue& value, size_t& budget, size_t depth) {
  using Kind = YamlValue::Kind;
  if (budget == 0 || depth > kMaxRecordDepth)
    throw Error("YAML value too large: it holds itself, or its aliases expand it beyond a million values");
  --budget;
  switch (value.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return value.boolean;
    case Kind::Int:
      if (value.base != 10) return decimal_of(value.text, value.base);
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
    case Kind::Bytes: return decode_replace(value.text);
    case Kind::Set:
    case Kind::Pairs: {
      json list = json::array();
      for (const auto& [key, item] : value.entries) {
        if (value.kind == Kind::Set)
          list.push_back(record_of(*key, budget, depth + 1));
        else
          list.push_back(json::array({record_of(*key, budget, depth + 1), record_of(*item, budget, depth + 1)}));
      }
      return list;
    }
    case Kind::Seq: {
      json list = json::array();
      for (const YamlValue* item : value.items) list.push_back(record_of(*item, budget, depth + 1));
      return list;
    }
    case Kind::Map: {
      json object = json::object();
      for (const auto& [key, item] : value.entries) {
        std::string name = key->kind == Kind::Null ? "null"
                           : key->kind == Kind::Bool ? (key->boolean ? "true" : "false")
                                                     : key->str();
        object[name] = record_of(*item, budget, depth + 1);
      }
      return object;
    }
  }
  return nullptr;
}

}  // namespace

json yaml_to_json(const YamlValue& value) {
  size_t budget = kMaxRecordValues;
  return record_of(value, budget, 0);
}

}  // namespace hx::cpanel
