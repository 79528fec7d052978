// Item outcomes: one record per chosen item, replaced whole in items.json as each item ends.
#include "hx_import/item_outcomes.h"

#include "base/python_value.h"
#include "hx_common/job_store.h"
#include "hx_import/importer.h"
#include "hx_import/record.h"

namespace hx::import {
namespace {

std::string text_of(const json& item, const char* key) {
  // A missing key and a value that python_truth counts as false both give "", so such a field
  // never labels the item.
  if (!item.contains(key) || !python_truth(item[key])) return "";
  return python_str(item[key]);
}

std::string outcomes_path(const Importer& importer) { return common::job_dir(importer.jid) + ITEM_OUTCOMES; }

}  // namespace

std::string item_label(const json& item) {
  // The first of these keys with non-empty text wins; only when all four are empty does the
  // command serve.
  for (const char* key : {"address", "domain", "name", "user"}) {
    std::string text = text_of(item, key);
    if (!text.empty()) return text;
  }
  std::string command = text_of(item, "command");
  // The first 40 characters, not bytes.
  size_t end = 0;
  // Each pass steps over one lead byte and all its continuation bytes (10xxxxxx), so a two-byte
  // "é" counts once.
  for (int count = 0; end < command.size() && count < 40; ++count) {
    ++end;
    while (end < command.size() && (static_cast<unsigned char>(command[end]) & 0xC0) == 0x80) ++end;
  }
  return command.substr(0, end);
}

std::string failure_line(const std::string& kind, const json& item, const std::string& message) {
  return kind + " " + item_label(item) + " failed: " + message;
}

void track_line(ItemTrack& track, const std::string& message, const std::string& level) {
  // Only "ok" lines are kept, and each one replaces the last.
  if (level == "ok") track.finished = message;
}

void skip_item(Importer& importer, const std::string& why) {
  importer.L(why, "warn");
  importer.item_track.skipped = why;
}

void begin_item(Importer& importer) { importer.item_track = ItemTrack(); }

void item_returned(Importer& importer, const Kind& kind, const json& item) {
  const ItemTrack& track = importer.item_track;
  // A skip warning outranks any "ok" line logged before it.
  if (track.skipped)
    item_ended(importer, kind, item, "skipped", *track.skipped);
  else
    item_ended(importer, kind, item, "done", track.finished);
}

void item_ended(Importer& importer, const Kind& kind, const json& item, const std::string& state,
                const std::string& message) {
  const std::string path = outcomes_path(importer);
  std::optional<json> stored = read_json_file(path);
  // A missing or non-object file starts an empty record, and the whole file is rewritten each
  // time.
  json outcomes = stored && stored->is_object() ? *stored : json::object();
  const json& key = require(item, "key");
  // Keyed as kind:key (such as "ftp:7"), so a later attempt's end of the same item replaces the
  // earlier record.
  outcomes[std::string(kind.name) + ":" + python_str(key)] = {
      {"key", key}, {"kind", kind.name}, {"state", state}, {"message", message}};
  write_json_file(path, outcomes);
  importer.item_track = ItemTrack();
}

}  // namespace hx::import
