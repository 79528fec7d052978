"""What the Plesk scan reads after its sites, against a stand-in Remote: databases and their users,
FTP accounts, cron jobs, and the mail step with the manifest's assembly and warnings."""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "plesk"))

import hx_maildns
import hx_plesk
from plesk_fake import FakeRemote, domain, escaped, escaped_row, printed, row, scan

V = "/var/www/vhosts/"
# a.example's webspace holds b.example (a site of its own) and c.example (no hosting); its system
# user is the first of each test's table.
DOMAINS = [domain("1", "a.example", V + "a.example/httpdocs", sysuser="1"),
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
        self.assertEqual(remote.kinds(), ["batch", "probe", "sizes", "defaults"])
        sql = ("select table_schema, round(sum(data_length+index_length)/1048576,1) from information_schema.tables "
               "group by table_schema")
        self.assertEqual(remote.commands("sizes"), [printed(mysql(sql))])
        self.assertEqual([type(d["size_mb"]) for d in m["databases"]], [float] * 4)
        self.assertEqual(m["db_users"], [])

    def test_defaults(self):
        # Each database's default as the source's server gives it; one it does not list takes the
        # import's own, and a failed read is a warning.
        schemata = ("information_schema\tutf8mb3\tutf8mb3_general_ci\na_db\tlatin1\tlatin1_swedish_ci\n"
                    "b_db\tutf8mb4\tutf8mb4_0900_ai_ci\nc_db\t\t\n")
        for answer, defaults, warnings in (
                (schemata, {"a_db": ("latin1", "latin1_swedish_ci"), "b_db": ("utf8mb4", "utf8mb4_0900_ai_ci"),
                            "c_db": (None, None), "e_db": (None, None)}, []),
                ((1, "", "ERROR 1045 (28000): denied\n"), dict.fromkeys(["a_db", "b_db", "c_db", "e_db"], (None, None)),
                 ["Could not read the databases' default character sets: ERROR 1045 (28000): denied"])):
            with self.subTest(answer=answer):
                remote = FakeRemote(domains=DOMAINS, dbs=self.DBS, sizes="a_db\t1.0\n")
                remote.answers["defaults"] = answer
                m = scan(remote)
                self.assertEqual({d["name"]: (d.get("charset"), d.get("collation")) for d in m["databases"]}, defaults)
                self.assertEqual(m["warnings"], warnings)
                self.assertEqual(remote.commands("defaults"), [printed(mysql(
                    "select SCHEMA_NAME, DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME from information_schema.SCHEMATA"))])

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
        self.assertEqual(remote.kinds(), ["batch", "probe", "users", "sizes", "defaults"])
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
    # One subscription, whose webspace folder is the home of its system user, the first of each
    # test's table (V + "shop" where it matters); its main site comes first.
    SITES = [domain("1", "shop", V + "shop/docs", sysuser="1"),
             domain("2", "second.example", V + "shop/second/docs/", webspace="1"),
             domain("3", "blog.example", V + "shop/docs/blog", webspace="1"),
             domain("4", "same.example", V + "shop/equal", webspace="1")]

    def ftp(self, sysusers, shadow, sites=None):
        remote = FakeRemote(domains=sites or self.SITES, sysusers=sysusers, shadow=shadow)
        m = scan(remote)
        return remote, m, [(f["user"], f["site"], f["subdir"]) for f in m["ftp"]]

    def test_matching(self):
        # Homes outside the webspace ("/", "", another folder) are no users of the scan: never
        # asked for. One inside it but in none of its sites is left out with a warning.
        users = [("home", V + "shop"), ("uploads", V + "shop/docs/uploads"), ("slash", V + "shop/docs/uploads/"),
                 ("blog", V + "shop/docs/blog/x"), ("root", "/"), ("empty", ""), ("exact", V + "shop/second/docs/"),
                 ("elsewhere", "/srv/other"), ("vhosts", V), ("nohash", V + "shop/docs"), ("bang", V + "shop/docs"),
                 ("two", V + "shop/docs"), ("two", V + "shop/equal"), ("aside", V + "shop/aside")]
        rows = [row(str(n), login, home) for n, (login, home) in enumerate(users, 1)] + [row("99", "x"), row("98", "a", "b", "c")]
        shadow = "".join("%s:$6$%s:19000:0:99999:7:::\n" % (login, login) for login, _ in users
                         if login not in ("nohash", "bang", "two"))
        shadow += "bang:!$6$locked:19000::::::\ntwo:$y$old::\ntwo:$y$new::\nshort:$6$x\n"
        remote, m, found = self.ftp(rows, shadow)
        self.assertEqual(found, [
            ("home", "shop", ""), ("uploads", "shop", "uploads"), ("slash", "shop", "uploads/"),
            ("blog", "blog.example", "x"), ("exact", "second.example", ""), ("two", "shop", ""),
            ("two", "same.example", "")])
        self.assertEqual([f["key"] for f in m["ftp"]], ["f%d" % n for n in range(1, 8)])
        self.assertEqual(m["ftp"][5]["hash"], "$y$new")
        self.assertEqual(list(m["ftp"][0]), ["key", "user", "hash", "site", "subdir"])
        logins = "home uploads slash blog exact nohash bang two"
        self.assertEqual(remote.commands("shadow"), ['for u in %s; do getent shadow -- "$u"; done' % logins])
        self.assertEqual(remote.commands("cron")[0].split(";")[0], "for u in " + logins)
        self.assertEqual(m["warnings"], ["System user 'aside' (home '%sshop/aside') is left out, with its FTP account and "
                                         "cron jobs: its home is in no scanned site" % V])

    def test_nested_sites_pick_the_last_that_holds_the_home(self):
        # Sites come in the order of their names.
        for outer, inner, site, subdir in [("a.example", "b.example", "b.example", "deep"),
                                           ("b.example", "a.example", "b.example", "blog/deep")]:
            sites = [domain("9", "shop", sysuser="5"), domain("1", outer, V + "shop/docs", webspace="9"),
                     domain("2", inner, V + "shop/docs/blog", webspace="9")]
            _, _, found = self.ftp([row("1", "u", V + "shop/docs/blog/deep"), row("5", "owner", V + "shop")],
                                   "u:$6$h:::\n", sites)
            self.assertEqual(found, [("u", site, subdir)])

    def test_a_hash_is_taken_whole(self):
        # Pure-FTPd's file takes the hash as one field of one line: one that holds anything else is
        # left out by its login, and its hash is shown nowhere. A locked or empty one is no FTP
        # login at all.
        logins = ["home", "cr", "nul", "blank", "bare", "empty_id", "locked"]
        rows = [row(str(n), login, V + "shop") for n, login in enumerate(logins, 1)]
        shadow = ("home:$6$s$Good/Hash.1:::\ncr:$6$s$h\rx:::\nnul:$6$s$h\0x:::\nblank:$6$s$h x:::\nbare:$:::\n"
                  "empty_id:$$h:::\nlocked:!$6$s$h:::\n")
        _, m, found = self.ftp(rows, shadow)
        self.assertEqual(found, [("home", "shop", "")])
        self.assertEqual(m["ftp"][0]["hash"], "$6$s$Good/Hash.1")
        self.assertEqual(m["warnings"], ["FTP account %r is left out: its password hash on the source is not a crypt "
                                         "hash ($id$salt$hash)" % login for login in logins[1:6]])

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
    SYSUSERS = [row("1", "web", V + "a.example"), row("2", "other", "/home/other"),
                row("3", "web", V + "a.example/httpdocs/new")]

    def cron(self, output, sysusers=None, shadow="web:$6$x:::\n"):
        remote = FakeRemote(domains=DOMAINS, sysusers=self.SYSUSERS if sysusers is None else sysusers,
                            shadow=shadow, cron=output)
        m = scan(remote)
        return remote, m, [(c["key"], c["schedule"], c["command"], c["site"], c["old_home"]) for c in m["cron"]]

    def test_command(self):
        remote, _, _ = self.cron("")
        [cmd] = remote.commands("cron")
        self.assertEqual(cmd, "for u in web; do crontab -l -u \"$u\" 2>/dev/null | LC_ALL=C sed"
                              " -e 's/\\\\/\\\\\\\\/g' -e \"s/$(printf '\\r')/\\\\\\\\r/g\" | while IFS= read -r l"
                              " || [ -n \"$l\" ]; do printf '%s\\t%s\\n' \"$u\" \"$l\"; done; done")
        self.assertEqual([t for k, _, t in remote.calls if k == "cron"], [60])

    def test_lines(self):
        output = "\n".join([
            "web\t  # a comment", "web\tMAILTO=admin", "web\tmailto=admin", "web\tPath_X=1 a b c d e",
            "web\t@reboot /usr/local/bin/warm-cache --all", "web\t@reboot", "web\t@daily  ", "web\t* * * * *",
            "web\t*/5\t*  * *\t*   php  -q /var/www/vhosts/site1/cron.php\tx",
            "no tab here", "", "web\t", "web\t0 1 * * * /bin/run\r",
            # Lines of logins that were not asked for are no answer.
            "other\t0 1 * * * /bin/other", "stranger\t@hourly /bin/x",
        ]) + "\r\n"
        _, m, found = self.cron(output)
        self.assertEqual(found, [
            ("c1", "Path_X=1 a b c d", "e", "a.example", V + "a.example"),
            ("c2", "@reboot", "/usr/local/bin/warm-cache --all", "a.example", V + "a.example"),
            ("c3", "*/5 * * * *", "php  -q /var/www/vhosts/site1/cron.php\tx", "a.example", V + "a.example"),
            ("c4", "0 1 * * *", "/bin/run", "a.example", V + "a.example"),
        ])
        self.assertEqual(list(m["cron"][0]), ["key", "schedule", "command", "site", "old_home"])

    def test_site_of_a_job(self):
        # The user's home names the site, with or without a password hash; a user of no scanned
        # subscription is never asked for, whatever its answer would be.
        a = V + "a.example"
        sites = [domain("1", "a.example", a + "/httpdocs", sysuser="1"),
                 domain("2", "api.a.example", a + "/api/public", webspace="1"),
                 domain("3", "b.example", V + "b.example/httpdocs", sysuser="5")]
        users = [row("1", "web", a), row("2", "up", a + "/httpdocs/uploads"), row("3", "api", a + "/api"),
                 row("4", "aside", a + "/private"), row("5", "bee", V + "b.example"), row("6", "cee", V + "c.example")]
        cron = lambda cmd: "".join("%s\t1 2 3 4 5 job of %s\n" % (login, login)
                                   for login in ("web", "up", "api", "aside", "bee", "cee"))
        aside = ("System user 'aside' (home '%s/private') is left out, with its FTP account and cron jobs: its home is "
                 "in no scanned site" % a)
        for only, sites_of, ftp, asked, warnings in [
                # The subscription's own user holds both of its sites, api's folder the shorter:
                # its FTP login and its jobs are the main site's.
                (None, {"web": "a.example", "up": "a.example", "api": "api.a.example", "bee": "b.example"},
                 [("web", "a.example", ""), ("api", "api.a.example", ""), ("bee", "b.example", "")],
                 "web up api bee", [aside]),
                (["a.example"], {"web": "a.example", "up": "a.example"}, [("web", "a.example", "")], "web up",
                 ["System user 'api' (home '%s/api') is left out, with its FTP account and cron jobs: its home is in "
                  "no scanned site" % a, aside]),
                (["api.a.example"], {"web": "api.a.example", "api": "api.a.example"},
                 [("web", "api.a.example", ""), ("api", "api.a.example", "")], "web api",
                 ["System user 'up' (home '%s/httpdocs/uploads') is left out, with its FTP account and cron jobs: its "
                  "home is in no scanned site" % a, aside])]:
            with self.subTest(only=only):
                remote = FakeRemote(domains=sites, sysusers=users, shadow="web:$6$w:::\napi:$6$a:::\nbee:$6$b:::\n",
                                    cron=cron)
                m = scan(remote, only)
                self.assertEqual({c["command"][len("job of "):]: c["site"] for c in m["cron"]}, sites_of)
                self.assertEqual([(f["user"], f["site"], f["subdir"]) for f in m["ftp"]], ftp)
                for kind in ("shadow", "cron"):
                    self.assertEqual([c.split(";")[0] for c in remote.commands(kind)], ["for u in " + asked])
                self.assertEqual(m["warnings"], warnings)

    def test_line_breaks_stay_in_their_line(self):
        # The command runs as the source's shell runs it, over a stand-in crontab, and its answer
        # comes back as the runner reads it: every carriage return turned into a line feed.
        crontabs = {
            "web": b"* * * * * echo a\x0bb\n* * * * * echo c\xe2\x80\xa8d\x1ce\n"
                   b"* * * * * echo one\rother\t* * * * * evil\n0 1 * * * printf 'x\\ry\\\\'\r\n@daily /bin/last",
            "other": b"",
        }
        with tempfile.TemporaryDirectory() as work:
            for login, text in crontabs.items():
                with open(os.path.join(work, login), "wb") as f:
                    f.write(text)
            with open(os.path.join(work, "crontab"), "w") as f:
                f.write('#!/bin/sh\n[ "$1 $2" = "-l -u" ] && cat "%s/$3"\n' % work)
            os.chmod(os.path.join(work, "crontab"), 0o755)

            def source(cmd):
                env = dict(os.environ, PATH=work + ":" + os.environ["PATH"])
                done = subprocess.run(["sh", "-c", cmd], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
                return (done.returncode, out, done.stderr.decode())

            _, m, found = self.cron(source)
        # "web" stands twice among the system users; its crontab is read once.
        self.assertEqual([entry[1:] for entry in found], [
            ("* * * * *", "echo a\x0bb", "a.example", V + "a.example"),
            ("* * * * *", "echo c\u2028d\x1ce", "a.example", V + "a.example"),
            ("0 1 * * *", "printf 'x\\ry\\\\'", "a.example", V + "a.example"),
            ("@daily", "/bin/last", "a.example", V + "a.example"),
        ])
        self.assertEqual(m["warnings"], ["A cron job of 'web' is left out: '* * * * * echo one\\rother\\t* * * * * evil'"
                                         " holds a carriage return or NUL"])

    def test_jobs_of_a_zone(self):
        # A CRON_TZ line holds for the lines below it in its own user's crontab. This server's
        # cron (Debian's, on Etc/UTC) ignores CRON_TZ: a job of another zone is left out with a
        # warning that names the zone, one of its own zone keeps it.
        users = [row("1", "web", V + "a.example"), row("2", "up", V + "a.example/httpdocs/uploads")]
        output = ("web\tCRON_TZ=America/New_York\nweb\t0 1 * * * zoned\nweb\tCRON_TZ=Etc/UTC\nweb\t0 2 * * * here\n"
                  "up\t0 3 * * * fresh\n")
        _, m, found = self.cron(output, sysusers=users)
        self.assertEqual([(c["command"], c.get("cron_tz")) for c in m["cron"]], [("here", "Etc/UTC"), ("fresh", None)])
        self.assertIn("Cron job 'zoned' of a.example is left out: it runs on the clock of 'America/New_York' (CRON_TZ), "
                      "and this server's cron (Debian's cron) ignores CRON_TZ and runs every job on this server's clock "
                      "(Etc/UTC)", m["warnings"])

    def test_commands_that_crontab_would_refuse(self):
        # 954 bytes: run as www here, its line is longer than crontab takes. One that names a
        # site's old folder may fit once the import has rewritten it, and the import measures it.
        long = "/bin/echo " + "x" * 944
        rooted = V + "a.example/httpdocs/x.sh " + "x" * 930
        _, m, found = self.cron("web\t1 1 * * * %s\nweb\t2 2 * * * %s\n" % (long, rooted))
        self.assertEqual([entry[2] for entry in found], [rooted])
        self.assertEqual(m["warnings"], ["Cron job '%s'... of a.example is left out: run as www here, its line would "
                                         "hold 1014 bytes after the schedule, and crontab takes 998 at most" % long[:80]])

    def test_failure_is_a_warning(self):
        _, m, found = self.cron((255, "", "kex_exchange_identification: Connection closed by remote host\n"))
        self.assertEqual(found, [])
        self.assertIn("Could not read the cron jobs: kex_exchange_identification: Connection closed by remote host",
                      m["warnings"])


class SourceValuesTest(unittest.TestCase):
    """Values that no line-based file or command could carry are left out where they are read,
    each with a warning that names it, and the scan goes on."""

    def test_system_users(self):
        users = [("good", V + "a.example"), ("lf", V + "a.example/httpdocs/..\nx"), ("cr", V + "a.example/..\rx"),
                 ("nul", V + "a.example/\0x"), ("ev\0il", V + "a.example"), ("ta\tb", V + "a.example"),
                 ("del", V + "a.example/\x7f")]
        rows = [escaped_row(str(n), login, home) for n, (login, home) in enumerate(users, 1)]
        shadow = "".join("%s:$6$h:::\n" % login for login, _ in users)
        remote = FakeRemote(domains=DOMAINS, sysusers=rows, shadow=shadow, cron="good\t1 2 3 4 5 job\n")
        m = scan(remote)
        self.assertEqual([(f["user"], f["site"]) for f in m["ftp"]], [("good", "a.example")])
        self.assertEqual(len(m["cron"]), 1)
        self.assertEqual([c.split(";")[0] for c in remote.commands("shadow") + remote.commands("cron")],
                         ["for u in good"] * 2)
        left_out = " is left out, with its FTP account and cron jobs: its login or home holds a line break or " \
                   "another control character"
        self.assertEqual(m["warnings"], [
            "System user %r (home %r)%s" % (login, home, left_out) for login, home in users[1:]])

    def test_domains(self):
        long_name = "a" * 250 + ".example"
        label = "b" * 64 + ".example"
        rows = [domain("1", "a.example", V + "a.example/httpdocs"),
                domain("2", long_name, V + "long/httpdocs"),
                domain("3", label, V + "label/httpdocs"),
                domain("4", escaped("nul\0.example"), V + "nul/httpdocs"),
                domain("5", "lf.example", escaped(V + "lf.example/x\ns1|99999|wordpress|1")),
                domain("6", "root.example", escaped(V + "root.example/\0")),
                domain("7", "c" * 63 + ".example.", V + "fits/httpdocs")]
        aliases = [row("1", "d" * 64 + ".a.example"), row("1", "alias.example"), escaped_row("1", "x\ny.example")]
        remote = FakeRemote(domains=rows, aliases=aliases)
        m = scan(remote)
        self.assertEqual([s["domain"] for s in m["sites"]], ["a.example", "c" * 63 + ".example."])
        self.assertEqual(m["sites"][0]["aliases"], ["www.a.example", "alias.example"])
        self.assertEqual(m["sites"][0]["size_mb"], 0)
        self.assertNotIn("\n", "".join(remote.commands("probe")))
        dns = "it is longer than DNS allows (253 bytes, 63 in a label)"
        control = "it holds a line break or another control character"
        self.assertEqual(m["warnings"], [
            "Domain '%s'... is left out: %s" % ("a" * 80, dns),
            "Domain '%s' is left out: %s" % (label, dns),
            "Domain 'nul\\x00.example' is left out: its values hold NUL",
            "Domain 'lf.example' is left out: its document root holds a line break or another control character",
            "Domain 'root.example' is left out: its values hold NUL",
            "Alias '%s' is left out: %s" % ("d" * 64 + ".a.example", dns),
            "Alias 'x\\ny.example' is left out: %s" % control])
        self.assertEqual([d["domain"] for d in hx_plesk.list_domains(remote)],
                         ["a.example", "c" * 63 + ".example.", "lf.example"])

    def test_databases_and_logins_with_nul(self):
        remote = FakeRemote(domains=DOMAINS, dbs=[row("10", "a_db", "1", "mysql"), escaped_row("11", "b\0db", "1", "mysql")],
                            dbusers=[row("u1", "10"), escaped_row("u\0x", "10")], users="u1\tp\th\n")
        m = scan(remote)
        self.assertEqual(([d["name"] for d in m["databases"]], [u["user"] for u in m["db_users"]]), (["a_db"], ["u1"]))
        self.assertEqual(m["warnings"], ["Database 'b\\x00db' is left out: its name holds NUL",
                                         "Database user 'u\\x00x' is left out: its login holds NUL"])


def logins_of(cmd):
    """The logins a "for u in ..." command asks for."""
    return cmd[len("for u in "):cmd.index(";")].split(" ")


class LargeServerTest(unittest.TestCase):
    """Commands whose size grows with the server come in pages that ssh can take."""

    def assert_fit(self, remote, kind, pages):
        commands = remote.commands(kind)
        self.assertGreaterEqual(len(commands), pages)
        self.assertLessEqual(max(len(c.encode()) for c in commands), 64 * 1024)
        return commands

    def test_eight_thousand_system_logins(self):
        logins = ["u%020d" % n for n in range(8000)]
        rows = [row(str(n), login, V + "a.example") for n, login in enumerate(logins)]
        shadow = lambda cmd: "".join("%s:$6$%s:::\n" % (login, login) for login in logins_of(cmd))
        cron = lambda cmd: "".join("%s\t1 2 3 4 5 job\n" % login for login in logins_of(cmd))
        remote = FakeRemote(domains=DOMAINS, sysusers=rows, shadow=shadow, cron=cron)
        m = scan(remote)
        for kind in ("shadow", "cron"):
            commands = self.assert_fit(remote, kind, 3)
            self.assertEqual(sum((logins_of(c) for c in commands), []), logins)
        self.assertEqual([f["user"] for f in m["ftp"]], logins)
        self.assertEqual([c["key"] for c in m["cron"]], ["c%d" % n for n in range(1, 8001)])
        self.assertEqual(m["warnings"], [])

    def test_five_thousand_database_logins(self):
        # Each login stands twice in the command, and each of its quotes takes 5 bytes in the
        # shell's quoting: counted in SQL bytes, a page would pass what ssh takes.
        logins = ["u%04d" % n for n in range(5000)]

        def users(cmd):
            asked = re.findall(r"'\"'\"'(u\d{4})'\"'\"'", cmd.split(" 2>/dev/null")[0])
            return "".join("%s\tmysql_native_password\t*H\n" % login for login in asked)

        remote = FakeRemote(domains=DOMAINS, dbs=[row("10", "a_db", "1", "mysql")],
                            dbusers=[row(login, "10") for login in logins], users=users)
        m = scan(remote)
        self.assert_fit(remote, "users", 2)
        self.assertEqual([u["user"] for u in m["db_users"]], logins)
        self.assertEqual(m["warnings"], [])

    def test_site_probe(self):
        # Seven hundred sites with long folder names, and one whose name no command can carry.
        rows = [domain(str(n), "s%03d.example" % n, V + "s%03d.example/" % n + "d" * 200) for n in range(700)]
        rows.append(domain("999", "huge.example", V + "huge.example/" + "x" * 70000))
        probe = lambda cmd: "".join("%s|7||\n" % key for key in re.findall(r'echo "(s\d+)\|', cmd))
        remote = FakeRemote(domains=rows, probe=probe)
        m = scan(remote)
        self.assert_fit(remote, "probe", 4)
        sizes = {s["domain"]: s["size_mb"] for s in m["sites"]}
        self.assertEqual(sizes.pop("huge.example"), 0)
        self.assertEqual(set(sizes.values()), {7})
        self.assertEqual(m["warnings"], ["huge.example: its folder's name is too long to measure, so it is shown as 0 MB"])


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

    def test_readers_warnings_are_the_scans(self):
        def warning(text, result):
            def read(remote, only_domains):
                warnings.warn(text, RuntimeWarning)
                return result
            return read
        hx_maildns.plesk_mail = warning("Mailbox 'a\\nb@a.example' is left out", [])
        hx_maildns.plesk_zones = warning("Domain 'x': its zone is left out", [])
        m = scan(FakeRemote(domains=DOMAINS))
        self.assertEqual(m["warnings"], ["Mailbox 'a\\nb@a.example' is left out", "Domain 'x': its zone is left out"])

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
