// The BillionMail client's construction and its three channels: the HTTP API on the loopback
// address, psql in the Postgres container, and doveadm in the Dovecot container.
#include "base/error.h"
#include "base/python_text.h"
#include "base/python_value.h"
#include "base/text.h"
#include "hx_maildns/billionmail.h"
#include "hx_maildns/billionmail_containers.h"
#include "hx_maildns/command_runner.h"
#include "hx_maildns/readiness.h"
#include "hx_maildns/record_values.h"
#include "hx_maildns/settings_file.h"

namespace hx::maildns {
namespace {

constexpr double kGetTimeout = 60;
constexpr double kPostTimeout = 120;
constexpr double kDatabaseTimeout = 60;
constexpr size_t kErrorTail = 300;

std::string setting(const json& env, const char* key, const char* missing) {
  const json& value = member_or_null(env, key);
  return value.is_string() ? value.get<std::string>() : std::string(missing);
}

// The last `count` characters of UTF-8 text.
std::string last_characters(const std::string& text, size_t count) {
  size_t start = text.size();
  for (size_t seen = 0; start > 0 && seen < count; ++seen) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  return text.substr(start);
}

// urllib.parse.quote_plus of UTF-8 text.
std::string quote_plus(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    }
  }
  return out;
}

// The members of `data` as a form-encoded query, as urllib.parse.urlencode writes them.
std::string form_query(const json& data) {
  std::vector<std::string> pairs;
  if (data.is_object())
    for (const auto& [key, value] : data.items()) pairs.push_back(quote_plus(key) + "=" + quote_plus(python_str(value)));
  return join(pairs, "&");
}

void refuse_nul(const std::string& text) {
  if (text.find('\0') != std::string::npos)
    throw ValueError("a value for BillionMail's database holds a NUL character");
}

}  // namespace

BillionMail BillionMail::find(std::shared_ptr<HttpClient> http) {
  std::vector<std::string> settings_files = billionmail_settings_files();
  if (settings_files.empty()) throw RuntimeError("BillionMail is not installed");
  const std::string& settings_path = settings_files.front();
  BillionMail client(std::move(http));
  client.base = settings_path.substr(0, settings_path.find_last_of('/'));
  client.env = read_settings(settings_path);
  client.port = setting(client.env, "HTTP_PORT", "");
  if (client.port.empty()) client.port = "8080";
  client.vmail = client.base + "/data/vmail-data";
  // Looked up once: a container started later, or renamed, is not seen by this client.
  MailContainers containers = mail_containers(client.base, container_listing().out);
  client.pg = containers.pg;
  client.dovecot = containers.dovecot;
  return client;
}

// The URL of an API path. The port must be a plain port number: the login carries the
// administrator's password, and a setting such as "80@elsewhere" would send it to another host.
std::string BillionMail::api_url(const std::string& path) const {
  bool valid = pystr::digits_only(port) && port.size() <= 5 && std::stol(port) >= 1 && std::stol(port) <= 65535;
  if (!valid) throw RuntimeError("BillionMail's HTTP_PORT setting is not a port number from 1 to 65535: " + port);
  return "http://127.0.0.1:" + std::to_string(std::stol(port)) + "/api" + path;
}

void BillionMail::log_in() {
  json credentials = json::object();
  credentials["username"] = setting(env, "ADMIN_USERNAME", "billion");
  credentials["password"] = setting(env, "ADMIN_PASSWORD", "");
  json answer = request("/login", credentials);
  const json& data = member_or_null(answer, "data");
  const json& given = member_or_null(data, "token");
  token = python_truth(given) ? python_str(given) : std::string();
  if (token->empty()) throw RuntimeError("could not log in to BillionMail: " + python_str(member_or_null(answer, "msg")));
}

json BillionMail::request(const std::string& path, const json& data, const std::string& method) {
  std::string url = api_url(path);
  if (!token && path != "/login") log_in();
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (token && !token->empty()) headers.emplace_back("Authorization", "Bearer " + *token);
  HttpResponse response;
  if (method == "GET") {
    std::string query = form_query(data);
    if (!query.empty()) url += "?" + query;
    response = http_->request("GET", url, headers, nullptr, kGetTimeout);
  } else {
    std::string body = (python_truth(data) ? data : json::object()).dump(-1, ' ', true);
    response = http_->request("POST", url, headers, &body, kPostTimeout);
  }
  try {
    return json::parse(response.body);
  } catch (const json::parse_error&) {
    throw RuntimeError("BillionMail answered HTTP " + std::to_string(response.status));
  }
}

std::string BillionMail::sql(const std::string& query) {
  refuse_nul(query);
  // Terse errors: psql's default report quotes the statement, and a statement may hold a
  // password hash that must not reach the job log.
  CommandResult result = run_in_container(pg, {"psql", "-U", "billionmail", "-d", "billionmail", "-At", "-v",
                                               "ON_ERROR_STOP=1", "-v", "VERBOSITY=terse"},
                                          kDatabaseTimeout, query);
  if (result.code != 0) {
    std::string message = pystr::strip(!result.err.empty() ? result.err : result.out);
    throw RuntimeError("BillionMail database: " + last_characters(message, kErrorTail));
  }
  return result.out;
}

std::string BillionMail::quote(const std::string& text) {
  refuse_nul(text);
  std::string literal = "'";
  for (char c : text) literal += c == '\'' ? std::string("''") : std::string(1, c);
  return literal + "'";
}

bool BillionMail::auth_ok(const std::string& address, const std::string& password) {
  if (dovecot.empty()) return false;
  CommandResult result =
      run_in_container(dovecot, {"doveadm", "auth", "test", address}, kDatabaseTimeout, password + "\n");
  return (result.out + result.err).find("auth succeeded") != std::string::npos;
}

}  // namespace hx::maildns
