// The far side of a read from a source with a site's own rights: the site's system user, and
// the webspace that what it reads must lie in.
#pragma once

#include <string>

namespace hx::common {

struct SiteUser {
  std::string login;     // the system user on the source
  std::string webspace;  // the subscription's folder, where the folder read must really lie
};

// How the far side fails before it runs its command: the folder cannot be entered (or the
// webspace not resolved) as the user, the folder's real place lies outside the webspace (its
// real place alone on the error output), or the login names no user or root.
constexpr int kFolderUnreachable = 2;
constexpr int kFolderOutside = 3;
constexpr int kNoSiteUser = 4;

// Root's shell text on the source that runs `command` as `site.login`, from within `folder`
// (entered as that user with every link on the way followed: its working directory, not a path
// that could be changed under it), once the folder's real place is found inside
// `site.webspace`; shell words that follow the text are handed to `command` too (rsync appends
// its own to its remote command this way). The user's command runs with setpriv, else runuser -u,
// else su, the first that works on the source for that user, and never as root. `command` is shell text of the caller's; the
// three values are quoted. Raises Error("Invalid user name") for a login that
// Remote::valid_user refuses.
std::string as_site_user(const SiteUser& site, const std::string& folder, const std::string& command);

}  // namespace hx::common
