// The loader accounts. Each is recorded in its job's progress before it is created and removed
// from it once dropped, so an account on the server that a running job does not list is left
// over from a worker that was killed.
#include "hx_import/databases/loader_account.h"

#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/random.h"
#include "base/regex.h"
#include "base/text.h"
#include "hx_common/job_store.h"
#include "hx_common/paths.h"
#include "hx_import/importer.h"
#include "hx_import/databases/mysql_client.h"
#include "hx_import/databases/mysql_users.h"
#include "hx_import/databases/password_policy.h"
#include "hx_import/progress_lists.h"
#include "hx_import/databases/root_session.h"

namespace hx::import {
namespace {

constexpr const char* LOADERS = "mysql_loaders";

void forget(Importer& importer, const std::string& user) {
  unlist(importer.progress, LOADERS, user);
  importer.save_progress();
}

std::string account(const std::string& user) { return sql_string(user) + "@'localhost'"; }

// The job whose progress lists `user`, or "" when none does.
std::string owning_job(const std::string& user) {
  std::vector<std::string> jobs;
  try {
    jobs = list_dir(common::JOBS);
  } catch (const std::exception&) {
    return "";
  }
  for (const std::string& jid : jobs) {
    std::optional<json> progress;
    try {
      progress = read_json_file(common::job_dir(jid) + "/progress.json");
    } catch (const std::exception&) {
      continue;
    }
    if (progress && listed(*progress, LOADERS, user)) return jid;
  }
  return "";
}

}  // namespace

bool loader_account_name(const std::string& name) {
  static const Regex form("hx_load_[0-9a-f]+");
  return form.full_match(name);
}

Loader::Loader(Importer& importer, const RootSession& root, const std::string& database)
    : importer_(importer), root_(root) {
  user_ = "hx_load_" + random_hex(12);
  password_ = policy_password(root);
  json& list = importer.progress[LOADERS];
  if (!list.is_array()) list = json::array();
  list.push_back(user_);
  importer.save_progress();
  // No privilege beyond the database: without SET USER, SUPER and their kind the server refuses
  // any DEFINER but the account itself, whatever the dump's text says.
  CommandResult made = root.run("CREATE USER " + account(user_) + " IDENTIFIED BY " + sql_string(password_) +
                                    ";\nGRANT ALL PRIVILEGES ON " + grant_database(database) + ".* TO " +
                                    account(user_) + ";\nFLUSH PRIVILEGES;\n",
                               true);
  if (made.code != 0) {
    drop();
    throw Error("cannot create the account that loads the dump: " + password_refusal(root, made.err, password_));
  }
}

std::string Loader::drop_then(const std::string& then) {
  dropped_ = true;
  CommandResult result = root_.run("DROP USER IF EXISTS " + account(user_) + "; " + then);
  forget(importer_, user_);
  return result.out;
}

Loader::~Loader() {
  try {
    drop();
  } catch (...) {
  }
}

void Loader::drop() {
  if (dropped_) return;
  dropped_ = true;
  root_.run("DROP USER IF EXISTS " + account(user_));
  forget(importer_, user_);
}

void Loader::drop_leftovers(Importer& importer, const RootSession& root) {
  // This job runs one worker at a time: what its progress lists is from an attempt that died.
  if (importer.progress.contains(LOADERS) && importer.progress[LOADERS].is_array()) {
    json left = importer.progress[LOADERS];
    for (const auto& user : left) {
      if (!user.is_string()) continue;
      root.run("DROP USER IF EXISTS " + account(user.get<std::string>()));
      forget(importer, user.get<std::string>());
    }
  }
  // Listed before the job files are read: a loader is recorded in them before it is created.
  CommandResult found = root.run("SELECT User FROM mysql.user WHERE User LIKE 'hx\\\\_load\\\\_%'");
  for (const std::string& line : split_words(found.out)) {
    if (!loader_account_name(line)) continue;
    std::string jid = owning_job(line);
    if (!jid.empty() && jid != importer.jid && common::job_running(common::job_dir(jid))) continue;
    root.run("DROP USER IF EXISTS " + account(line));
    importer.L("MySQL account " + line + " was left by an import that no longer runs, dropped");
  }
}

}  // namespace hx::import
