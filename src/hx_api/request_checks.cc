// The checks of request values: SSH user names and ports, domain lists and selections.
#include "hx_api/request_checks.h"

#include <arpa/inet.h>

#include <optional>

#include "base/error.h"
#include "base/python_int.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "hx_common/remote.h"

namespace hx::api {

namespace {

const char* const ITEM_MEMBERS[] = {"sites", "databases", "ftp", "cron", "mailboxes", "zones"};

// 4 or 6 for an IPv4 or IPv6 address, 0 for anything else.
int address_family(const std::string& text) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return 6;
  return 0;
}

// The address text of one end of a move: "" when absent or null, the text without surrounding
// white space, or nothing when it is not a text.
std::optional<std::string> move_end(const json& move, const char* key) {
  auto found = move.find(key);
  if (found == move.end() || found->is_null()) return std::string();
  if (!found->is_string()) return std::nullopt;
  return pystr::strip(found->get_ref<const std::string&>());
}

}  // namespace

bool valid_ssh_user(const std::string& user) { return user.empty() || common::Remote::valid_user(user); }

bool valid_port(const std::string& port) {
  if (port.empty()) return true;
  std::optional<int64_t> number = pystr::read_int_in_range(port);
  return number && *number >= 1 && *number <= 65535;
}

bool text_list(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value)
    if (!item.is_string()) return false;
  return true;
}

bool valid_selection(const json& selection) {
  if (!selection.is_object()) return false;
  for (const char* name : ITEM_MEMBERS) {
    auto found = selection.find(name);
    if (found != selection.end() && !found->is_null() && !text_list(*found)) return false;
  }
  auto move = selection.find("dns_ip");
  if (move == selection.end() || move->is_null()) return true;
  if (!move->is_object()) return false;
  std::optional<std::string> from = move_end(*move, "from"), to = move_end(*move, "to");
  if (!from || !to) return false;
  int from_family = from->empty() ? 0 : address_family(*from);
  int to_family = to->empty() ? 0 : address_family(*to);
  if ((!from->empty() && !from_family) || (!to->empty() && !to_family)) return false;
  return from->empty() || to->empty() || from_family == to_family;
}

bool selection_chooses(const json& selection) {
  if (!selection.is_object()) throw AttributeError("'" + std::string(selection.type_name()) + "' object has no attribute 'get'");
  for (const char* name : ITEM_MEMBERS) {
    auto found = selection.find(name);
    if (found != selection.end() && python_truth(*found)) return true;
  }
  return false;
}

}  // namespace hx::api
