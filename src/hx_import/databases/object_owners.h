// The owners of a loaded database's views, triggers, routines and events, set by root from what
// the server itself recorded, once the account that loaded them is done.
#pragma once

#include <string>

namespace hx::import {

class RootSession;

// Gives every view, trigger, routine and event of `database` whose definer is `loader` (as the
// server writes a definer: user@host) to the account `owner_user`@`owner_host`, each definition
// read back from the server; drops every one that has another definer, and all of them when
// there is no owner (an empty `owner_user`). Raises Error when any was dropped or could not be
// given, naming them. `prepares_routines`: the server prepares CREATE TRIGGER, PROCEDURE and
// FUNCTION (MariaDB does, MySQL does not); without it root writes triggers and routines again
// through RootSession::run_program.
// A `loader` that is the owner itself keeps what it defined as it is.
void give_objects(const RootSession& root, const std::string& database, const std::string& loader,
                  const std::string& owner_user, const std::string& owner_host, bool prepares_routines);

}  // namespace hx::import
