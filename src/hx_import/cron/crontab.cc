// Root's crontab through `crontab -l` and `crontab -`.
#include "hx_import/cron/crontab.h"

#include "base/error.h"
#include "base/text.h"
#include "hx_import/raw_command.h"

namespace hx::import {

std::string read_crontab() {
  RawResult listed = run_raw({"crontab", "-l"});
  if (listed.code == 0) return listed.out;
  std::string error = strip(decode_replace(listed.err));
  // A failed `crontab -l` whose error output, decoded and stripped, is exactly "no crontab for
  // root" counts as an empty crontab; any other failure raises with the exit code and that text.
  if (error == "no crontab for root") return "";
  throw Error("root's crontab could not be read (crontab -l exited with " + std::to_string(listed.code) + ")" +
              (error.empty() ? "" : ": " + error));
}

void install_crontab(const std::string& content) {
  RawResult installed = run_raw({"crontab", "-"}, content);
  // Only the exit code decides success; the raised message is crontab's decoded, stripped error
  // output.
  if (installed.code != 0) throw Error(strip(decode_replace(installed.err)));
}

}  // namespace hx::import
