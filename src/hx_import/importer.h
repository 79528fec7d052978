// The importer: one import attempt of one job over its manifest and selection, with the site
// maps, the report and the resumable progress record that every operation shares.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_file.h"
#include "hx_import/item_outcomes.h"
#include "hx_import/operations.h"
#include "hx_import/platform/dns_panel.h"
#include "hx_import/platform/mail_server.h"
#include "hx_import/platform/panel.h"
#include "hx_import/platform/remote_copy.h"
#include "hx_import/sites/site_walk.h"

namespace hx::import {

class OwnUsers;

// The six kinds of manifest items, in the order of the import.
struct Kind {
  const char* name;       // the manifest's list, the selection's list, the progress tag's prefix
  const char* operation;  // the importer's operation for one item
};
extern const std::vector<Kind> KINDS;

// The report of a fresh attempt, keys in the order report.json keeps them.
json initial_report();

class Importer {
 public:
  using RemoteFactory = std::function<std::shared_ptr<RemoteCopy>()>;
  using PanelLoader = std::function<std::shared_ptr<Panel>()>;
  using MailFactory = std::function<std::shared_ptr<MailServer>()>;
  using DnsLoader = std::function<std::shared_ptr<DnsPanel>()>;

  // Builds the importer in the documented order: the manifest's "source" (KeyError when
  // missing), the source connection for a Plesk manifest, the panel modules, the job directory,
  // then the progress record (read, never written here).
  Importer(const std::string& jid, json manifest, json selection, json params, const RemoteFactory& make_remote,
           const PanelLoader& load_panel);

  void save_progress();
  // One line of the job log, whatever values from outside the message names (counted for the
  // report at "warn" and "err").
  void L(const std::string& msg, const std::string& level = "info");
  std::vector<json> chosen(const std::string& kind) const;

  json run(Operations& self);
  void do_sites(Operations& self, const json& site);
  void create_site(Operations& self, const json& site, const std::string& domain, const std::string& path,
                   const std::string& php);
  long long rewrite_paths(const std::string& root, const PathPairs& pairs);
  std::optional<std::string> site_path(const std::string& domain);
  std::vector<std::string> installed_php();
  static std::string pick_php(const std::string& want, const std::vector<std::string>& have);
  void do_ftp(const json& f);
  void do_cron(Operations& self, const json& entry);
  void do_mailbox(const json& box);
  void do_zone(Operations& self, const json& zone);

  // Fields, as the host object exposes them.
  std::string jid;
  json m;
  json sel;
  json p;
  std::shared_ptr<RemoteCopy> remote;
  json site_ids = json::object();
  json site_paths = json::object();
  PathPairs path_map;
  // What the last rewrite_paths could not read or write, for the site's warning.
  WalkFailures rewrite_failures;
  json report = initial_report();
  std::shared_ptr<Panel> panel;
  std::string progress_file;
  json progress;
  std::optional<std::vector<std::string>> php;
  // The mail-server client, made at first use; the makers of it and of aaPanel's DNS manager.
  std::shared_ptr<MailServer> bm;
  MailFactory make_mail;
  DnsLoader load_dns;
  // MySQL users met in this run, with the hosts on which each may be granted its databases.
  std::optional<std::map<std::string, std::vector<std::string>>> users_done;
  // The MySQL users that this job made, while their databases load (made at first use; after
  // `panel`, which it needs until its end).
  std::shared_ptr<OwnUsers> own_users;
  // Runs a long step that needs nothing of the host interpreter (a dump stream) without its lock.
  std::function<void(const std::function<void()>&)> unlocked = [](const std::function<void()>& step) { step(); };
  // What the item in hand has logged, for its outcome.
  ItemTrack item_track;
  // Within such a step, runs a short one that needs the host (a statement of root's) with its lock.
  std::function<void(const std::function<void()>&)> locked = [](const std::function<void()>& step) { step(); };

 private:
  void register_finished_site(const json& site);
  bool site_row_exists(const std::string& domain);
  void mark_created(const std::string& domain, bool created);
  MailServer& mail_server();
};

}  // namespace hx::import
