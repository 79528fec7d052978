// The HTTP client through the host's urllib.request, loaded at the first request so that the
// module loads where no HTTP client is installed. Proxies named in the environment are not
// used and redirects are not followed: the requests go to BillionMail on the loopback address
// and carry its administrator's login. Header-only, included by the bindings.
#pragma once

#include <pybind11/pybind11.h>

#include "base/host_python.h"
#include "hx_maildns/http_client.h"

namespace hx::maildns::bind {

class HostHttpClient : public HttpClient {
 public:
  HttpResponse request(const std::string& method, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string* body, double timeout) override {
    namespace pybind = pybind11;
    pybind::gil_scoped_acquire gil;
    pybind::module_ urllib_request = pybind::module_::import("urllib.request");
    pybind::dict header_map;
    for (const auto& [name, value] : headers) header_map[hx::py::text(name)] = hx::py::text(value);
    pybind::object data = body ? pybind::object(pybind::bytes(*body)) : pybind::object(pybind::none());
    pybind::object request = urllib_request.attr("Request")(hx::py::text(url), data, header_map,
                                                             pybind::arg("method") = method);
    HttpResponse response;
    try {
      pybind::object answer = opener(urllib_request).attr("open")(request, pybind::arg("timeout") = timeout);
      response.status = answer.attr("status").cast<int>();
      response.body = answer.attr("read")().cast<std::string>();
      answer.attr("close")();
    } catch (pybind::error_already_set& e) {
      // An error status is an answer like any other; its body is read all the same.
      if (!e.matches(pybind::module_::import("urllib.error").attr("HTTPError"))) throw;
      pybind::object error = e.value();
      response.status = error.attr("code").cast<int>();
      response.body = error.attr("read")().cast<std::string>();
    }
    return response;
  }

 private:
  // An opener of plain HTTP alone: no proxy handler that reads the environment, no redirect
  // handler, so a 3xx answer comes back as an error status.
  pybind11::object& opener(pybind11::module_& urllib_request) {
    if (!opener_) {
      opener_ = urllib_request.attr("OpenerDirector")();
      for (const char* handler : {"UnknownHandler", "HTTPHandler", "HTTPDefaultErrorHandler", "HTTPErrorProcessor"})
        opener_.attr("add_handler")(urllib_request.attr(handler)());
    }
    return opener_;
  }
  pybind11::object opener_;
};

}  // namespace hx::maildns::bind
