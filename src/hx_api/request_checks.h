// Checks of the values that the plug-in page sends, before they reach a job or a command.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::api {

// An SSH user name that the page may send: one that Remote takes (letters, digits, "_", "." and
// "-", at most 32, not beginning with "." or "-"). The empty name (meaning root) passes.
bool valid_ssh_user(const std::string& user);

inline const char* const INVALID_PORT = "Invalid port: the SSH port is a number from 1 to 65535";

// An SSH port as the page sends it, read as int() reads it: a number from 1 to 65535, or the
// empty text (meaning 22).
bool valid_port(const std::string& port);

// A list of texts, as a domain list or a selection member must be.
bool text_list(const json& value);

// The selection's members that choose items are null or lists of texts, and its address move,
// when given, is a record whose non-empty "from" and "to" are IP addresses of one family.
// A selection that is not a record is refused.
bool valid_selection(const json& selection);

// True when one of the six item members holds a choice (a value Python counts as true).
// Raises AttributeError for a selection that is not a record.
bool selection_chooses(const json& selection);

}  // namespace hx::api
