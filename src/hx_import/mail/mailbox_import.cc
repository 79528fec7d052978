// The import of one mailbox into the local mail server: its domain, the mailbox made or adopted,
// the mail copied into its directory, the server's ownership and index, and the outcome.
#include <unistd.h>

#include "base/control_chars.h"
#include "base/error.h"
#include "base/files.h"
#include "base/python_value.h"
#include "base/text.h"
#include "base/tree_clean.h"
#include "hx_common/remote.h"
#include "hx_common/runner.h"
#include "hx_import/copies/copy_budget.h"
#include "hx_import/copies/safe_dirs.h"
#include "hx_import/copies/tree_safety.h"
#include "hx_import/existing_names.h"
#include "hx_import/importer.h"
#include "hx_import/new_passwords.h"
#include "hx_import/progress_lists.h"
#include "hx_import/record.h"
#include "hx_maildns/constants.h"
#include "hx_maildns/readiness.h"

namespace hx::import {
namespace {

// The mail domains this job added to the mail server, whose own default boxes it may adopt.
const char* const NEW_DOMAINS = "bm_new_domains";
// The mailboxes this job set out to create: one found on a later attempt was left half-done.
const char* const NEW_MAILBOXES = "bm_new_mailboxes";

const double LOCAL_COPY_TIMEOUT = 7200;
// A copy from the source ends too: a day at most, and rsync's idle limit long before for a
// source that stalls.
const double REMOTE_COPY_TIMEOUT = 86400;

std::string last_chars(const std::string& text, size_t count) {
  size_t start = text.size();
  for (size_t seen = 0; start > 0 && seen < count; ++seen) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  return text.substr(start);
}

// One name of the mail store's path: never a way out of the store, and nothing that the mail
// server's own line-based files and lookups would read as the end of a name.
std::string path_component(const json& box, const std::string& key, const std::string& address) {
  std::string value = python_str(require(box, key));
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos || has_control_byte(value))
    throw Error("Mailbox " + address + ": its " + key + " " + python_repr(value) + " cannot name a mail directory");
  return value;
}

bool default_box(const std::string& user) {
  for (auto name : maildns::BM_DEFAULT_BOXES)
    if (user == name) return true;
  return false;
}

// The entries that the copy left out as no regular file (links under --no-links, devices and
// special files): rsync names each on its standard output.
std::vector<std::string> left_out_by_copy(const std::string& out) {
  static const std::string said = "skipping non-regular file \"";
  std::vector<std::string> names;
  for (const std::string& line : split_lines_keep_ends(out)) {
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (starts_with(text, said) && text.size() > said.size() && text.back() == '"')
      names.emplace_back(text.substr(said.size(), text.size() - said.size() - 1));
  }
  return names;
}

std::vector<std::string> excludes() {
  return std::vector<std::string>(maildns::MAILDIR_EXCLUDE.begin(), maildns::MAILDIR_EXCLUDE.end());
}

}  // namespace

bool mailbox_adopted(const json& progress, const std::string& address, const std::string& domain,
                     const std::string& user) {
  return (listed(progress, NEW_DOMAINS, domain) && default_box(user)) || listed(progress, NEW_MAILBOXES, address);
}

MailServer& Importer::mail_server() {
  if (!bm) {
    maildns::Readiness ready = maildns::mail_target_status();
    if (!ready.ok) throw Error(ready.reason);
    bm = make_mail();
  }
  return *bm;
}

