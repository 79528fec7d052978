// aaPanel's fixed layout as the plug-in uses it; there is no configuration file.
#pragma once

#include <string>

namespace hx::common {

inline const std::string PANEL = "/www/server/panel";
inline const std::string PLUGIN = PANEL + "/plugin/harbex";
inline const std::string PY = PANEL + "/pyenv/bin/python3";
inline const std::string WORK = "/www/backup/harbex";
inline const std::string JOBS = WORK + "/jobs";
inline const std::string UPLOADS = WORK + "/uploads";
inline const std::string KEY = PLUGIN + "/data/id_ed25519";

}  // namespace hx::common
