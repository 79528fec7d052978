"""What the Plesk scan reads after its sites, against a stand-in Remote: databases and their users,
FTP accounts, cron jobs, and the mail step with the manifest's assembly and warnings."""

import os
import re
import shlex
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "plesk"))

import hx_maildns
from plesk_fake import FakeRemote, domain, printed, row, scan

V = "/var/www/vhosts/"
# a.example's webspace holds b.example (a site of its own) and c.example (no hosting).
DOMAINS = [domain("1", "a.example", V + "a.example/httpdocs"),
           domain("2", "b.example", V + "a.example/b.example", webspace="1"),
           domain("3", "c.example", "", webspace="1"),
           domain("4", "d.example", "", htype="none"),
           domain("5", "e.example", V + "e.example/httpdocs", webspace="9")]


def mysql(sql):
    return "MYSQL_PWD=$(cat /etc/psa/.psa.shadow) mysql -uadmin -Ne " + shlex.quote(sql)


class DatabasesTest(unittest.TestCase):
    DBS = [row("10", "a_db", "1", "mysql"), row("11", "pg", "1", "postgresql"), row("12", "up", "1", "MySQL"),
           row("13", "c_db", "3", "mysql", "extra"), row("14", "d_db", "4", "mysql"), row("15", "short", "1"),
           row("16", "b_db", "2", "mysql"), row("17", "e_db", "5", "mysql")]

    def read(self, dbusers=(), users="", sizes=""):
        remote = FakeRemote(domains=DOMAINS, dbs=self.DBS, dbusers=list(dbusers), users=users, sizes=sizes)
        return remote, scan(remote)

    def test_kept_databases(self):
        remote, m = self.read(sizes="a_db\t12.5\nb_db\tNULL\nc_db\t\nd_db\t9.0\nx\ty\tz\na_db\t1.5\n")
        self.assertEqual(m["databases"], [
            {"key": "d1", "name": "a_db", "site": "a.example", "dump": {"mode": "remote", "db": "a_db"}, "size_mb": 1.5},
            {"key": "d2", "name": "c_db", "site": "a.example", "dump": {"mode": "remote", "db": "c_db"}, "size_mb": 0.0},
            {"key": "d3", "name": "b_db", "site": "b.example", "dump": {"mode": "remote", "db": "b_db"}, "size_mb": 0.0},
            {"key": "d4", "name": "e_db", "site": "e.example", "dump": {"mode": "remote", "db": "e_db"}, "size_mb": 0.0},
        ])
        # Sizes are read although no database has a user.
        self.assertEqual(remote.kinds(), ["batch", "probe", "sizes"])
        sql = ("select table_schema, round(sum(data_length+index_length)/1048576,1) from information_schema.tables "
               "group by table_schema")
        self.assertEqual(remote.commands("sizes"), [printed(mysql(sql))])
        self.assertEqual([type(d["size_mb"]) for d in m["databases"]], [float] * 4)
        self.assertEqual(m["db_users"], [])

    def test_users(self):
        dbusers = [row("u1", "10"), row("it's\\", "16"), row("u1", "13"), row("u1", "10"), row("pg_user", "11"),
                   row("gone", "14"), row("odd"), row("u2", "16", "x"), row("nobody", "10")]
        users = ("u1\tmysql_native_password\t*HASH1\nu1\tunix_socket\t\nit's\\\t\t$A$005$x\n"
                 "stranger\tp\th\nnobody\tp\nnobody\tp\th\tx\n")
        remote, m = self.read(dbusers, users=users, sizes="a_db\t3.0\n")
        self.assertEqual(m["db_users"], [
            {"user": "u1", "plugin": "mysql_native_password", "hash": "*HASH1", "dbs": ["a_db", "c_db", "a_db"]},
            {"user": "it's\\", "plugin": "mysql_native_password", "hash": "$A$005$x", "dbs": ["b_db"]},
        ])
        self.assertEqual(remote.kinds(), ["batch", "probe", "users", "sizes"])
        [cmd] = remote.commands("users")
        where = (" from mysql.user where User in ('u1','it''s\\\\','nobody') and Host in ('localhost','127.0.0.1','%')"
                 " order by User,field(Host,'localhost','127.0.0.1','%')")
        self.assertEqual(cmd, printed(mysql("select User,IFNULL(plugin,''),IF(IFNULL(authentication_string,'')='',"
                                            "IFNULL(Password,''),authentication_string)" + where) + " 2>/dev/null || " +
                                      mysql("select User,IFNULL(plugin,''),IFNULL(authentication_string,'')" + where)))
        self.assertEqual(m["databases"][0]["size_mb"], 3.0)
        self.assertEqual(m["warnings"], [])

    def test_many_logins_are_read_in_pages(self):
        # Each login is in the command twice; one command of all 3,000 would pass what ssh takes.
        logins = ["user_%026d" % i for i in range(3000)]
        users = "".join("%s\tmysql_native_password\t*H%d\n" % (login, i) for i, login in enumerate(logins))
        remote, m = self.read([row(login, "10") for login in logins], users=users)
        commands = remote.commands("users")
        self.assertGreater(len(commands), 1)
        self.assertLess(max(len(cmd.encode()) for cmd in commands), 128 * 1024)
        self.assertEqual(sorted(sum((re.findall(r"'(user_\d+)'", cmd.split(" 2>/dev/null")[0]) for cmd in commands),
                                    [])), logins)
        self.assertEqual([u["user"] for u in m["db_users"]], logins)
        self.assertEqual(m["warnings"], [])

    def test_failed_reads_are_warnings(self):
        remote, m = self.read([row("u1", "10")], users=(1, "", "ERROR 1045 (28000): Access denied for user 'admin'\n"),
                              sizes=(255, "", ""))
        self.assertEqual(m["db_users"], [])
        self.assertEqual([d["size_mb"] for d in m["databases"]], [0.0] * 4)
        self.assertEqual(m["warnings"], [
            "Could not read the database users: ERROR 1045 (28000): Access denied for user 'admin'",
            "Could not read the database sizes: exit status 255"])

    def test_time_out_ends_the_scan(self):
        with self.assertRaises(subprocess.TimeoutExpired):
            self.read([row("u1", "10")], users=subprocess.TimeoutExpired("ssh", 120))


