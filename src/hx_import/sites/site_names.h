// The names a site may carry into aaPanel: its domain and its aliases end up in the web server's
// configuration, so only plain host names are taken.
#pragma once

#include <string>

namespace hx::import {

// Labels of ASCII letters, digits and "-" joined by "."; the first label may be "*" for a
// wildcard site.
bool site_host_name(const std::string& name);

}  // namespace hx::import
