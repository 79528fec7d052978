// Each chosen item's outcome as an attempt ends it (done, skipped or failed, with the item's own
// log line), kept across attempts in the job's items.json; and the log line of an item's failure.
#pragma once

#include <optional>
#include <string>

#include "base/json_file.h"

namespace hx::import {

class Importer;
struct Kind;

// What the item in hand has said so far: the warning that skipped it, and its last "ok" line.
struct ItemTrack {
  std::optional<std::string> skipped;
  std::string finished;
};

// The job's file of item outcomes, beside its progress record.
inline const char* const ITEM_OUTCOMES = "/items.json";

// The item's name in status texts and failure lines.
std::string item_label(const json& item);

// The line that the run loop logs for an item of `kind` that failed with `message`.
std::string failure_line(const std::string& kind, const json& item, const std::string& message);

// Notes a line that the import logs at `level` for the item in hand.
void track_line(ItemTrack& track, const std::string& message, const std::string& level);

// Logs `why` as the warning of an item that is left as this server holds it, and marks the item
// in hand skipped.
void skip_item(Importer& importer, const std::string& why);

// Starts the record of a new item.
void begin_item(Importer& importer);

// Records the item's end: "done" or "skipped" after a return (as its warning said), "skipped"
// or "failed" with `message` after an error.
void item_returned(Importer& importer, const Kind& kind, const json& item);
void item_ended(Importer& importer, const Kind& kind, const json& item, const std::string& state,
                const std::string& message);

}  // namespace hx::import
