// What a site needs from PHP and Redis, read from the texts of its requirement files.
#pragma once

#include <string>
#include <vector>

#include "base/json_file.h"

namespace hx::reqs {

// The extensions recommended per application kind, in their listed order.
const json& baseline();
// The extensions every PHP build has; never reported as needed.
const std::vector<std::string>& core_extensions();
// Laravel's .env sending its cache, session, queue or broadcasting to Redis (multi-line,
// case-insensitive), as the module constant shows it.
inline constexpr const char* REDIS_ENV_PATTERN =
    "^\\s*(CACHE_DRIVER|CACHE_STORE|SESSION_DRIVER|QUEUE_CONNECTION|BROADCAST_DRIVER)\\s*=\\s*[\"\\']?redis\\b";

// A PHP version code: the decimal major version directly followed by the minor one. The texts
// are decimal digits; leading zeros are dropped ("08", "1" gives "81").
std::string ver_code(const std::string& major, const std::string& minor);
std::string ver_code(long long major, long long minor);

// The code of the lowest version that the alternatives of a Composer constraint name; "".
std::string min_from_constraint(const std::string& constraint);

// The needs of one directory: `files` maps a relative path to its text (absent: empty), `app`
// is the application kind (a text, or anything else for none). Keys in the order php_min,
// exts, recommended, redis, why.
json analyse(const json& files, const json& app = "");

// The needs of two directories together; both records must hold all five keys (KeyError).
// Keys in the order php_min, exts, redis, why, recommended.
json merge(const json& a, const json& b);

}  // namespace hx::reqs
