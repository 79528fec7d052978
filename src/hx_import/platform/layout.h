// aaPanel's fixed layout as the importer uses it: where sites live, which binaries mark a web
// server, and where rewrite rules are kept.
#pragma once

#include <string>
#include <vector>

#include "hx_common/paths.h"

namespace hx::import {

// Every imported website gets its root here, named after its main domain.
inline const std::string WWWROOT = "/www/wwwroot";

// The file endings whose content the path rewriting reads, compared case-sensitively.
inline const std::vector<std::string> TEXT_EXT = {".php", ".ini",      ".json", ".yml",
                                                  ".yaml", ".env",     ".conf", ".htaccess",
                                                  ".xml", ".txt",      ".inc",  ".cfg"};

inline const std::string NGINX_BIN = "/www/server/nginx/sbin/nginx";
inline const std::string APACHE_BIN = "/www/server/apache/bin/httpd";
inline const std::string PHP_ROOT = "/www/server/php";
inline const std::string REWRITE_TEMPLATES = common::PANEL + "/rewrite/nginx/";
inline const std::string SITE_REWRITE_DIR = common::PANEL + "/vhost/rewrite/";
// aaPanel's classes live in two folders.
inline const std::string PANEL_CLASS_DIR = common::PANEL + "/class";
inline const std::string PANEL_CLASS_V2_DIR = common::PANEL + "/class_v2";

// The web user that owns every site's files.
inline const std::string WEB_USER = "www";

}  // namespace hx::import
