// Plain HTTP requests, as the BillionMail client makes them to its API on the loopback address.
// The bindings put the host's HTTP client behind it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hx::maildns {

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One request without redirects or proxies. An answer of any status is returned; a failed
  // connection or a time-out raises the client's own error.
  virtual HttpResponse request(const std::string& method, const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string* body, double timeout) = 0;
};

}  // namespace hx::maildns
