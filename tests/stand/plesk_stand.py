"""A Plesk server on the stand's source machine, for the tests of the Plesk readers.

    plesk = plesk_stand.PleskStand().start()   # stand-ins copied in, MariaDB with psa started
    plesk.sql("insert into domains ...")        # rows of the configuration database
    plesk.mail_file("example.com", "info", "cur/1", size)   # /var/qmail/mailnames tree
    plesk.mysql("CREATE DATABASE shop")          # the sites' own databases, on the same MariaDB
    plesk.admin()                               # Plesk's MySQL account admin, its password in .psa.shadow
    plesk.system_user("shopuser", "/var/www/vhosts/shop.example", "$6$...")   # /etc/passwd, /etc/shadow
    plesk.crontab("shopuser", "0 3 * * * php cron.php\n")                      # the real crontab -u
    plesk.file("/var/www/vhosts/shop.example/httpdocs/index.php", b"<?php")    # site trees
    plesk.vhosts("/home/vhosts")                # HTTPD_VHOSTS_D in /etc/psa/psa.conf, as Plesk's move leaves it
    plesk.subscription(1, "shop.example", "shopuser", vhosts="/home/vhosts", addons=["x.io"],
                       subdomains=["blog"], ftp_users=[("shopftp", "httpdocs/up", "$6$...")])  # rows, users, folders
    with plesk.source_tools(setpriv="hidden", runuser="old"):   # an old source's ways to switch user
        ...
    plesk.stop()                                # the MariaDB it started, by pid

What the source then has: `plesk db` (plesk_source/usr/sbin/plesk) running the real mysql
client on the database psa of a MariaDB of its own (socket /run/plesk-stand/mysql.sock, no
TCP), /usr/local/psa/admin/bin/mail_auth_view listing the 'sym' accounts' passwords, and the
tables and columns that Harbex reads of psa. Root's ~/.my.cnf on the source points every mysql
client at that server, as Plesk's own MySQL would be found.
"""

import contextlib
import os
import shlex
import shutil
import signal
import time

import standlib

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.join(HERE, "plesk_source")
RUN = "/run/plesk-stand"
DATA = "/var/lib/plesk-stand-mysql"
SOCKET = RUN + "/mysql.sock"
MAILNAMES = "/var/qmail/mailnames"
VHOSTS = "/var/www/vhosts"

# coreutils' runuser of the RHEL 6 years: su's options without the authentication, and no -u.
OLD_RUNUSER = b"""#!/bin/sh
# Stand-in of coreutils' old runuser, which takes su's options and has no -u.
for word in "$@"; do
    case "$word" in --) break;; -u|-u*) echo "runuser: invalid option -- 'u'" >&2
        echo "Try \\`runuser --help' for more information." >&2; exit 1;; esac
done
exec su "$@"
"""

SCHEMA = """
CREATE DATABASE psa;
USE psa;
CREATE TABLE domains (id INT PRIMARY KEY, name VARCHAR(255) NOT NULL, dns_zone_id INT,
    htype VARCHAR(32) NOT NULL DEFAULT 'none', webspace_id INT NOT NULL DEFAULT 0);
CREATE TABLE hosting (dom_id INT PRIMARY KEY, www_root TEXT NOT NULL, php_handler_id VARCHAR(255),
    certificate_id INT, sys_user_id INT NOT NULL);
CREATE TABLE domain_aliases (id INT PRIMARY KEY, dom_id INT NOT NULL, name VARCHAR(255) NOT NULL,
    web ENUM('false','true') NOT NULL DEFAULT 'true');
CREATE TABLE data_bases (id INT PRIMARY KEY, name VARCHAR(63) NOT NULL, dom_id INT NOT NULL,
    type ENUM('mysql','postgresql','mssql') NOT NULL DEFAULT 'mysql');
CREATE TABLE db_users (id INT PRIMARY KEY, login VARCHAR(128) NOT NULL, db_id INT NOT NULL);
CREATE TABLE sys_users (id INT PRIMARY KEY, login VARCHAR(32) NOT NULL, home VARCHAR(255) NOT NULL);
CREATE TABLE certificates (id INT PRIMARY KEY, pvt_key TEXT, cert TEXT, ca_cert TEXT);
CREATE TABLE accounts (id INT PRIMARY KEY, type VARCHAR(32) NOT NULL, password TEXT);
CREATE TABLE mail (id INT PRIMARY KEY, mail_name VARCHAR(245) NOT NULL, dom_id INT NOT NULL,
    account_id INT, postbox ENUM('false','true') NOT NULL DEFAULT 'false', mbox_quota BIGINT NOT NULL DEFAULT -1);
CREATE TABLE dns_zone (id INT PRIMARY KEY, name VARCHAR(255) NOT NULL, status INT NOT NULL DEFAULT 0,
    ttl INT, ttl_unit INT);
CREATE TABLE dns_recs (id INT PRIMARY KEY, dns_zone_id INT NOT NULL, type VARCHAR(16) NOT NULL,
    host VARCHAR(255) NOT NULL, val VARCHAR(255) NOT NULL, opt VARCHAR(255), ttl INT);
"""


