// What the start page offers: the backup archives on this server and aaPanel's local stack.
#pragma once

#include <string>

#include "base/json_file.h"

namespace hx::api {

// The archive records {"path", "size_mb"} of the upload directory's ".tar.gz" and ".tgz" files
// and of the cPanel-named ".tar.gz" files in /www/backup and /root, in listing order. Only
// regular files (a link to one included) are offered: a dangling link, a file that vanishes
// while it is sized and a directory are skipped.
json offered_archives();

// True when `path` names, once resolved, one of the archives that offered_archives() lists, so
// that a scan can only be pointed at a file the page offers.
bool offered_archive(const std::string& path);

// Size in MB rounded to one decimal as Python's round(size / 1048576, 1) gives it.
double size_mb(long long bytes);

// The stack record: nginx, apache, mysql, ftp (the programs exist) and php (the codes of the
// PHP versions installed in aaPanel, in text order, as hx_reqs's installed_php() lists them).
json local_stack();

}  // namespace hx::api
