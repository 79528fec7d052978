// Panel detection from the probe's output: markers first, the host name last.
#include "hx_common/panel_detect.h"

#include <algorithm>

#include "base/python_text.h"

namespace hx::common {

PanelDetection read_panel_probe(const CommandResult& result) {
  // A nonzero exit gives no panel; the message is the stripped error output, or the standard
  // output when nothing went to stderr.
  if (result.code != 0) return {std::nullopt, pystr::strip(!result.err.empty() ? result.err : result.out)};
  std::vector<std::string> words = pystr::split(result.out);
  auto has = [&](const char* word) { return std::find(words.begin(), words.end(), word) != words.end(); };
  // When both markers are printed, "cpanel" is checked first and wins.
  std::string panel = has("cpanel") ? "cpanel" : has("plesk") ? "plesk" : "unknown";
  // hostname runs after the markers, so the last word is the host name; empty output gives an
  // empty text.
  return {panel, words.empty() ? "" : words.back()};
}

PanelDetection detect_panel(const Remote& remote) {
  return read_panel_probe(remote.run(PANEL_PROBE, PANEL_PROBE_TIMEOUT));
}

}  // namespace hx::common