void Importer::do_mailbox(const json& box) {
  MailServer& mail = mail_server();
  std::string address = python_str(require(box, "address"));
  if (has_control_byte(address))
    throw Error("Mailbox " + python_repr(address) + ": its address holds a control character");
  std::string domain = path_component(box, "domain", address);
  std::string user = path_component(box, "user", address);
  if (!progress.contains(NEW_DOMAINS)) progress[NEW_DOMAINS] = json::array();

  if (!mail.domain_exists(domain)) {
    mail.add_domain(domain);
    enlist(progress, NEW_DOMAINS, domain);
    save_progress();
    L("Mail domain " + domain + " added to the mail server");
  }

  std::string result;
  if (mail.mailbox_exists(address)) {
    ExistingOutcome existing = mailbox_outcome(address, true, mailbox_adopted(progress, address, domain, user));
    if (existing.outcome == "skip") {
      skip_item(*this, existing.why);
      return;
    }
    result = mail.take_over(box);
  } else {
    enlist(progress, NEW_MAILBOXES, address);
    save_progress();
    result = mail.add_mailbox(box);
  }
  // Kept at once: the mailbox logs in with it from now on, whatever becomes of its mail's copy.
  if (result != "original") record_new_password(*this, "mailbox", address, result);

  // The store's folders belong to the mail server's user, who could swap one for a link while
  // root copies into it: the mailbox is opened below the store without following links, and
  // the copy goes into that open directory, wherever its path may point by then.
  std::string directory = mail.mail_dir(box);
  std::string below = "/" + domain + "/" + user;
  if (!ends_with(directory, below) || directory.size() == below.size())
    throw Error("Mailbox " + address + ": its mail directory " + directory + " is not the store's " + domain + "/" + user);
  std::string store = directory.substr(0, directory.size() - below.size());
  make_dirs(store, 0777);
  const std::string where = "the mailbox must lie inside the mail store " + store;
  Fd mailbox(open_below(store, {domain, user}, where));
  std::string inside = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(mailbox.get());
  std::string src = box.contains("src") && python_truth(box["src"]) ? python_str(box["src"]) : "";
  if (!src.empty()) {
    L(address + ": copying mail (" + (box.contains("size_mb") ? python_str(box["size_mb"]) : "?") + " MB) ...");
    std::string source = strip_trailing_slashes(src) + "/";
    std::string destination = inside + "/";
    // No more than the scan measured of the mailbox, with a margin, and never below the floor.
    const std::string what = "copy of the mailbox " + address;
    CopyBudget budget = copy_budget(box, store, what);
    CommandResult copied;
    if (text_or(box, "mode") == "remote") {
      if (!remote) throw Error("Mailbox " + address + ": its mail is on the source server, but this job has no connection to it");
      copied = remote->rsync_from(source, destination, excludes(), REMOTE_COPY_TIMEOUT, false, nullptr,
                                  budget.bounds.budget);
    } else {
      std::vector<std::string> argv = {"rsync"};
      argv.insert(argv.end(), common::COPY_OPTIONS.begin(), common::COPY_OPTIONS.end());
      argv.push_back("--no-links");
      for (const auto& pattern : excludes()) {
        argv.push_back("--exclude");
        argv.push_back(pattern);
      }
      argv.insert(argv.end(), {"--", source, destination});
      RunOptions options;
      options.timeout = LOCAL_COPY_TIMEOUT;
      copied = common::sh(watched_copy(inside, budget.bounds, argv), options);
    }
    if (std::optional<std::string> stopped = copy_stopped(copied, budget, what)) throw Error(*stopped);
    // 23 and 24: some files could not be read or vanished; the rest of the mail is there.
    if (copied.code != 0 && copied.code != 23 && copied.code != 24)
      throw Error(address + ": mail copy failed (rsync exit code " + std::to_string(copied.code) +
                  "): " + last_chars(strip(copied.err.empty() ? copied.out : copied.err), 300));
    std::vector<std::string> left_out = left_out_by_copy(copied.out);
    for (size_t k = 0; k < left_out.size() && k < TreeCleaning::kRemovedKept; ++k)
      L(address + ": left out " + python_repr(decode_replace(left_out[k])) +
            ", a symbolic link or special file, from the copied mail",
        "warn");
    if (left_out.size() > TreeCleaning::kRemovedKept)
      L(address + ": left out " + std::to_string(left_out.size() - TreeCleaning::kRemovedKept) +
            " further symbolic links or special files from the copied mail",
        "warn");
    // What rsync leaves out already; this catches what an older rsync or a source still passes.
    // A maildir needs no link, and the mail server would follow one into another mailbox.
    // The trailing "/" opens the folder that the /proc entry names instead of refusing the entry.
    TreeCleanup cleanup = drop_special_files_and_setid(inside + "/", true);
    for (const std::string& link : cleanup.links_removed)
      L(address + ": removed the symbolic link " + python_repr(decode_replace(link)) + " from the copied mail", "warn");
    if (cleanup.links_removed_count > static_cast<long long>(cleanup.links_removed.size()))
      L(address + ": removed " +
            std::to_string(cleanup.links_removed_count - static_cast<long long>(cleanup.links_removed.size())) +
            " further symbolic links from the copied mail",
        "warn");
    if (cleanup.special_files_removed || cleanup.setid_bits_dropped)
      L(address + ": left out " + std::to_string(cleanup.special_files_removed) + " special file(s) and cleared " +
            std::to_string(cleanup.setid_bits_dropped) + " setuid/setgid bit(s) from the source's mail",
        "warn");
    if (cleanup.failures) {
      // Named by the mailbox's own folder rather than by the descriptor the walk went through.
      std::string error = cleanup.first_error;
      const std::string walked = inside + "/";
      for (size_t at = error.find(walked); at != std::string::npos; at = error.find(walked, at + directory.size()))
        error.replace(at, walked.size(), directory);
      throw Error(address + ": the copied mail could not be checked for links and special files: " + error);
    }
  }
  for (const char* sub : {"cur", "new", "tmp"}) Fd(open_below(inside, {sub}, where));
  mail.finish_mailbox(box);

  bool original = result == "original";
  if (original) {
    L("Mailbox " + address + " imported with its original password", "ok");
  } else {
    L("Mailbox " + address + " imported with a NEW password (the original could not be read)", "warn");
  }
  report["mail"].push_back({{"address", address}, {"password", original ? "original" : "new"}});
}

}  // namespace hx::import
