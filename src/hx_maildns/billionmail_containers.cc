// The choice of BillionMail's containers from a `docker ps` listing with compose's labels.
#include "hx_maildns/billionmail_containers.h"

#include <climits>
#include <cstdlib>
#include <optional>

#include "base/json_file.h"
#include "base/python_text.h"
#include "hx_maildns/readiness.h"

namespace hx::maildns {
namespace {

// Compared exactly with each container's compose service label; a container's own name plays no
// part in the choice.
const char* const kPgService = "pgsql-billionmail";
const char* const kDovecotService = "dovecot-billionmail";

struct Listed {
  std::string name, service, folder;
};

// One line of the listing; nothing for a line that is not the template's array of three texts.
std::optional<Listed> listed_container(const std::string& line) {
  // Parsed without exceptions: a line that is not JSON gives a discarded value that is not an
  // array, and the line is skipped. The empty line after the listing's last line break is one such
  // line.
  json row = json::parse(line, nullptr, false);
  if (!row.is_array() || row.size() != 3) return std::nullopt;
  for (const json& field : row)
    if (!field.is_string()) return std::nullopt;
  return Listed{row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>()};
}

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  // realpath follows links and removes "." and ".." parts; an empty path, or one that does not
  // exist, gives nothing.
  if (path.empty() || !realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

const char* const kContainerFormat =
    "[{{json .Names}},{{json (.Label \"com.docker.compose.service\")}},"
    "{{json (.Label \"com.docker.compose.project.working_dir\")}}]";

MailContainers mail_containers(const std::string& install, const std::string& listing) {
  MailContainers found;
  std::optional<std::string> own_folder = resolved(install);
  // When the install folder cannot be resolved, no container can match, so both names stay empty.
  if (!own_folder) return found;
  for (const std::string& line : pystr::split_at(listing, '\n')) {
    std::optional<Listed> container = listed_container(line);
    if (!container || container->name.empty()) continue;
    std::string* slot = container->service == kPgService        ? &found.pg
                        : container->service == kDovecotService ? &found.dovecot
                                                                : nullptr;
    // A filled slot keeps the first match. A container without the folder label resolves to
    // nothing, which never equals the engaged own_folder.
    if (!slot || !slot->empty() || resolved(container->folder) != own_folder) continue;
    *slot = container->name;
  }
  return found;
}

MailContainers installed_mail_containers(const std::string& listing) {
  std::vector<std::string> files = billionmail_settings_files();
  if (files.empty()) return {};
  const std::string& settings_path = files.front();
  // The install folder is the settings file's folder, e.g. "/a/b/settings" gives "/a/b"; a path
  // without any "/" is used whole.
  return mail_containers(settings_path.substr(0, settings_path.find_last_of('/')), listing);
}

}  // namespace hx::maildns
