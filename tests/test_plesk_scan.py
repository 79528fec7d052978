"""The Plesk scan and domain list over SSH against the stand's Plesk source: `plesk db` on a real
MariaDB, real system users and crontabs, real site trees; the manifests are compared with golden
files. Then the ways the source can fail: no plesk, its database down, a source that stops
answering after the batch, and logins made to break a command."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "plesk")
sys.path.insert(0, FIXTURES)

import hx_common
import hx_plesk
import standlib

if standlib.in_stand():
    import plesk_server
    import plesk_stand

SKIP = unittest.skipUnless(standlib.in_stand(), "needs the test stand's source machine")


def new_job():
    hx_common.ensure_dirs()
    return hx_common.new_job("plesk_ssh", {})


def golden(name, certs, host):
    def key_block(text):
        return text[text.index("-----BEGIN EC PRIVATE KEY-----"):]
    texts = {"<shop.key>": key_block(certs["shop"]["key"]), "<shop.cert>": certs["shop"]["cert"],
             "<shop.chain>": certs["inter"]["cert"] + "\n" + certs["root"]["cert"],
             "<blog.key>": key_block(certs["blog"]["key"]), "<blog.cert>": certs["blog"]["cert"]}
    with open(os.path.join(FIXTURES, name)) as f:
        manifest = json.load(f)
    manifest["label"] = "Plesk server " + host
    for site in manifest["sites"]:
        if site["ssl"]:
            for field in ("key", "cert", "chain"):
                site["ssl"][field] = texts.get(site["ssl"][field], site["ssl"][field])
    return manifest


def dead_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@SKIP
class ScanTest(unittest.TestCase):
    """Reads only: one server for every test."""

    @classmethod
    def setUpClass(cls):
        cls.server = plesk_server.build()
        cls.src = standlib.source()
        standlib.install_source_key(hx_common.pubkey())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def by_password(self):
        return hx_common.Remote(self.src.host, self.src.port, self.src.user, self.src.password)

    def by_key(self):
        return hx_common.Remote(self.src.host6, self.src.port, self.src.user)

    def check(self, manifest, name, host):
        self.assertRegex(manifest["sites"][1]["ssl"]["not_after"], r"^[A-Z][a-z]{2} +\d+ \d\d:\d\d:\d\d \d{4} GMT$")
        for site in manifest["sites"]:
            if site["ssl"]:
                site["ssl"]["not_after"] = "<not_after>"
        # The text compares key order and the types of numbers too.
        self.assertEqual(json.dumps(manifest, indent=1), json.dumps(golden(name, self.server.certs, host), indent=1))

    def test_whole_server_by_password(self):
        jid = new_job()
        manifest = hx_plesk.scan(jid, self.by_password())
        self.check(manifest, "manifest.json", self.src.host)
        self.assertRegex(hx_common.tail_log(jid), r"^\[\d\d:\d\d:\d\d\] Reading Plesk configuration from 127\.0\.0\.1 \.\.\.\n$")

    def test_domain_filter_by_key(self):
        manifest = hx_plesk.scan(new_job(), self.by_key(), ["shop.example", "blog.shop.test"])
        self.check(manifest, "manifest_filtered.json", self.src.host6)

    def test_list_domains(self):
        for remote in (self.by_password(), self.by_key()):
            self.assertEqual(hx_plesk.list_domains(remote), [
                {"domain": "api.shop.example", "docroot": "/var/www/vhosts/shop.example/api/public", "php": "82"},
                {"domain": "app.test", "docroot": "/var/www/vhosts/app.test/app/public", "php": ""},
                {"domain": "blog.shop.test", "docroot": "/var/www/vhosts/shop.example/blog.shop.test", "php": "74"},
                {"domain": "shop.example", "docroot": "/var/www/vhosts/shop.example/httpdocs", "php": "83"},
                {"domain": "www2.shop.example", "docroot": "/var/www/vhosts/shop.example/httpdocs/", "php": "81"},
            ])

    def test_excludes_keep_an_applications_own_logs(self):
        manifest = hx_plesk.scan(new_job(), self.by_password(), ["api.shop.example"])
        files = manifest["sites"][0]["files"]
        with tempfile.TemporaryDirectory() as dest:
            # As the importer copies a site: the folder's content, with its excludes.
            code, _, err = self.by_password().rsync_from(files["src"] + "/", dest + "/", files["exclude"])
            self.assertEqual(code, 0, err)
            found = sorted(os.path.relpath(os.path.join(top, name), dest)
                           for top, dirs, names in os.walk(dest) for name in names)
        self.assertEqual(found, ["artisan", "public/index.php", "storage/logs/laravel.log"])


class Recording(object):
    """A Remote that keeps every command it runs."""

    def __init__(self, remote):
        self.remote, self.host, self.commands = remote, remote.host, []

    def run(self, cmd, timeout=600):
        self.commands.append(cmd)
        return self.remote.run(cmd, timeout=timeout)


@SKIP
class OwnersTest(unittest.TestCase):
    """Subscriptions A (with a subdomain) and B, each with cron jobs, B's in part under a user
    whose shadow entry is locked, and C, whose document root no writer could carry: every job and
    FTP account goes to the scanned site that holds its user's home, and no other subscription's
    user is read."""

    A, B, C = "/var/www/vhosts/a.example", "/var/www/vhosts/b.example", "/var/www/vhosts/c.example"
    C_LEFT_OUT = "Domain 'c.example' is left out: its document root holds a line break or another control character"
    HASH = "$6$owners$0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklm"

    @classmethod
    def setUpClass(cls):
        A, B, C = cls.A, cls.B, cls.C
        cls.plesk = plesk_stand.PleskStand().start()
        cls.plesk.sql("""
            INSERT INTO domains (id, name, htype, webspace_id) VALUES
                (1, 'a.example', 'vrt_hst', 0), (2, 'b.example', 'vrt_hst', 0), (3, 'sub.a.example', 'vrt_hst', 1),
                (4, 'c.example', 'vrt_hst', 0);
            INSERT INTO hosting VALUES (1, '%(A)s/httpdocs', '', 0, 1), (2, '%(B)s/httpdocs', '', 0, 2),
                (3, '%(A)s/sub.a.example', '', 0, 1), (4, '%(C)s/http\\ndocs', '', 0, 5);
            INSERT INTO sys_users VALUES (1, 'auser', '%(A)s'), (2, 'buser', '%(B)s'),
                (3, 'bcache', '%(B)s/httpdocs/cache'), (4, 'bspare', '%(B)s/private'), (5, 'cuser', '%(C)s');
        """ % {"A": A, "B": B, "C": C})
        for login, home, hash in (("auser", A, cls.HASH), ("buser", B, cls.HASH), ("bcache", B + "/httpdocs/cache", "!"),
                                  ("bspare", B + "/private", cls.HASH), ("cuser", C, cls.HASH)):
            cls.plesk.system_user(login, home, hash)
        cls.jobs = {"auser": "0 * * * * php %s/httpdocs/cron.php" % A,
                    "buser": "*/5 * * * * rm -rf %s/httpdocs/cache/*" % B,
                    "bcache": "@daily %s/httpdocs/cache/purge.sh" % B,
                    "bspare": "1 1 * * * %s/private/report.sh" % B,
                    "cuser": "2 2 * * * %s/job.sh" % C}
        for login, line in cls.jobs.items():
            cls.plesk.crontab(login, line + "\n")
        cls.src = standlib.source()

    @classmethod
    def tearDownClass(cls):
        cls.plesk.stop()

    def scan(self, only_domains=None):
        remote = Recording(hx_common.Remote(self.src.host, self.src.port, self.src.user, self.src.password))
        manifest = hx_plesk.scan(new_job(), remote, only_domains)
        # The logins that the commands of the FTP and cron steps ask for ("for u in LOGIN ...; do").
        words = sum((cmd.split(";")[0].split()[3:] for cmd in remote.commands if cmd.startswith("for u in ")), [])
        asked = [login for login in self.jobs if login in words]
        return manifest, {c["command"]: c["site"] for c in manifest["cron"]}, asked

    def command(self, login):
        return self.jobs[login].split(None, 1 if self.jobs[login].startswith("@") else 5)[-1]

    def test_scan_of_a_alone(self):
        manifest, jobs, asked = self.scan(["a.example"])
        self.assertEqual(jobs, {self.command("auser"): "a.example"})
        self.assertEqual(asked, ["auser"])
        self.assertEqual([(f["user"], f["site"]) for f in manifest["ftp"]], [("auser", "a.example")])
        self.assertEqual(manifest["warnings"], [self.C_LEFT_OUT])

    def test_whole_server(self):
        manifest, jobs, asked = self.scan()
        # A's user holds both of A's sites: its jobs are the main site's. B's locked user needs no
        # password hash for its jobs; the user of a folder of B that no site holds is left out.
        self.assertEqual(jobs, {self.command("auser"): "a.example", self.command("buser"): "b.example",
                                self.command("bcache"): "b.example"})
        self.assertEqual(asked, ["auser", "buser", "bcache"])
        self.assertEqual([(f["user"], f["site"], f["subdir"]) for f in manifest["ftp"]],
                         [("auser", "a.example", ""), ("buser", "b.example", "")])
        self.assertIn("System user 'bspare' (home '%s/private') is left out, with its FTP account and cron jobs: its "
                      "home is in no scanned site" % self.B, manifest["warnings"])
        self.assertIn(self.C_LEFT_OUT, manifest["warnings"])


@SKIP
class FailureTest(unittest.TestCase):
    """Each test puts back what it breaks."""

    @classmethod
    def setUpClass(cls):
        cls.server = plesk_server.build()
        cls.src = standlib.source()
        cls.remote = hx_common.Remote(cls.src.host, cls.src.port, cls.src.user, cls.src.password)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assert_batch_fails(self, text):
        jid = new_job()
        with self.assertRaises(RuntimeError) as caught:
            hx_plesk.scan(jid, self.remote)
        self.assertIn(text, str(caught.exception))
        self.assertEqual(len(hx_common.tail_log(jid).splitlines()), 1)
        with self.assertRaises(RuntimeError) as caught:
            hx_plesk.list_domains(self.remote)
        self.assertIn(text, str(caught.exception))

    def test_no_plesk(self):
        plesk = standlib.source_path("/usr/sbin/plesk")
        os.rename(plesk, plesk + ".away")
        try:
            self.assert_batch_fails("plesk: command not found")
        finally:
            os.rename(plesk + ".away", plesk)

    def test_database_down(self):
        self.server.stop()
        try:
            self.assert_batch_fails("Can't connect to local server through socket")
        finally:
            FailureTest.server = plesk_server.build()

    def test_source_that_stops_answering_after_the_batch(self):
        remote = self.remote
        gone = hx_common.Remote(self.src.host, dead_port(), self.src.user, self.src.password)

        class Vanishing(object):
            host = remote.host
            calls = 0

            def run(self, cmd, timeout=600):
                Vanishing.calls += 1
                return (remote if Vanishing.calls == 1 else gone).run(cmd, timeout=timeout)

        manifest = hx_plesk.scan(new_job(), Vanishing())
        self.assertEqual([s["size_mb"] for s in manifest["sites"]], [0, 0, 0, 0])
        self.assertEqual((manifest["db_users"], manifest["ftp"], manifest["cron"], manifest["mailboxes"]), ([], [], [], []))
        self.assertEqual(manifest["mail"], ["info@shop.example", "sales@app.test"])
        refused = "Connection refused"
        warnings = [w for w in manifest["warnings"] if refused in w]
        self.assertEqual([w.split(":")[0] for w in warnings], [
            "Could not read 3 certificates, whose sites are imported without SSL",
            "Could not measure the sites (sizes, applications, .htaccess)", "Could not read the database users",
            "Could not read the database sizes", "Could not read the databases' default character sets",
            "Could not read the FTP accounts (password hashes of the system users)",
            "Could not read the cron jobs"])

    def test_users_read_without_a_password_column(self):
        # As on MySQL 5.7 and 8.0, whose mysql.user has no Password column.
        self.server.mysql("CREATE TABLE mysql.user_newer AS SELECT Host, User, plugin, authentication_string FROM mysql.user;"
                          " RENAME TABLE mysql.user TO mysql.user_kept, mysql.user_newer TO mysql.user;")
        try:
            users = hx_plesk.scan(new_job(), self.remote)["db_users"]
        finally:
            self.server.mysql("RENAME TABLE mysql.user TO mysql.user_newer, mysql.user_kept TO mysql.user;")
        self.assertEqual([(u["user"], u["plugin"], u["hash"]) for u in users], [
            ("o'brien", "mysql_native_password", "*14E65567ABDB5135D0CFD9A70B3032C179A49EE7"),
            ("shop_rw", "mysql_native_password", "*14E65567ABDB5135D0CFD9A70B3032C179A49EE7"),
            ("views_user", "unix_socket", "")])

    def test_a_login_is_never_code(self):
        # A login is data for the shell and for every program on the source: one made to end a sed
        # program (s/^/$u\t/) and run a command there must come back as text.
        self.server.sql("INSERT INTO sys_users VALUES (9, 'x/;e touch /tmp/owned;#', '/var/www/vhosts/app.test/app/x')")
        fake_bin = "/usr/local/libexec/harbex-stand/crontab-any"
        self.server.file(fake_bin + "/crontab", b'#!/bin/sh\n[ "$3" = "x/;e touch /tmp/owned;#" ] || exec /usr/bin/crontab "$@"\n'
                                                b'echo "5 4 * * * /bin/echo from the crafted user"\n')
        os.chmod(standlib.source_path(fake_bin + "/crontab"), 0o755)
        remote = self.remote

        class WithFakeCrontab(object):
            host = remote.host

            def run(self, cmd, timeout=600):
                return remote.run("PATH=%s:$PATH; %s" % (fake_bin, cmd), timeout=timeout)

        try:
            manifest = hx_plesk.scan(new_job(), WithFakeCrontab())
        finally:
            self.server.sql("DELETE FROM sys_users WHERE id = 9")
        self.assertFalse(os.path.exists(standlib.source_path("/tmp/owned")))
        self.assertIn({"key": "c5", "schedule": "5 4 * * *", "command": "/bin/echo from the crafted user",
                       "site": "app.test", "old_home": "/var/www/vhosts/app.test/app/x"}, manifest["cron"])
        self.assertEqual(len(manifest["cron"]), 5)

    def test_a_database_name_is_never_an_option(self):
        # The clients are handed the name as a value; one that begins otherwise than with a
        # letter, a digit, "_" or "$" is left out with a warning, and so are its grants.
        self.server.sql("INSERT INTO data_bases VALUES (8, '--local-infile', 1, 'mysql'), (9, '-uroot', 1, 'mysql');"
                        "INSERT INTO db_users VALUES (9, 'dash_user', 8), (10, 'dash_user', 9)")
        try:
            manifest = hx_plesk.scan(new_job(), self.remote)
        finally:
            self.server.sql("DELETE FROM data_bases WHERE id IN (8, 9); DELETE FROM db_users WHERE id IN (9, 10)")
        names = [d["name"] for d in manifest["databases"]]
        self.assertNotIn("--local-infile", names)
        self.assertNotIn("-uroot", names)
        self.assertEqual([u for u in manifest["db_users"] if u["user"] == "dash_user"], [])
        for name in ("--local-infile", "-uroot"):
            self.assertIn('Database %s is left out: a database name must begin with a letter, a digit, "_" or "$"'
                          % name, manifest["warnings"])


if __name__ == "__main__":
    unittest.main()
