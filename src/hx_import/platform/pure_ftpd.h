// aaPanel's Pure-FTPd: its user tool, the user database it reads and the text file that
// database is built from.
#pragma once

#include <string>

namespace hx::import {

// Also the test whether Pure-FTPd is installed.
inline const std::string PUREPW = "/www/server/pure-ftpd/bin/pure-pw";
inline const std::string PUREDB = "/www/server/pure-ftpd/etc/pureftpd.pdb";
inline const std::string PUREPASSWD = "/www/server/pure-ftpd/etc/pureftpd.passwd";

}  // namespace hx::import
