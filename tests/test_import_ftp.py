"""The FTP account import: an account made in Pure-FTPd with the source's hash that logs in over
a real pure-ftpd, its home inside the site, the refused entries, and the retries."""
import io
import json
import os
import shutil
import subprocess
import sys
import time
import types
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402
import ftp_stand  # noqa: E402
import public  # noqa: E402

SITE = "ftp.test"
ROOT = st.WWWROOT + "/" + SITE
OTHER_LINE = "carl:$6$salt$abc:1000:1000::/www/wwwroot/carl.test/./::::::::::::"


def crypt_hash(password):
    return subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password + "\n", check=True,
                          stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()


def ftps_rows():
    return public.M("ftps").field("pid,name,password,path,status,ps").select()


def password_file():
    with open(hi.PUREPASSWD) as f:
        return f.read()


class FtpTestCase(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        public.M("ftps").delete()
        ftp_stand.reset()
        os.makedirs(ROOT)
        www = st.pwd_of("www")
        os.chown(ROOT, www.pw_uid, www.pw_gid)
        self.site_id = st.add_panel_site(SITE, ROOT)
        self.hash = crypt_hash("Source-Pass 1")

    def entry(self, **fields):
        f = {"key": "f1", "user": "bob", "hash": self.hash, "site": SITE, "subdir": ""}
        f.update(fields)
        return f

    def importer(self, items=()):
        m = {"source": "cpanel", "ftp": list(items)}
        return hi.Importer(st.new_job(), m, {"ftp": [f["key"] for f in items]}, {})


class FtpLoginTest(FtpTestCase):
    def test_login_with_source_password_lands_in_its_directory(self):
        with open(hi.PUREPASSWD, "w") as f:
            f.write(OTHER_LINE + "\n")
        os.makedirs(ROOT + "/kept")
        f = self.entry(user="bob@ftp.test", subdir="kept/files/deep/")
        imp = self.importer([f])
        imp.site_ids = {SITE: self.site_id}  # the site of this job
        self.assertIsNone(imp.do_ftp(f))
        home = ROOT + "/kept/files/deep"
        # The changed login is a warning, counted and named beside the item: the customer's FTP
        # client still uses the old one.
        renamed = "FTP user bob@ftp.test is bob_at_ftp.test here: this server's FTP logins cannot hold @"
        self.assertEqual(st.job_log(imp.jid), ["OK    FTP user bob_at_ftp.test (renamed from bob@ftp.test) imported "
                                               "with its original password -> " + home, "WARN  " + renamed])
        self.assertEqual(imp.report["warnings"], 1)
        self.assertEqual(imp.report["ftp"], [{"user": "bob_at_ftp.test", "path": home, "warnings": [renamed]}])
        self.assertEqual(list(imp.report["ftp"][0]), ["user", "path", "warnings"])
        self.assertEqual(ftps_rows(), [{"pid": self.site_id, "name": "bob_at_ftp.test",
                                        "password": "(imported, original password)", "path": home,
                                        "status": "1", "ps": "Imported from cpanel"}])
        # Every directory made on the way goes to www, so the account can use it; one that was
        # there keeps its owner.
        www = st.pwd_of("www")
        for made in (home, ROOT + "/kept/files"):
            self.assertEqual((os.stat(made).st_uid, os.stat(made).st_gid), (www.pw_uid, www.pw_gid))
        self.assertEqual(os.stat(ROOT + "/kept").st_uid, 0)
        lines = password_file().split("\n")
        self.assertEqual(lines[0], OTHER_LINE)
        self.assertEqual(lines[1].split(":")[:2], ["bob_at_ftp.test", self.hash])
        self.assertEqual(lines[2:], [""])
        self.assertEqual(os.stat(hi.PUREPASSWD).st_mode & 0o777, 0o600)

        server = ftp_stand.FtpStand().start()
        self.addCleanup(server.stop)
        ftp = server.login("bob_at_ftp.test", "Source-Pass 1")
        self.assertEqual(ftp.pwd(), "/")
        ftp.storbinary("STOR hello.txt", io.BytesIO(b"over ftp\n"))
        ftp.quit()
        with open(home + "/hello.txt") as uploaded:
            self.assertEqual(uploaded.read(), "over ftp\n")
        self.assertEqual(os.stat(home + "/hello.txt").st_uid, www.pw_uid)
        with self.assertRaises(Exception):
            server.login("bob_at_ftp.test", "a throw-away password")

    def test_paths(self):
        self.assertEqual((hi.PUREPW, hi.PUREDB, hi.PUREPASSWD),
                         ("/www/server/pure-ftpd/bin/pure-pw", "/www/server/pure-ftpd/etc/pureftpd.pdb",
                          "/www/server/pure-ftpd/etc/pureftpd.passwd"))

    def test_home_is_the_site_root_for_an_empty_subdir(self):
        for subdir in ("", None, ".", "./"):
            with self.subTest(subdir=subdir):
                public.M("ftps").delete()
                ftp_stand.reset()
                f = self.entry(subdir=subdir)
                if subdir is None:
                    del f["subdir"]
                imp = self.importer([f])
                imp.do_ftp(f)
                self.assertEqual(imp.report["ftp"], [{"user": "bob", "path": ROOT}])
                # A site that aaPanel had before the job has no id in the job's map.
                self.assertEqual(ftps_rows()[0]["pid"], 0)
                self.assertEqual(os.stat(ROOT).st_uid, st.pwd_of("www").pw_uid)


class FtpRefusedTest(FtpTestCase):
    def assert_nothing_written(self, imp):
        self.assertEqual(password_file(), "")
        self.assertFalse(os.path.exists(hi.PUREDB))
        self.assertEqual(ftps_rows(), [])
        self.assertEqual(os.listdir(ROOT), [])
        self.assertEqual(imp.report["ftp"], [])

    def test_refused_entries(self):
        cases = [
            ("blank in login", {"user": "bob smith"}, "unsupported FTP user name"),
            ("slash in login", {"user": "bob/x"}, "unsupported FTP user name"),
            ("colon in login", {"user": "bob:x"}, "unsupported FTP user name"),
            ("trailing line break", {"user": "bob\n"}, "unsupported FTP user name"),
            ("empty login", {"user": ""}, "unsupported FTP user name"),
            ("null login", {"user": None}, "unsupported FTP user name"),
            ("colon in hash", {"hash": "$6$salt$abc:0:0::/:"}, "not a crypt hash"),
            ("line break in hash", {"hash": "$6$salt$abc\nroot:$6$x$y"}, "not a crypt hash"),
            ("control character in hash", {"hash": "$6$salt$a\tb"}, "not a crypt hash"),
            ("hash without crypt form", {"hash": "5f4dcc3b5aa765d61d8327deb882cf99"}, "not a crypt hash"),
            ("null hash", {"hash": None}, "not a crypt hash"),
            ("parent subdir", {"subdir": "../other"}, "subdirectory ../other lies outside"),
            ("absolute subdir", {"subdir": "/etc"}, "subdirectory /etc lies outside"),
            ("subdir climbing out", {"subdir": "a/../../x"}, "subdirectory a/../../x lies outside"),
            ("NUL in subdir", {"subdir": "a\0b"}, "subdirectory 'a\\x00b' is not a valid path"),
        ]
        for name, fields, message in cases:
            with self.subTest(name):
                f = self.entry(**fields)
                imp = self.importer([f])
                with self.assertRaises(Exception) as caught:
                    imp.do_ftp(f)
                self.assertIn(message, str(caught.exception))
                if "hash" in fields and fields["hash"]:
                    self.assertNotIn(fields["hash"], str(caught.exception))
                self.assert_nothing_written(imp)

    def test_home_that_the_password_file_cannot_carry(self):
        # pure-pw writes the home as it is given: a line feed ends the account's line at "..",
        # outside the site, a carriage return cuts it there where pure-ftpd reads it, and ":"
        # becomes "_", another folder than the one made.
        for subdir in ("..\nx", "..\rx", "a\nb:0:0::/:", "a\x01b", "a\tb", "a\x1fb", "a\x7fb", "a:b"):
            with self.subTest(subdir=subdir):
                f = self.entry(subdir=subdir)
                imp = self.importer([f])
                with self.assertRaises(Exception) as caught:
                    imp.do_ftp(f)
                self.assertEqual(str(caught.exception),
                                 "FTP user bob: its home %r holds a control character or a \":\", which "
                                 "Pure-FTPd's password file cannot carry" % (ROOT + "/" + subdir))
                self.assert_nothing_written(imp)

    def test_missing_fields(self):
        for key in ("user", "site", "hash"):
            with self.subTest(key=key):
                f = self.entry()
                del f[key]
                with self.assertRaises(KeyError) as caught:
                    self.importer([f]).do_ftp(f)
                self.assertEqual(str(caught.exception), repr(key))

    def test_link_in_site_tree_cannot_aim_the_home_elsewhere(self):
        outside = "/tmp/ftp-outside"
        os.makedirs(outside + "/deep")
        self.addCleanup(shutil.rmtree, outside)
        os.symlink(outside, ROOT + "/files")
        for subdir in ("files", "files/deep", "files/new"):
            with self.subTest(subdir=subdir):
                f = self.entry(subdir=subdir)
                imp = self.importer([f])
                with self.assertRaises(Exception) as caught:
                    imp.do_ftp(f)
                self.assertIn("symbolic link", str(caught.exception))
                self.assertEqual(password_file(), "")
                self.assertEqual(ftps_rows(), [])
                self.assertEqual(sorted(os.listdir(outside)), ["deep"])
                self.assertEqual(os.stat(outside + "/deep").st_uid, 0)

    def test_pure_ftpd_not_installed(self):
        os.rename(hi.PUREPW, hi.PUREPW + ".off")
        self.addCleanup(os.rename, hi.PUREPW + ".off", hi.PUREPW)
        f = self.entry()
        with self.assertRaises(Exception) as caught:
            self.importer([f]).do_ftp(f)
        self.assertEqual(str(caught.exception), "Pure-FTPd is not installed in aaPanel")

    def test_login_already_listed_in_aapanel(self):
        public.M("ftps").add("pid,name,password,path,status,ps,addtime", (0, "bob", "x", "/tmp", "1", "", ""))
        f = self.entry()
        imp = self.importer([f])
        imp.do_ftp(f)
        self.assertEqual(st.job_log(imp.jid), ["WARN  FTP user bob already exists, skipped"])
        self.assertEqual((imp.report["ftp"], imp.report["warnings"]), ([], 1))
        self.assertEqual(password_file(), "")

    def test_login_in_the_password_file_but_not_this_jobs(self):
        with open(hi.PUREPASSWD, "w") as f:
            f.write(OTHER_LINE + "\n")
        f = self.entry(user="carl")
        imp = self.importer([f])
        with self.assertRaises(Exception) as caught:
            imp.do_ftp(f)
        self.assertTrue(str(caught.exception).startswith("pure-pw: "), str(caught.exception))
        self.assertEqual(password_file(), OTHER_LINE + "\n")
        self.assertEqual(ftps_rows(), [])


class FtpRunTest(FtpTestCase):
    def done(self, imp):
        return (hc.read_json(imp.progress_file) or {"done": []})["done"]

    def test_home_out_of_the_site_fails_alone(self):
        evil = self.entry(key="f1", user="evil", subdir="..\nx")
        good = self.entry(key="f2", user="good")
        imp = self.importer([evil, good])
        imp.run()
        self.assertIn("ERROR ftp evil failed: FTP user evil: its home %r holds a control character or a \":\", "
                      "which Pure-FTPd's password file cannot carry" % (ROOT + "/..\nx"), st.job_log(imp.jid))
        self.assertEqual((imp.report["errors"], self.done(imp)), (1, ["ftp:f2"]))
        lines = password_file().split("\n")
        self.assertEqual([line.split(":")[0] for line in lines], ["good", ""])
        self.assertEqual(lines[0].split(":")[5], ROOT + "/./")
        server = ftp_stand.FtpStand().start()
        self.addCleanup(server.stop)
        ftp = server.login("good", "Source-Pass 1")
        ftp.cwd("..")
        self.assertEqual(ftp.pwd(), "/")  # chrooted into its site
        ftp.quit()
        with self.assertRaises(Exception):
            server.login("evil", "Source-Pass 1")

    def test_skip_for_a_missing_site_is_not_done(self):
        public.M("sites").delete()
        f = self.entry(site="later.test")
        imp = self.importer([f])
        imp.run()
        self.assertEqual(st.job_log(imp.jid), ["WARN  FTP user bob skipped: site later.test was not imported"])
        self.assertEqual((imp.report["warnings"], imp.report["errors"]), (1, 0))
        self.assertEqual(self.done(imp), [])
        self.assertEqual(password_file(), "")
        with self.assertRaises(hi.SiteNotImported):
            imp.do_ftp(f)

        # The site imported by a later run of the job: the account follows.
        os.makedirs(st.WWWROOT + "/later.test")
        st.add_panel_site("later.test", st.WWWROOT + "/later.test")
        again = hi.Importer(imp.jid, imp.m, imp.sel, {})
        again.run()
        self.assertEqual(again.report["ftp"], [{"user": "bob", "path": st.WWWROOT + "/later.test"}])
        self.assertEqual(self.done(again), ["ftp:f1"])

    def test_failed_mkdb_and_insert_fail_the_item_and_a_retry_completes_it(self):
        f = self.entry()
        os.makedirs(hi.PUREDB)  # mkdb cannot write its database
        imp = self.importer([f])
        imp.run()
        log = st.job_log(imp.jid)
        self.assertTrue(log[0].startswith("ERROR ftp bob failed: pure-pw mkdb: "), log)
        self.assertEqual((imp.report["ftp"], ftps_rows(), self.done(imp)), ([], [], []))
        self.assertEqual(ftp_stand.users(), ["bob"])
        os.rmdir(hi.PUREDB)

        # The insert into aaPanel's table fails next.
        real_public = public

        class Refusing(object):
            def __init__(self):
                self.query = real_public.M("ftps")

            def __getattr__(self, name):
                return getattr(self.query, name)

            def add(self, keys, values):
                return "error: database is locked"

        second = hi.Importer(imp.jid, imp.m, imp.sel, {})
        second.public = types.SimpleNamespace(
            M=lambda table: Refusing() if table == "ftps" else real_public.M(table),
            serviceReload=lambda: None)
        second.run()
        self.assertIn("ERROR ftp bob failed: aaPanel's ftps table could not be written: error: database is locked",
                      st.job_log(imp.jid))
        self.assertEqual(self.done(second), [])

        third = hi.Importer(imp.jid, imp.m, imp.sel, {})
        third.run()
        self.assertEqual(third.report["errors"], 0)
        self.assertEqual(third.report["ftp"], [{"user": "bob", "path": ROOT}])
        self.assertEqual(self.done(third), ["ftp:f1"])
        self.assertEqual(ftp_stand.users(), ["bob"])
        self.assertEqual(password_file().split(":")[1], self.hash)
        server = ftp_stand.FtpStand().start()
        self.addCleanup(server.stop)
        server.login("bob", "Source-Pass 1").quit()


# pure-pw, whose useradd reads the password file, writes its new form and only a second later
# puts it in place: the window in which another writer's change is lost, made wide.
SLOW_PURE_PW = """#!%s
import os, shutil, subprocess, sys, time
args = sys.argv[1:]
if args[:1] == ["useradd"]:
    at = args.index("-f") + 1
    real, copy = args[at], "%%s.slow.%%d" %% (args[at], os.getpid())
    shutil.copy2(real, copy)
    args[at] = copy
    code = subprocess.call(["/usr/bin/pure-pw"] + args)
    time.sleep(1)
    os.rename(copy, real)
    sys.exit(code)
os.execv("/usr/bin/pure-pw", ["/usr/bin/pure-pw"] + args)
"""

# One FTP import in a process of its own, as a worker of another job runs it.
IMPORT_ONE = """
import json, sys
import hx_import as hi
import import_stand as st
f = json.loads(sys.argv[1])
imp = hi.Importer(st.new_job(), {"source": "cpanel", "ftp": [f]}, {"ftp": [f["key"]]}, {})
imp.do_ftp(f)
"""


class ConcurrentImportTest(FtpTestCase):
    def test_two_jobs_at_once_keep_both_accounts(self):
        real = os.readlink(hi.PUREPW)
        os.unlink(hi.PUREPW)
        with open(hi.PUREPW, "w") as f:
            f.write(SLOW_PURE_PW % sys.executable)
        os.chmod(hi.PUREPW, 0o755)

        def restore():
            os.unlink(hi.PUREPW)
            os.symlink(real, hi.PUREPW)
        self.addCleanup(restore)
        with open(hi.PUREPASSWD, "w") as f:
            f.write(OTHER_LINE + "\n")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        hashes = {"alice": crypt_hash("Alice-Pass 1"), "bob": self.hash}
        jobs = []
        for user in ("alice", "bob"):
            entry = json.dumps(self.entry(key="f-" + user, user=user, hash=hashes[user]))
            jobs.append(subprocess.Popen([sys.executable, "-c", IMPORT_ONE, entry], env=env,
                                         stderr=subprocess.PIPE, universal_newlines=True))
            time.sleep(0.3)
        for job in jobs:
            _, err = job.communicate(timeout=60)
            self.assertEqual(job.returncode, 0, err)
        lines = password_file().split("\n")
        self.assertEqual(lines[0], OTHER_LINE)
        self.assertEqual(sorted(line.split(":")[:2] for line in lines[1:] if line),
                         [["alice", hashes["alice"]], ["bob", hashes["bob"]]])
        self.assertEqual(sorted(row["name"] for row in ftps_rows()), ["alice", "bob"])
        # The user database built last holds both.
        server = ftp_stand.FtpStand().start()
        self.addCleanup(server.stop)
        server.login("alice", "Alice-Pass 1").quit()
        server.login("bob", "Source-Pass 1").quit()
        # No temporary file is left beside the password file.
        folder = os.path.dirname(hi.PUREPASSWD)
        self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith("pureftpd.passwd")),
                         ["pureftpd.passwd", "pureftpd.passwd.lock"])


if __name__ == "__main__":
    unittest.main()