def _check(result, what):
    code, out, err = result
    if code != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (what, code, out, err))
    return out


class PleskStand(object):
    def __init__(self):
        self.pid = None

    def start(self):
        """A fresh server, also after one that an earlier test of the run started and stopped."""
        if os.environ.get("HX_STAND") != "1":
            raise RuntimeError("the Plesk stand runs only inside the test stand")
        self._copy_tree()
        _check(standlib.source_sh(
            "rm -rf %s && mkdir -p %s /etc/psa %s && printf '[client]\\nsocket = %s\\nuser = root\\n' > /etc/psa/stand-my.cnf"
            " && mariadb-install-db --no-defaults --datadir=%s --user=root --skip-test-db"
            " --skip-name-resolve >%s/install.log 2>&1" % (DATA, RUN, MAILNAMES, SOCKET, DATA, RUN), timeout=120),
            "mariadb-install-db on the source")
        out = _check(standlib.source_sh(
            "mariadbd --no-defaults --datadir=%s --socket=%s --pid-file=%s/mysql.pid --user=root"
            " --skip-networking --skip-name-resolve --innodb-buffer-pool-size=16M --innodb-log-file-size=8M"
            " --innodb-use-native-aio=0 --performance-schema=OFF </dev/null >%s/mysql.log 2>&1 & echo $!"
            % (DATA, SOCKET, RUN, RUN)), "starting MariaDB on the source")
        self.pid = int(out.split()[-1])
        deadline = time.monotonic() + 60
        while standlib.source_sh("mysqladmin --socket=%s -uroot ping >/dev/null 2>&1" % SOCKET)[0] != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("MariaDB on the source did not come up")
            time.sleep(0.1)
        _check(standlib.source_sh("mysql --socket=%s -uroot" % SOCKET, input=SCHEMA), "the psa schema")
        with open(standlib.source_path("/root/.my.cnf"), "w") as f:
            f.write("[client]\nsocket = %s\n" % SOCKET)
        return self

    def stop(self):
        if self.pid is None:
            return
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            self.pid = None
            return
        deadline = time.monotonic() + 30
        while os.path.exists("/proc/%d" % self.pid) and time.monotonic() < deadline:
            try:
                if os.waitpid(self.pid, os.WNOHANG)[0] == self.pid:
                    break
            except ChildProcessError:
                pass  # not our child: it was started through the source's shell
            time.sleep(0.05)
        self.pid = None

    def _copy_tree(self):
        for top, dirs, files in os.walk(TREE):
            rel = os.path.relpath(top, TREE)
            target = standlib.source_path("/" + rel) if rel != "." else standlib.source_path("/")
            os.makedirs(target, exist_ok=True)
            for name in files:
                shutil.copy2(os.path.join(top, name), os.path.join(target, name))

    def sql(self, statements):
        return _check(standlib.source_sh("mysql --socket=%s -uroot psa" % SOCKET, input=statements), "psa")

    def mail_file(self, domain, user, rel, size):
        path = standlib.source_path("%s/%s/%s/Maildir/%s" % (MAILNAMES, domain, user, rel))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"\0" * size)

    def mysql(self, statements):
        """Runs statements as root on the source's MariaDB, outside psa."""
        return _check(standlib.source_sh("mysql --socket=%s -uroot" % SOCKET, input=statements), "mysql")

    def admin(self, password="Adm1n-Stand-Pass"):
        """Plesk's MySQL administrator: the account admin, its password in /etc/psa/.psa.shadow."""
        self.mysql("CREATE USER 'admin'@'localhost' IDENTIFIED BY '%s';"
                   " GRANT ALL ON *.* TO 'admin'@'localhost' WITH GRANT OPTION;" % password)
        path = standlib.source_path("/etc/psa/.psa.shadow")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(password)
        return password

    def system_user(self, login, home, hash):
        """A real account on the source, its password hash in the source's /etc/shadow; made
        afresh when a server started earlier in the run had it."""
        _check(standlib.source_sh("{ userdel -f %s 2>/dev/null; true; } && useradd -M -d %s -s /bin/false %s && usermod -p %s %s"
                                  % tuple(shlex.quote(v) for v in (login, home, login, hash, login))),
               "useradd " + login)

    def crontab(self, login, text):
        _check(standlib.source_sh("crontab -u %s -" % shlex.quote(login), input=text), "crontab " + login)

    def file(self, path, data=b"", size=None):
        """A file of the source's tree: `data`, or `size` zero bytes."""
        target = standlib.source_path(path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(b"\0" * size if size is not None else data)
        return target

    def vhosts(self, folder):
        """Where Plesk keeps its vhosts: HTTPD_VHOSTS_D in /etc/psa/psa.conf, as Plesk's own move
        of the vhosts (transvhosts) leaves it; webspaces already made stay where they are."""
        with open(standlib.source_path("/etc/psa/psa.conf"), "w") as f:
            f.write("# Plesk's paths\nPRODUCT_ROOT_D /usr/local/psa\nHTTPD_VHOSTS_D %s\n"
                    "PLESK_MAILNAMES_D %s\n" % (folder, MAILNAMES))

    def sites(self, sites, vhosts=VHOSTS):
        """Subscriptions of one site each, (domain, login, document root below the webspace) in
        order from domain id 1: their rows, and each system user (locked) with the webspace
        <vhosts>/<domain> as its home. Their folders are the caller's to make."""
        rows = []
        for n, (domain, login, docroot) in enumerate(sites, 1):
            webspace = "%s/%s" % (vhosts, domain)
            self.system_user(login, webspace, "!")
            rows.append("INSERT INTO domains (id, name, htype, webspace_id) VALUES (%d, '%s', 'vrt_hst', 0);"
                        "INSERT INTO sys_users VALUES (%d, '%s', '%s');"
                        "INSERT INTO hosting (dom_id, www_root, sys_user_id) VALUES (%d, '%s/%s', %d);"
                        % (n, domain, n, login, webspace, n, webspace, docroot, n))
        self.sql("".join(rows))

    def subscription(self, id, domain, login, vhosts=VHOSTS, hash="!", docroot="httpdocs", subdomains=(),
                     addons=(), ftp_users=()):
        """A subscription as Plesk makes it: the main domain `domain` (domain id `id`) hosted in
        <vhosts>/<domain>/<docroot>, its system user `login` (id `id`) whose home is the webspace
        <vhosts>/<domain>; each of `subdomains` (<name>.<domain>) and `addons` (additional domains)
        a domain of its own in the subscription (the next ids), hosted in <webspace>/<its name> and
        run as the same user; `ftp_users`, (login, folder below the webspace, hash) each, its
        additional FTP users (system-user ids from id + 100). The folders are made, the user's
        own. Returns the webspace."""
        webspace = "%s/%s" % (vhosts, domain)
        rows = ["INSERT INTO domains (id, name, htype, webspace_id) VALUES (%d, '%s', 'vrt_hst', 0);" % (id, domain),
                "INSERT INTO sys_users VALUES (%d, '%s', '%s');" % (id, login, webspace),
                "INSERT INTO hosting (dom_id, www_root, php_handler_id, sys_user_id) VALUES (%d, '%s/%s', "
                "'plesk-php82-fpm', %d);" % (id, webspace, docroot, id)]
        folders = [webspace + "/" + docroot, webspace + "/logs"]
        names = ["%s.%s" % (name, domain) for name in subdomains] + list(addons)
        for n, name in enumerate(names, 1):
            rows.append("INSERT INTO domains (id, name, htype, webspace_id) VALUES (%d, '%s', 'vrt_hst', %d);"
                        "INSERT INTO hosting (dom_id, www_root, php_handler_id, sys_user_id) VALUES (%d, '%s/%s', "
                        "'plesk-php82-fpm', %d);" % (id + n, name, id, id + n, webspace, name, id))
            folders.append(webspace + "/" + name)
        self.system_user(login, webspace, hash)
        users = [login]
        for n, (ftp_login, folder, ftp_hash) in enumerate(ftp_users, 100):
            rows.append("INSERT INTO sys_users VALUES (%d, '%s', '%s/%s');" % (id + n, ftp_login, webspace, folder))
            folders.append(webspace + "/" + folder)
            self.system_user(ftp_login, webspace + "/" + folder, ftp_hash)
            users.append(ftp_login)
        self.sql("".join(rows))
        _check(standlib.source_sh("mkdir -p -- %s && chown -R %s -- %s" % (
            " ".join(shlex.quote(f) for f in folders), shlex.quote(login), shlex.quote(webspace))),
            "the webspace of " + domain)
        # An additional FTP user owns its own folder, as Plesk makes it.
        for ftp_login, folder, _ in ftp_users:
            _check(standlib.source_sh("chown %s -- %s" % (shlex.quote(ftp_login), shlex.quote(webspace + "/" + folder))),
                   "the folder of " + ftp_login)
        return webspace

    @contextlib.contextmanager
    def source_tools(self, **ways):
        """Within it, each program named (setpriv, runuser, su) is as given on the source: "hidden"
        (on none of its shell's paths), "old" (runuser only: coreutils' old one, without -u) or
        "marked" (a stand-in that notes in /run/plesk-stand/<name>.started that it ran, and
        fails); the others stay as they are. Everything is put back at its end."""
        moved = []
        try:
            for name, way in ways.items():
                code, out, _ = standlib.source_sh("command -v %s" % shlex.quote(name))
                if code != 0:
                    raise RuntimeError("the source has no %s to replace" % name)
                real = standlib.source_path(out.strip())
                os.rename(real, real + ".stand-away")
                moved.append(real)
                if way == "hidden":
                    continue
                if way == "old" and name == "runuser":
                    text = OLD_RUNUSER
                elif way == "marked":
                    text = b"#!/bin/sh\necho \"$@\" >> %s/%s.started\nexit 1\n" % (RUN.encode(), name.encode())
                else:
                    raise ValueError("no way %r for %s" % (way, name))
                with open(real, "wb") as f:
                    f.write(text)
                os.chmod(real, 0o755)
            yield
        finally:
            for real in moved:
                if os.path.lexists(real):
                    os.unlink(real)
                os.rename(real + ".stand-away", real)
