// The choice of BillionMail's containers from a `docker ps` listing.
#include "hx_maildns/billionmail_containers.h"

#include <algorithm>

#include "base/python_text.h"
#include "base/text.h"
#include "hx_maildns/readiness.h"
#include "hx_maildns/record_values.h"
#include "hx_maildns/settings_file.h"

namespace hx::maildns {
namespace {

const char* const kPgService = "pgsql-billionmail";
const char* const kDovecotService = "dovecot-billionmail";

bool alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Whether `name` is the container `project`, `service` and a replica number joined by
// `separator`, as compose names them.
bool compose_name(const std::string& name, const std::string& project, const std::string& service,
                  char separator) {
  std::string prefix = project + separator + service + separator;
  if (project.empty() || !starts_with(name, prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string first_of(const std::vector<std::string>& names, const std::string& project, const char* service) {
  for (const auto& name : names)
    if (compose_name(name, project, service, '-') || compose_name(name, project, service, '_')) return name;
  return "";
}

}  // namespace

std::string compose_project(const std::string& base, const json& env) {
  const json& given = member_or_null(env, "COMPOSE_PROJECT_NAME");
  std::string name = given.is_string() && !given.get<std::string>().empty() ? given.get<std::string>()
                                                                            : base.substr(base.find_last_of('/') + 1);
  std::string project;
  for (char c : to_lower_ascii(name))
    if (alphanumeric(c) || (!project.empty() && (c == '-' || c == '_'))) project += c;
  return project;
}

MailContainers mail_containers(const std::string& project, const std::string& listing) {
  std::vector<std::string> names = pystr::split(listing);
  return {first_of(names, project, kPgService), first_of(names, project, kDovecotService)};
}

MailContainers installed_mail_containers(const std::string& listing) {
  std::vector<std::string> files = billionmail_settings_files();
  if (files.empty()) return {};
  const std::string& settings_path = files.front();
  std::string base = settings_path.substr(0, settings_path.find_last_of('/'));
  return mail_containers(compose_project(base, read_settings(settings_path)), listing);
}

}  // namespace hx::maildns
