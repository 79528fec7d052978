// The plug-in's SSH key pair: written once by ssh-keygen, never replaced.
#include "hx_common/ssh_key.h"

#include <sys/utsname.h>

#include "base/files.h"
#include "base/python_text.h"
#include "base/text.h"
#include "hx_common/job_store.h"
#include "hx_common/paths.h"
#include "hx_common/runner.h"

namespace hx::common {

std::string pubkey() {
  // Only the private key decides: with it present the pair is never made again.
  if (!exists(KEY)) {
    ensure_dirs();
    struct utsname names {};
    uname(&names);
    sh(std::vector<std::string>{"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", KEY, "-C",
                                std::string("harbex@") + names.nodename});
  }
  std::optional<std::string> content = read_file(KEY + ".pub");
  if (!content) return "";
  return pystr::strip(decode_replace(*content));
}

}  // namespace hx::common