class FtpTest(unittest.TestCase):
    SITES = [domain("1", "shop.example", V + "shop/docs"), domain("2", "second.example", V + "shop/second/docs/"),
             domain("3", "blog.example", V + "shop/docs/blog"), domain("4", "same.example", V + "shop/equal")]

    def ftp(self, sysusers, shadow, sites=None):
        remote = FakeRemote(domains=sites or self.SITES, sysusers=sysusers, shadow=shadow)
        m = scan(remote)
        return remote, m, [(f["user"], f["site"], f["subdir"]) for f in m["ftp"]]

    def test_matching(self):
        users = [("home", V + "shop"), ("uploads", V + "shop/docs/uploads"), ("slash", V + "shop/docs/uploads/"),
                 ("blog", V + "shop/docs/blog/x"), ("root", "/"), ("empty", ""), ("exact", V + "shop/second/docs/"),
                 ("elsewhere", "/srv/other"), ("nohash", V + "shop/docs"), ("bang", V + "shop/docs"),
                 ("two", V + "shop/docs"), ("two", V + "shop/equal")]
        rows = [row(str(n), login, home) for n, (login, home) in enumerate(users, 1)] + [row("99", "x"), row("98", "a", "b", "c")]
        shadow = "".join("%s:$6$%s:19000:0:99999:7:::\n" % (login, login) for login, _ in users
                         if login not in ("nohash", "bang", "two"))
        shadow += "bang:!$6$locked:19000::::::\ntwo:$y$old::\ntwo:$y$new::\nshort:$6$x\n"
        remote, m, found = self.ftp(rows, shadow)
        self.assertEqual(found, [
            ("home", "shop.example", ""), ("uploads", "shop.example", "uploads"), ("slash", "shop.example", "uploads/"),
            ("blog", "shop.example", "blog/x"), ("root", "shop.example", ""), ("empty", "shop.example", ""),
            ("exact", "second.example", ""), ("two", "shop.example", ""), ("two", "same.example", "")])
        self.assertEqual([f["key"] for f in m["ftp"]], ["f%d" % n for n in range(1, 10)])
        self.assertEqual(m["ftp"][7]["hash"], "$y$new")
        self.assertEqual(list(m["ftp"][0]), ["key", "user", "hash", "site", "subdir"])
        logins = " ".join(shlex.quote(login) for login, _ in users)
        self.assertEqual(remote.commands("shadow"), ['for u in %s; do getent shadow -- "$u"; done' % logins])

    def test_nested_sites_pick_the_last_that_holds_the_home(self):
        # Sites come in the order of their names.
        for outer, inner, site, subdir in [("a.example", "b.example", "b.example", "deep"),
                                           ("b.example", "a.example", "b.example", "blog/deep")]:
            sites = [domain("1", outer, V + "shop/docs"), domain("2", inner, V + "shop/docs/blog")]
            _, _, found = self.ftp([row("1", "u", V + "shop/docs/blog/deep")], "u:$6$h:::\n", sites)
            self.assertEqual(found, [("u", site, subdir)])

    def test_quoting_and_no_users(self):
        remote, _, _ = self.ftp([row("1", "it's me", V + "shop/docs")], "")
        self.assertEqual(remote.commands("shadow"), ["for u in 'it'\"'\"'s me'; do getent shadow -- \"$u\"; done"])
        remote, m, found = self.ftp([], "")
        self.assertEqual((remote.commands("shadow"), remote.commands("cron"), found, m["cron"]), ([], [], [], []))

    def test_a_login_is_never_an_option(self):
        # Run as the source's shell would: "-sfiles" read as getent's option would list every
        # shadow entry (root's among them) instead of looking up one login.
        remote, _, _ = self.ftp([row("1", "-sfiles", V + "shop/docs"), row("2", "--help", V + "shop/docs")], "")
        [command] = remote.commands("shadow")
        done = subprocess.run(["sh", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((done.stdout, done.stderr), (b"", b""))

    def test_silence_is_a_warning(self):
        _, m, found = self.ftp([row("1", "u", V + "shop/docs")], (255, "", "Connection reset by peer\n"))
        self.assertEqual(found, [])
        self.assertIn("Could not read the FTP accounts (password hashes of the system users): Connection reset by peer",
                      m["warnings"])


class CronTest(unittest.TestCase):
    SYSUSERS = [row("1", "web", V + "a.example"), row("2", "other", "/home/other"), row("3", "web", V + "a.example/new")]

    def cron(self, output, sysusers=None, shadow="web:$6$x:::\n"):
        remote = FakeRemote(domains=DOMAINS, sysusers=self.SYSUSERS if sysusers is None else sysusers,
                            shadow=shadow, cron=output)
        m = scan(remote)
        return remote, m, [(c["key"], c["schedule"], c["command"], c["site"], c["old_home"]) for c in m["cron"]]

    def test_command(self):
        remote, _, _ = self.cron("")
        [cmd] = remote.commands("cron")
        self.assertEqual(cmd, "for u in web other web; do crontab -l -u \"$u\" 2>/dev/null | while IFS= read -r l"
                              " || [ -n \"$l\" ]; do printf '%s\\t%s\\n' \"$u\" \"$l\"; done; done")
        self.assertEqual([t for k, _, t in remote.calls if k == "cron"], [60])

    def test_lines(self):
        output = "\n".join([
            "web\t  # a comment", "web\tMAILTO=admin", "web\tmailto=admin", "web\tPath_X=1 a b c d e",
            "web\t@reboot /usr/local/bin/warm-cache --all", "web\t@reboot", "web\t@daily  ", "web\t* * * * *",
            "web\t*/5\t*  * *\t*   php  -q /var/www/vhosts/site1/cron.php\tx",
            "no tab here", "", "web\t", "other\t0 1 * * * /bin/run\r", "stranger\t@hourly /bin/x",
        ]) + "\r\n"
        _, m, found = self.cron(output)
        self.assertEqual(found, [
            ("c1", "Path_X=1 a b c d", "e", "a.example", V + "a.example/new"),
            ("c2", "@reboot", "/usr/local/bin/warm-cache --all", "a.example", V + "a.example/new"),
            ("c3", "*/5 * * * *", "php  -q /var/www/vhosts/site1/cron.php\tx", "a.example", V + "a.example/new"),
            ("c4", "0 1 * * *", "/bin/run", "a.example", "/home/other"),
            ("c5", "@hourly", "/bin/x", "a.example", ""),
        ])
        self.assertEqual(list(m["cron"][0]), ["key", "schedule", "command", "site", "old_home"])

    def test_site_of_a_job(self):
        sites = [domain("1", "a.example", V + "a.example/httpdocs"), domain("2", "b.example", V + "b.example/httpdocs")]
        remote = FakeRemote(domains=sites, sysusers=[row("1", "bee", V + "b.example")], shadow="bee:$6$x:::\n",
                            cron="bee\t1 2 3 4 5 job\nnone\t1 2 3 4 5 job\n")
        self.assertEqual([c["site"] for c in scan(remote)["cron"]], ["b.example", "a.example"])

    def test_failure_is_a_warning(self):
        _, m, found = self.cron((255, "", "kex_exchange_identification: Connection closed by remote host\n"))
        self.assertEqual(found, [])
        self.assertIn("Could not read the cron jobs: kex_exchange_identification: Connection closed by remote host",
                      m["warnings"])


class MailStepTest(unittest.TestCase):
    def setUp(self):
        self.saved = hx_maildns.plesk_mail, hx_maildns.plesk_zones
        self.calls = []

    def tearDown(self):
        hx_maildns.plesk_mail, hx_maildns.plesk_zones = self.saved

    def reader(self, name, result):
        def read(remote, only_domains):
            self.calls.append((name, only_domains))
            if isinstance(result, BaseException):
                raise result
            return result
        return read

    def scan(self, mailboxes, zones, only_domains=None, probe=None):
        hx_maildns.plesk_mail = self.reader("mail", mailboxes)
        hx_maildns.plesk_zones = self.reader("zones", zones)
        mail = [row("info@a.example"), row(""), row("Boss@B.Example", "x"), row("x@other.example")]
        return scan(FakeRemote(domains=DOMAINS, mail=mail, probe=probe), only_domains)

    def test_manifest(self):
        boxes = [{"key": "m1", "address": "z@a.example"}, {"key": "m2", "address": "y@b.example"}]
        zones = [{"key": "z1", "domain": "b.example", "records": []}, {"key": "z2", "domain": "a.example", "records": []}]
        m = self.scan(boxes, zones, probe="s1|1||1\ns2|1||1\ns3|1|wordpress|1\n")
        self.assertEqual(list(m), ["source", "label", "sites", "databases", "db_users", "ftp", "cron", "mail", "dns",
                                   "mailboxes", "zones", "warnings"])
        self.assertEqual((m["source"], m["label"]), ("plesk", "Plesk server 192.0.2.10"))
        self.assertEqual((m["mail"], m["dns"], m["mailboxes"], m["zones"]),
                         (["z@a.example", "y@b.example"], ["b.example", "a.example"], boxes, zones))
        self.assertEqual(m["warnings"], ["Some sites use .htaccess. aaPanel runs Nginx: review rewrite rules for "
                                         "those sites after import."])
        self.assertEqual(self.calls, [("mail", None), ("zones", None)])

    def test_failing_readers(self):
        m = self.scan(subprocess.TimeoutExpired("ssh", 120), RuntimeError(""), probe="s1|1|wordpress|1\n")
        self.assertEqual(m["warnings"], ["Could not read mailboxes: Command 'ssh' timed out after 120 seconds",
                                         "Could not read DNS zones: "])
        self.assertEqual((m["mailboxes"], m["zones"], m["dns"]), ([], [], []))
        self.assertEqual(m["mail"], ["info@a.example", "Boss@B.Example", "x@other.example"])
        with self.assertRaises(KeyboardInterrupt):
            self.scan([], KeyboardInterrupt())

    def test_domain_filter(self):
        for only, given, mail in [([], None, ["info@a.example", "Boss@B.Example", "x@other.example"]),
                                  (["b.example", "b.example"], {"b.example"}, ["Boss@B.Example"]),
                                  (["a.example", "nowhere"], {"a.example", "nowhere"}, ["info@a.example"])]:
            with self.subTest(only=only):
                self.calls = []
                m = self.scan([], [], only)
                self.assertEqual(self.calls, [("mail", given), ("zones", given)])
                self.assertEqual(m["mail"], mail)


if __name__ == "__main__":
    unittest.main()
