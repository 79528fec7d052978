// The words that name a job in the start page's list.
#include "hx_api/job_label.h"

namespace hx::api {

namespace {

std::string text_value(const json& params, const char* key) {
  auto found = params.find(key);
  return found != params.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::string job_label(const json& params) {
  if (!params.is_object()) return "";
  std::string source = text_value(params, "source");
  if (source == "cpanel_file") {
    std::string file = text_value(params, "file");
    // The part after the last slash: "/home/b/x.tar.gz" gives "x.tar.gz", and a path without a
    // slash stays whole.
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
  }
  std::string host = text_value(params, "host");
  if (source == "cpanel_ssh") {
    std::string account = text_value(params, "account");
    // An empty or missing account leaves only the host.
    return account.empty() ? host : account + " on " + host;
  }
  if (source == "plesk_ssh") {
    auto domains = params.find("domains");
    if (domains == params.end() || !domains->is_array() || domains->empty()) return host;
    size_t count = domains->size();
    // Three domains on host h give "h (3 domains)" and one gives "h (1 domain)"; an absent or
    // empty list leaves the host alone.
    return host + " (" + std::to_string(count) + (count == 1 ? " domain)" : " domains)");
  }
  // Any other source, or none, gives no label.
  return "";
}

}  // namespace hx::api
