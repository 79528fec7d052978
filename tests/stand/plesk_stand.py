"""A Plesk server on the stand's source machine, for the tests of the Plesk readers.

    plesk = plesk_stand.PleskStand().start()   # stand-ins copied in, MariaDB with psa started
    plesk.sql("insert into domains ...")        # rows of the configuration database
    plesk.mail_file("example.com", "info", "cur/1", size)   # /var/qmail/mailnames tree
    plesk.stop()                                # the MariaDB it started, by pid

What the source then has: `plesk db` (plesk_source/usr/sbin/plesk) running the real mysql
client on the database psa of a MariaDB of its own (socket /run/plesk-stand/mysql.sock, no
TCP), /usr/local/psa/admin/bin/mail_auth_view listing the 'sym' accounts' passwords, and the
tables and columns that Harbex reads of psa.
"""

import os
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

SCHEMA = """
CREATE DATABASE psa;
USE psa;
CREATE TABLE domains (id INT PRIMARY KEY, name VARCHAR(255) NOT NULL, dns_zone_id INT);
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
        if os.environ.get("HX_STAND") != "1":
            raise RuntimeError("the Plesk stand runs only inside the test stand")
        self._copy_tree()
        _check(standlib.source_sh(
            "mkdir -p %s /etc/psa %s && printf '[client]\\nsocket = %s\\nuser = root\\n' > /etc/psa/stand-my.cnf"
            " && mariadb-install-db --no-defaults --datadir=%s --user=root --skip-test-db"
            " --skip-name-resolve >%s/install.log 2>&1" % (RUN, MAILNAMES, SOCKET, DATA, RUN), timeout=120),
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
