// YAML loaded as a safe loader of YAML 1.1 gives it: one document of mappings, sequences and
// scalars typed as text, integer, float, boolean, null, date or timestamp, and the standard
// tags' binary data, sets, ordered mappings and pairs.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_file.h"

namespace hx::cpanel {

// One value of a loaded document. A collection holds its members by pointer into the document,
// so that an alias is the very value of its anchor, as the safe loader's objects are: nested
// aliases cost nothing, and a collection may hold itself.
struct YamlValue {
  enum class Kind { Null, Bool, Int, Float, Str, Bytes, Date, Timestamp, Seq, Map, Set, Pairs };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Str: the text; Bytes: the bytes; Int: its digits in `base` with sign (decimal unless it is
  // beyond 128 bits and was written in another base); Date, Timestamp: str()
  std::string text;
  int base = 10;
  double number = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> utc_offset_minutes;  // Timestamp with a zone
  std::vector<const YamlValue*> items;                                // Seq
  // Map: unique keys, first place kept; Set: its members as unique keys (each with its null);
  // Pairs (!!omap, !!pairs): the pairs in order, a key repeated as written
  std::vector<std::pair<const YamlValue*, const YamlValue*>> entries;

  bool is_map() const { return kind == Kind::Map; }
  bool is_seq() const { return kind == Kind::Seq; }
  bool is_str() const { return kind == Kind::Str; }
  // Python's bool() of the loaded value.
  bool truth() const;
  // The value under the text key `key` of a mapping, or nothing.
  const YamlValue* get(const std::string& key) const;
  // str() of a scalar as Python prints it; a collection as its record's text.
  std::string str() const;
};

// A loaded document: its values, which live as long as any copy of it, and its top value.
class YamlDocument {
 public:
  // A document holding one empty mapping.
  YamlDocument();
  const YamlValue& root() const { return *root_; }

  // Building: a new value owned by the document, and the choice of its top value.
  YamlValue& add(YamlValue value);
  void set_root(const YamlValue& value) { root_ = &value; }

 private:
  std::shared_ptr<std::deque<YamlValue>> values_;
  const YamlValue* root_;
};

// A text whose flow collections ("[...]", "{...}") nest deeper than the reader allows.
class YamlTooDeep : public Error {
 public:
  using Error::Error;
};

// The one document of `text` (bytes that must be strict UTF-8); nothing when the text is not
// UTF-8, holds a character YAML forbids, does not load, holds several documents or a tag the
// safe loader does not construct. An empty stream is a null document. With `max_flow_levels`,
// a text nested deeper in flow collections raises YamlTooDeep as soon as libyaml's scanner,
// which checks every open flow level at every token, goes past it.
std::optional<YamlDocument> load_yaml(const std::string& text, size_t max_flow_levels = 0);

// The value as a record: scalars as JSON scalars (dates and timestamps as their text, integers
// beyond 64 bits as their digits), mapping keys as json.dumps writes them. A value that holds
// itself, or whose aliases expand beyond a million values, raises hx::Error.
json yaml_to_json(const YamlValue& value);

}  // namespace hx::cpanel
