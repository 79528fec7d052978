// The far side of a read with a site's own rights, as one text for root's shell on the source.
#include "hx_common/site_user.h"

#include "base/shell_quote.h"
#include "hx_common/remote.h"

namespace hx::common {

std::string as_site_user(const SiteUser& site, const std::string& folder, const std::string& command) {
  Remote::check_user(site.login);
  const std::string unreachable = std::to_string(kFolderUnreachable), outside = std::to_string(kFolderOutside),
                    no_user = std::to_string(kNoSiteUser);
  // Run by /bin/sh as the site's user with the folder and the webspace first, the command after.
  // `cd -P` leaves the shell in the folder's real place, which no link changed later can move;
  // the command then reads it there as ".".
  std::string enter = "cd -P -- \"$1\" || exit " + unreachable +
                      "; r=$(pwd -P) && b=$(cd -P -- \"$2\" && pwd -P) || exit " + unreachable +
                      "; case \"$r/\" in \"$b\"/*) ;; *) printf '%s\\n' \"$r\" >&2; exit " + outside +
                      ";; esac; shift 2; exec \"$@\"";
  std::string values = shell_quote(folder) + " " + shell_quote(site.webspace) + " \"$@\"";
  std::string as_shell = "/bin/sh -c \"$s\" sh " + values;
  // Each way is tried before it is taken, as the user itself. setpriv replaces the shell, so no
  // root process stays between the source's sshd and the user's; runuser -u and su wait for it.
  // coreutils' old runuser has no -u, and su reads words after the login as its own options
  // unless "--" ends them.
  std::string setpriv = "setpriv --reuid=\"$i\" --regid=\"$g\" --init-groups --";
  return "hx_site_user() { u=" + shell_quote(site.login) + "; s=" + shell_quote(enter) +
         "; i=$(id -u -- \"$u\" 2>/dev/null) && g=$(id -g -- \"$u\" 2>/dev/null) || { echo \"no system user $u on "
         "the source\" >&2; exit " + no_user + "; }; [ \"$i\" != 0 ] || { echo \"the system user $u is root on the "
         "source\" >&2; exit " + no_user + "; }; if " + setpriv + " true >/dev/null 2>&1; then exec " + setpriv + " " +
         as_shell + "; elif runuser -u \"$u\" -- true >/dev/null 2>&1; then exec runuser -u \"$u\" -- " + as_shell +
         "; else exec su -s /bin/sh -c \"$s\" -- \"$u\" sh " + values + "; fi; }; hx_site_user " + command;
}

}  // namespace hx::common
