// Which hosting panel a source server runs, and what it calls itself, in one SSH command.
#pragma once

#include <optional>
#include <string>

#include "base/process.h"
#include "hx_common/remote.h"

namespace hx::common {

// Prints "cpanel" and/or "plesk" for the panels' directories, then the host name.
inline const std::string PANEL_PROBE =
    "test -d /usr/local/cpanel && echo cpanel; test -d /usr/local/psa && echo plesk; hostname";
inline constexpr double PANEL_PROBE_TIMEOUT = 40;

struct PanelDetection {
  std::optional<std::string> panel;  // "cpanel", "plesk", "unknown"; nothing when the probe failed
  std::string text;                  // the host name, or the failure's message
};

// Reads the probe's result.
PanelDetection read_panel_probe(const CommandResult& result);

// Runs the probe through `remote` and reads it; time-outs and start failures propagate.
PanelDetection detect_panel(const Remote& remote);

}  // namespace hx::common
