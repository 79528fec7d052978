// Reading the account listing that a cPanel server prints.
#include "hx_cpanel/account_listing.h"

#include "base/error.h"
#include "base/python_int.h"
#include "base/python_text.h"

namespace hx::cpanel {

json read_account_list(const CommandResult& result) {
  if (result.code != 0) {
    std::string message = pystr::strip(result.err);
    // An error output that is empty or only whitespace falls back to a fixed message, so the
    // raised text is never blank.
    throw Error(message.empty() ? "cannot list accounts" : message);
  }
  json accounts = json::array();
  for (const std::string& line : pystr::splitlines(result.out)) {
    std::vector<std::string> fields = pystr::split_at(line, '|');
    // A line that the bars do not split into exactly three fields, such as a banner, is skipped,
    // and so is the account named system.
    if (fields.size() != 3 || fields[0] == "system") continue;
    int64_t size = 0;
    // An empty size field counts as 0 MB and keeps the account.
    if (!fields[2].empty()) {
      std::optional<int64_t> number = pystr::read_int(fields[2]);
      if (!number) continue;  // not a line of the listing
      size = *number;
    }
    accounts.push_back({{"user", fields[0]}, {"domain", fields[1]}, {"size_mb", size}});
  }
  return accounts;
}

}  // namespace hx::cpanel
