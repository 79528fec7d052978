// The account that loads one dump: it holds that database and nothing else, so the server itself
// refuses whatever of the dump reaches further, and every object the dump defines is its own.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::import {

class Importer;
class RootSession;

// Whether `name` has the form of a loader account's name ("hx_load_" and hexadecimal digits),
// which any import drops once no running job lists it.
bool loader_account_name(const std::string& name);

class Loader {
 public:
  // Records the account in the job's progress, then creates it with the password it is given.
  Loader(Importer& importer, const RootSession& root, const std::string& database);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Drops the account and runs `then` in the same client call; its output.
  std::string drop_then(const std::string& then);

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The account as the server writes a definer: user@host.
  std::string definer() const { return user_ + "@localhost"; }

  // Drops the loader accounts on this server that no running job holds: those that an earlier
  // attempt of this job left, and those of other jobs whose worker is gone.
  static void drop_leftovers(Importer& importer, const RootSession& root);

 private:
  void drop();
  Importer& importer_;
  const RootSession& root_;
  std::string user_, password_;
  bool dropped_ = false;
};

}  // namespace hx::import
