// The PHP versions installed in aaPanel as the panel lists them, and the choice of one for a
// wanted version without a minimum (the PHP executables named in cron commands).
#include <cctype>

#include "base/files.h"
#include "hx_import/importer.h"
#include "hx_import/platform/layout.h"
#include "hx_reqs/server_check.h"

namespace hx::import {
namespace {

bool all_digits(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isdigit(c)) return false;
  return true;
}

std::vector<std::string> from_panel(Panel& panel) {
  json answer = panel.site("GetPHPVersion", {}).value;
  if (!answer.is_array()) throw std::runtime_error("not a list");
  std::vector<std::string> codes;
  for (const auto& record : answer) {
    if (!record.is_object() || !record.contains("version") || !record["version"].is_string())
      throw std::runtime_error("not a version record");
    std::string code = record["version"].get<std::string>();
    if (code != "00" && code != "other") codes.push_back(code);
  }
  return codes;
}

}  // namespace

std::vector<std::string> Importer::installed_php() {
  try {
    return from_panel(*panel);
  } catch (...) {
  }
  std::vector<std::string> codes;
  if (!is_dir(PHP_ROOT)) return codes;
  try {
    for (const auto& name : list_dir(PHP_ROOT))
      if (all_digits(name)) codes.push_back(name);
  } catch (...) {
  }
  return codes;
}

std::string Importer::pick_php(const std::string& want, const std::vector<std::string>& have) {
  return reqs::pick_php(want, have);
}

}  // namespace hx::import
