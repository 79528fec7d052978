"""The account parser: an unpacked cPanel account into the scan's manifest."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures", "cpanel"))

import hx_common as hc  # noqa: E402
import hx_cpanel as cp  # noqa: E402
import make_cpmove  # noqa: E402

GOLDEN = os.path.join(HERE, "fixtures", "cpanel", "golden")
MB = 1048576
ALMOST = 65536  # below a whole megabyte, so that du gives the same figure on every file system


def golden_text(manifest, root):
    """The manifest as the golden files hold it: the root as $ROOT, PEM blocks by name."""
    manifest = json.loads(json.dumps(manifest))
    for site in manifest["sites"]:
        if site["ssl"]:
            for name in ("key", "cert", "chain"):
                if site["ssl"][name]:
                    site["ssl"][name] = "$" + name.upper()
    return json.dumps(manifest, indent=1).replace(root, "$ROOT") + "\n"


class AccountCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, "secret"), "w") as f:
            f.write("root:$6$secret$hash:19000::::::\n")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def tree(self, **options):
        return make_cpmove.build_tree(tempfile.mkdtemp(dir=self.tmp), **options)

    def parse(self, **options):
        root = self.tree(**options)
        return root, cp.parse("j", root)

    def bare(self, **options):
        options.setdefault("standard", False)
        return self.parse(**options)


class GoldenTest(AccountCase):
    def check_golden(self, name, **options):
        root, manifest = self.parse(**options)
        with open(os.path.join(GOLDEN, name + ".json")) as f:
            self.assertEqual(golden_text(manifest, root), f.read())
        return root, manifest

    def test_standard_account(self):
        root, manifest = self.check_golden("standard")
        with open(root + "/apache_tls/alice.test") as f:
            key, cert, chain = hc.split_pem(f.read())
        self.assertEqual(manifest["sites"][0]["ssl"]["key"], key)
        self.assertEqual(manifest["sites"][0]["ssl"]["cert"], cert)
        self.assertEqual(manifest["sites"][0]["ssl"]["chain"], chain)
        self.assertEqual(chain.count("BEGIN CERTIFICATE"), 2)
        self.assertIn("\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n", chain)

    def test_bare_account(self):
        self.check_golden("bare", account="bob", standard=False)

    def test_written_owner_only_as_the_job_file(self):
        _, manifest = self.parse()
        path = os.path.join(self.tmp, "manifest.json")
        hc.write_json(path, manifest, secret=True)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            self.assertEqual(json.load(f), manifest)


class IdentityTest(AccountCase):
    def test_home_and_account_file(self):
        cases = [
            ("homedir_paths with a line feed", {"homedir_paths": "/data/alice\n"}, "/data/alice"),
            ("two paths", {"homedir_paths": "/data/alice /home/alice\n"}, "/data/alice"),
            ("empty", {"homedir_paths": " \n"}, "/home/alice"),
            ("absent", {"homedir_paths": None}, "/home/alice"),
            ("a trailing slash is the same home", {"homedir_paths": "/home/alice/\n"}, "/home/alice"),
        ]
        for label, options, home in cases:
            with self.subTest(label):
                _, manifest = self.bare(**options)
                self.assertEqual(manifest["home"], home)
                if home == "/home/alice":
                    self.assertEqual([s["key"] for s in manifest["sites"]], ["s1"])

    def test_missing_account_file(self):
        def hide(root):
            os.rename(root + "/cp/alice", root + "/cp/.alice")
        for label, extra in (("only dot names", hide), ("no cp folder", lambda root: shutil.rmtree(root + "/cp"))):
            with self.subTest(label), self.assertRaises(Exception) as caught:
                self.bare(extra=extra)
            self.assertEqual(str(caught.exception), "cp/ account file missing")

    def test_main_domain(self):
        _, manifest = self.bare(cp="DNS=dns.test\n", main={"main_domain": ""})
        self.assertEqual(manifest["label"], "cPanel account alice (dns.test)")
        self.assertEqual(manifest["sites"][0]["domain"], "dns.test")
        with self.assertRaises(Exception):
            self.bare(cp="USER=alice\n")
        with self.assertRaises(Exception):
            self.bare(main="- a\n- b\n")

    def test_domain_entries_and_keys(self):
        main = {"main_domain": "m.test", "addon_domains": {"a1.test": "s1.m.test", "a2.test": "s2.m.test"},
                "parked_domains": ["p1.test", "p2.test"], "sub_domains": ["s1.m.test", "s3.m.test", "s2.m.test"]}
        docroots = {"m.test": "public_html", "s1.m.test": "a1", "s2.m.test": "a2", "s3.m.test": "s3"}
        userdata = {name: {"documentroot": "/home/alice/" + rel} for name, rel in docroots.items()}
        files = {rel: None for rel in docroots.values()}
        _, manifest = self.bare(main=main, userdata=userdata, files=files)
        self.assertEqual([(s["key"], s["domain"]) for s in manifest["sites"]],
                         [("s1", "m.test"), ("s2", "a1.test"), ("s3", "a2.test"), ("s4", "s3.m.test")])
        self.assertEqual(manifest["sites"][0]["aliases"], ["p1.test", "p2.test", "www.p1.test", "www.p2.test"])
        self.assertEqual(manifest["sites"][1]["aliases"], ["www.a1.test"])
        del files["a1"]
        _, manifest = self.bare(main=main, userdata=userdata, files=files)
        self.assertEqual([s["key"] for s in manifest["sites"]], ["s1", "s3", "s4"])
        self.assertEqual(manifest["warnings"][0], "a1.test: document root /home/alice/a1 not found in backup, skipped")


    def test_parse_grows_linearly_with_parked_domains(self):
        # Each parked domain and its www name are aliases of the main site, told apart from the
        # others by hash: ten times the domains take about ten times as long, not a hundred. The
        # bound leaves room for a busy machine; a quadratic walk is far past it.
        def seconds(count):
            parked = ["p%06d.test" % n for n in range(count)]
            root = self.tree(standard=False, main={"main_domain": "alice.test", "parked_domains": parked},
                             files={"public_html": None})
            start = time.process_time()
            manifest = cp.parse("j", root)
            spent = time.process_time() - start
            self.assertEqual(len(manifest["sites"][0]["aliases"]), 2 * count)
            return spent
        seconds(1000)  # the modules' first use
        small, large = min(seconds(2000) for _ in range(3)), min(seconds(20000) for _ in range(3))
        self.assertLess(large, 30 * max(small, 0.01), (small, large))


class SiteTest(AccountCase):
    def site_of(self, userdata=None, files=None, **options):
        userdata = {"alice.test": userdata or {}}
        _, manifest = self.bare(userdata=userdata, files=files or {"public_html": None}, **options)
        return manifest

    def test_document_roots(self):
        cases = [
            ("the home itself", "/home/alice", "$R/homedir"),
            ("public_html with a trailing slash", "/home/alice/public_html/", "$R/homedir/public_html"),
            ("another account's home", "/home/alice2/public_html", None),
            ("outside the home", "/var/www/html", None),
            ("a file, not a folder", "/home/alice/file", None),
        ]
        for label, docroot, src in cases:
            with self.subTest(label):
                root, manifest = self.bare(userdata={"alice.test": {"documentroot": docroot}},
                                           files={"public_html": None, "file": "x"})
                if src is None:
                    self.assertEqual(manifest["sites"], [])
                    self.assertEqual(manifest["warnings"],
                                     ["alice.test: document root %s not found in backup, skipped" % docroot])
                else:
                    self.assertEqual(manifest["sites"][0]["files"]["src"], src.replace("$R", root))
                    self.assertEqual(manifest["sites"][0]["docroot_src"], docroot)

    def test_roots_that_lead_outside_are_refused(self):
        def web_root_to_slash(root):
            shutil.rmtree(root + "/homedir/public_html")
            os.symlink("/", root + "/homedir/public_html")

        def home_to_outside(root):
            shutil.rmtree(root + "/homedir")
            os.makedirs(self.outside + "/public_html", exist_ok=True)
            os.symlink(self.outside, root + "/homedir")

        cases = [
            ("a web root that links to /", {"extra": web_root_to_slash},
             "alice.test: document root /home/alice/public_html leads outside the backup, skipped"),
            ("a home copy that links outside", {"extra": home_to_outside},
             "alice.test: document root /home/alice/public_html leads outside the backup, skipped"),
            ("parent steps in the document root",
             {"userdata": {"alice.test": {"documentroot": "/home/alice/public_html/../../../etc"}}},
             "alice.test: document root /home/alice/public_html/../../../etc leads outside the backup, skipped"),
            ("a domain that is no host name", {"cp": "DNS=../../etc\n"},
             "Domain '../../etc' is not a host name, skipped"),
            ("a label longer than DNS allows", {"cp": "DNS=%s.test\n" % ("a" * 64)},
             "Domain '%s.test' is not a host name, skipped" % ("a" * 64)),
        ]
        for label, options, warning in cases:
            with self.subTest(label):
                _, manifest = self.bare(**options)
                self.assertEqual(manifest["sites"], [])
                self.assertEqual(manifest["warnings"], [warning])

    def test_addon_aliases(self):
        main = {"main_domain": "main.com", "addon_domains": {"a.com": "shop.main.com"}, "sub_domains": ["shop.main.com"]}
        userdata = {"main.com": {"documentroot": "/home/alice/public_html",
                                 "serveralias": "www.main.com   mail.main.com"},
                    "shop.main.com": {"documentroot": "/home/alice/a.com",
                                      "serveralias": "a.com www.a.com www.shop.main.com shop.main.com myshop.main.com"}}
        _, manifest = self.bare(domain="main.com", main=main, userdata=userdata, files={"public_html": None, "a.com": None})
        self.assertEqual(manifest["sites"][0]["aliases"], ["www.main.com"])
        self.assertEqual(manifest["sites"][1]["aliases"], ["www.a.com", "myshop.main.com"])

    def test_php(self):
        cases = [({}, "", "inherit"), ({"phpversion": "ea-php81"}, "81", "ea-php81"),
                 ({"phpversion": "inherit"}, "", "inherit"), ({"phpversion": 8.2}, "82", 8.2)]
        for userdata, php, php_src in cases:
            with self.subTest(userdata=userdata):
                site = self.site_of(userdata)["sites"][0]
                self.assertEqual((site["php"], site["php_src"]), (php, php_src))

    def test_certificates(self):
        cases = [("nokey", None), ("twokeys", "first key"), ("valid", "no chain")]
        for kind, expect in cases:
            with self.subTest(kind):
                root, manifest = self.bare(certs={"alice.test": kind})
                ssl = manifest["sites"][0]["ssl"]
                if expect is None:
                    self.assertIsNone(ssl)
                    continue
                with open(root + "/apache_tls/alice.test") as f:
                    key, cert, chain = hc.split_pem(f.read())
                self.assertEqual((ssl["key"], ssl["cert"], ssl["chain"]), (key, cert, ""))
                self.assertEqual(list(ssl), ["key", "cert", "chain", "not_after", "expired"])
                self.assertEqual((ssl["not_after"], ssl["expired"]), ("Dec 31 00:00:00 2039 GMT", False))
        # An addon's certificate may stand under the addon's own name.
        main = {"main_domain": "alice.test", "addon_domains": {"a.test": "a.alice.test"}}
        root, manifest = self.bare(main=main, userdata={"a.alice.test": {"documentroot": "/home/alice/a"}},
                                   files={"public_html": None, "a": None}, certs={"a.test": "expired"})
        self.assertTrue(manifest["sites"][1]["ssl"]["expired"])
        # A certificate file that leads outside the account is not read.
        def cert_outside(root):
            os.makedirs(root + "/apache_tls")
            shutil.copy(make_cpmove.build_tree(self.tmp + "/c", certs={"alice.test": "valid"}, standard=False)
                        + "/apache_tls/alice.test", self.outside + "/bundle")
            os.symlink(self.outside + "/bundle", root + "/apache_tls/alice.test")
        _, manifest = self.bare(extra=cert_outside)
        self.assertIsNone(manifest["sites"][0]["ssl"])

    def test_application(self):
        cases = [
            ({"public_html/wp-config.php": "x"}, "/home/alice/public_html", "wordpress"),
            ({"app/artisan": "x", "app/public": None}, "/home/alice/app/public", "laravel"),
            ({"app/artisan": "x", "app/public/wp-config.php": "x"}, "/home/alice/app/public", "wordpress"),
            ({"app/artisan": "x", "app/web": None}, "/home/alice/app/web", ""),
            ({"app/public": None}, "/home/alice/app/public", ""),
            ({"app/artisan": "x", "app/public": None}, "/home/alice/app/public/", "laravel"),
        ]
        for files, docroot, app in cases:
            with self.subTest(docroot=docroot, files=files):
                site = self.site_of({"documentroot": docroot}, files)["sites"][0]
                self.assertEqual(site["app"], app)

    def test_nested_roots_and_sizes(self):
        main = {"main_domain": "alice.test", "sub_domains": ["a.alice.test", "b.alice.test", "c.alice.test",
                                                             "d.alice.test"]}
        userdata = {"alice.test": {"documentroot": "/home/alice/public_html"},
                    "a.alice.test": {"documentroot": "/home/alice/public_html/a/"},
                    "b.alice.test": {"documentroot": "/home/alice/public_html/a/b"},
                    "c.alice.test": {"documentroot": "/home/alice/public_html2"},
                    "d.alice.test": {"documentroot": "/home/alice/public_html/my docs"}}
        files = {"public_html/top": 3 * MB - ALMOST, "public_html/a/mid": 2 * MB - ALMOST,
                 "public_html/a/b/deep": 5 * MB - ALMOST, "public_html2/x": MB - ALMOST,
                 "public_html/my docs/y": 4 * MB - ALMOST}
        _, manifest = self.bare(main=main, userdata=userdata, files=files)
        sites = {s["domain"]: s for s in manifest["sites"]}
        self.assertEqual(sites["alice.test"]["files"]["exclude"], ["/a", "/a/b", "/my docs"])
        self.assertEqual(sites["a.alice.test"]["files"]["exclude"], ["/b"])
        self.assertEqual(sites["b.alice.test"]["files"]["exclude"], [])
        self.assertEqual(sites["c.alice.test"]["files"]["exclude"], [])
        self.assertEqual({d: s["size_mb"] for d, s in sites.items()},
                         {"alice.test": 3, "a.alice.test": 2, "b.alice.test": 5, "c.alice.test": 1, "d.alice.test": 4})
        self.assertIsInstance(sites["alice.test"]["size_mb"], int)

    def test_sizes_as_du_counts_them(self):
        # Blocks, not lengths: small and sparse files, names of one file counted once in each
        # site, links not followed, and left out whatever du's --exclude leaves out: an entry
        # anywhere whose path ends with a nested root's, by wildcards where that holds any.
        main = {"main_domain": "alice.test", "sub_domains": ["blog.alice.test", "w.alice.test", "shop.alice.test"]}
        userdata = {"alice.test": {"documentroot": "/home/alice/public_html"},
                    "blog.alice.test": {"documentroot": "/home/alice/public_html/blog"},
                    "w.alice.test": {"documentroot": "/home/alice/public_html/w[1]d"},
                    "shop.alice.test": {"documentroot": "/home/alice/shop"}}
        files = {"public_html/top": 3 * MB, "public_html/blog/b": 2 * MB, "public_html/x/blog/b": MB,
                 "public_html/deep/er/blog": 2 * MB, "public_html/w1d/f": MB, "public_html/w[1]d/f": MB,
                 "public_html/blogs/f": MB, "shop/f": MB // 2}
        files.update({"public_html/small/%d" % n: "x" for n in range(300)})

        def links(root):
            home = root + "/homedir"
            os.link(home + "/public_html/top", home + "/public_html/top-again")
            os.link(home + "/public_html/top", home + "/shop/top-from-main")
            with open(home + "/shop/sparse", "wb") as f:
                f.truncate(50 * MB)
            os.symlink("/usr", home + "/shop/usr")
            os.symlink("public_html", home + "/www")
        _, manifest = self.bare(main=main, userdata=userdata, files=files, extra=links)
        sizes = {}
        for site in manifest["sites"]:
            excludes = ["--exclude=" + e.lstrip("/") for e in site["files"]["exclude"]]
            out = subprocess.run(["du", "-sm"] + excludes + [site["files"]["src"]], stdout=subprocess.PIPE,
                                 universal_newlines=True, check=True).stdout
            sizes[site["domain"]] = int(out.split()[0])
        self.assertEqual({s["domain"]: s["size_mb"] for s in manifest["sites"]}, sizes)
        self.assertEqual(manifest["sites"][0]["files"]["exclude"], ["/blog", "/w[1]d"])

    def test_same_document_root_twice(self):
        main = {"main_domain": "alice.test", "sub_domains": ["twin.alice.test"]}
        userdata = {"twin.alice.test": {"documentroot": "/home/alice/public_html"}}
        _, manifest = self.bare(main=main, userdata=userdata)
        self.assertEqual([s["files"]["exclude"] for s in manifest["sites"]], [[], []])


class DatabaseTest(AccountCase):
    def test_dumps(self):
        dumps = {"b": "", "A": "", "a": "", "roundcube": "", "horde": "", "cphulkd": "", "Horde": "",
                 "roundcube_old": "", "q": MB // 4, "t": 3 * MB // 4, "h": 1572864}
        _, manifest = self.bare(databases=dumps)
        self.assertEqual([(d["key"], d["name"], d["size_mb"]) for d in manifest["databases"]],
                         [("d1", "A", 0.0), ("d2", "Horde", 0.0), ("d3", "a", 0.0), ("d4", "b", 0.0),
                          ("d5", "h", 1.5), ("d6", "q", 0.2), ("d7", "roundcube_old", 0.0), ("d8", "t", 0.8)])
        self.assertIsInstance(manifest["databases"][0]["size_mb"], float)

    def test_defaults(self):
        # pkgacct's CREATE DATABASE beside the dump (as SHOW CREATE DATABASE writes it on MariaDB and on
        # MySQL 8), else the one at the head of a dump made with --databases; a statement for another
        # database, or none, gives no default.
        head = "-- MySQL dump 10.13\n/*!40101 SET NAMES utf8mb4 */;\n"
        dumps = {"legacy": "", "modern": "", "in_dump": head + "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `in_dump` "
                 "/*!40100 DEFAULT CHARACTER SET utf8mb3 COLLATE utf8mb3_unicode_ci */;\n\nUSE `in_dump`;\n\xff\n",
                 "other": head + "CREATE DATABASE `elsewhere` /*!40100 DEFAULT CHARACTER SET latin1 */;\n",
                 "plain": head}
        creates = {"legacy": "CREATE DATABASE `legacy` /*!40100 DEFAULT CHARACTER SET latin1 */",
                   "modern": "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `modern` /*!40100 DEFAULT CHARACTER SET utf8mb4 "
                             "COLLATE utf8mb4_0900_ai_ci */ /*!80016 DEFAULT ENCRYPTION='N' */;\n",
                   "plain": "CREATE DATABASE `plain`;\n"}
        root = self.tree(standard=False, databases=dumps)
        for name, text in creates.items():
            with open(os.path.join(root, "mysql", name + ".create"), "w") as f:
                f.write(text)
        manifest = cp.parse("j", root)
        self.assertEqual({d["name"]: (d.get("charset"), d.get("collation")) for d in manifest["databases"]},
                         {"in_dump": ("utf8mb3", "utf8mb3_unicode_ci"), "legacy": ("latin1", None),
                          "modern": ("utf8mb4", "utf8mb4_0900_ai_ci"), "other": (None, None), "plain": (None, None)})

    def test_users(self):
        sql = ("CREATE USER 'both'@'localhost' IDENTIFIED WITH 'caching_sha2_password' AS '$A$005$xyz';\n"
               "GRANT USAGE ON *.* TO 'both'@'localhost' IDENTIFIED BY PASSWORD '*AAAA';\n"
               "GRANT USAGE ON *.* TO 'two'@'%' IDENTIFIED BY PASSWORD '*FIRST';\n"
               "GRANT USAGE ON *.* TO 'two'@'localhost' IDENTIFIED BY PASSWORD '*SECOND';\n"
               "CREATE USER 'hex'@'localhost' IDENTIFIED WITH sha256_password AS 0x2441243030;\n"
               "GRANT ALL PRIVILEGES ON `shop\\_db`.* TO 'both'@'localhost';\n"
               "GRANT SELECT ON `shop\\_db`.* TO 'both'@'%';\n"
               "GRANT ALL PRIVILEGES ON `blog`.* TO 'both'@'localhost';\n"
               "GRANT ALL PRIVILEGES ON `blog`.* TO 'two'@'localhost';\n"
               "GRANT ALL PRIVILEGES ON `blog`.* TO 'hex'@'localhost';\n"
               "GRANT ALL PRIVILEGES ON `missing`.* TO 'two'@'localhost';\n"
               "GRANT ALL PRIVILEGES ON `roundcube`.* TO 'two'@'localhost';\n"
               "GRANT ALL PRIVILEGES ON *.* TO 'two'@'localhost';\n"
               "GRANT SELECT ON `blog`.`posts` TO 'two'@'localhost';\n"
               "GRANT ALL PRIVILEGES ON `blog`.* TO 'nobody'@'localhost';\n"
               "GRANT USAGE ON *.* TO 'idle'@'localhost' IDENTIFIED BY PASSWORD '*IDLE';\n")
        _, manifest = self.bare(databases={"shop_db": "", "blog": "", "roundcube": ""}, mysql_sql=sql)
        self.assertEqual(manifest["db_users"], [
            {"user": "both", "hash": "*AAAA", "plugin": "mysql_native_password", "dbs": ["shop_db", "blog"]},
            {"user": "two", "hash": "*FIRST", "plugin": "mysql_native_password", "dbs": ["blog"]},
            {"user": "hex", "hash": "0x2441243030", "plugin": "sha256_password", "dbs": ["blog"]},
        ])
        _, manifest = self.bare(databases={"blog": ""})
        self.assertEqual(manifest["db_users"], [])

    def test_dump_outside_the_account(self):
        def link_dump(root):
            os.symlink(self.outside + "/secret", root + "/mysql/stolen.sql")
        _, manifest = self.bare(databases={"real": ""}, extra=link_dump)
        self.assertEqual([d["name"] for d in manifest["databases"]], ["real"])
        self.assertEqual(manifest["warnings"], ["Database dump stolen.sql leads outside the backup, skipped"])

    def test_database_name_that_is_an_option(self):
        # The clients are handed the name as a value; one that does not begin with a letter, a
        # digit, "_" or "$" is left out with a warning.
        _, manifest = self.bare(databases={"--local-infile": "", "-uroot": "", "$ok": "", "_ok": "", "real": ""})
        self.assertEqual([d["name"] for d in manifest["databases"]], ["$ok", "_ok", "real"])
        self.assertEqual(manifest["warnings"], [
            'Database %s is left out: a database name must begin with a letter, a digit, "_" or "$"' % name
            for name in ("--local-infile", "-uroot")])


class FtpTest(AccountCase):
    HASH = "$6$s$h"

    def logins(self, lines, shadow=HASH + "\n", **options):
        _, manifest = self.bare(proftpd=lines, shadow=shadow, **options)
        return manifest

    def test_logins_and_their_sites(self):
        main = {"main_domain": "alice.test", "sub_domains": ["n.alice.test"]}
        userdata = {"n.alice.test": {"documentroot": "/home/alice/public_html/n/"}}
        lines = ["alice:%s:1:1::/home/alice:/bin/sh" % self.HASH,
                 "alice_logs:%s:1:1::/var/log:/bin/sh" % self.HASH,
                 "anonymous:%s:1:1::/home/alice/public_ftp:/bin/sh" % self.HASH,
                 "ftp:%s:1:1::/home/alice/public_ftp:/bin/sh" % self.HASH,
                 "nested:$6$n$n:1:1::/home/alice/public_html/n:/bin/sh",
                 "deeper:$6$d$d:1:1::/home/alice/public_html/n/up/:/bin/sh",
                 "sibling:$6$s$s:1:1::/home/alice/public_html2:/bin/sh",
                 "backups:$6$b$b:1:1::/home/alice/backups:/bin/sh",
                 "home:$6$h$h:1:1::/home/alice:/bin/sh",
                 "far:$6$f$f:1:1::/srv/far:/bin/sh",
                 "locked:!!:1:1::/home/alice/public_html:/bin/sh",
                 "des:abcdefgh:1:1::/home/alice/public_html:/bin/sh",
                 "five:$6$x$x:1:1:/home/alice",
                 "",
                 "seven:$6$7$7:1:1::/home/alice/public_html:/bin/sh:extra"]
        manifest = self.logins(lines, main=main, userdata=userdata,
                               files={"public_html/n/up": None, "public_html2/x": "x"})
        self.assertEqual([(f["key"], f["user"], f["site"], f["subdir"]) for f in manifest["ftp"]], [
            ("f1", "alice", "alice.test", ""),
            ("f2", "nested", "n.alice.test", ""),
            ("f3", "deeper", "n.alice.test", "up"),
            ("f4", "sibling", "alice.test", "public_html2"),
            ("f5", "backups", "alice.test", "backups"),
            ("f6", "home", "alice.test", ""),
            ("f7", "seven", "alice.test", ""),
        ])
        self.assertEqual(manifest["ftp"][0]["hash"], self.HASH)
        self.assertEqual(manifest["warnings"], [
            "FTP account far (home /srv/far) is outside every website, skipped",
            'Home folder "public_html2" (1 MB) is not part of any website and is not imported'])

    def test_account_login_and_hash_forms(self):
        extra = "dev:$6$d$d:1:1::/home/alice/public_html:/bin/sh"
        cases = [
            ("no shadow", None, [("f1", "dev")], []),
            ("empty shadow", " \n", [("f1", "dev")], []),
            ("a hash with a colon", "$6$a:b$c\n", [("f1", "dev")],
             ["FTP account alice: the password hash is not in crypt form, skipped"]),
            ("a hash of two lines", "$6$a$b\nroot:x:0:0::/root:/bin/sh\n", [("f1", "dev")],
             ["FTP account alice: the password hash is not in crypt form, skipped"]),
        ]
        for label, shadow, expected, warnings in cases:
            with self.subTest(label):
                manifest = self.logins([extra], shadow=shadow)
                self.assertEqual([(f["key"], f["user"]) for f in manifest["ftp"]], expected)
                self.assertEqual(manifest["warnings"], warnings)
        manifest = self.logins(["ctl:$6$a\x01b$c:1:1::/home/alice/public_html:/bin/sh", extra])
        self.assertEqual([f["user"] for f in manifest["ftp"]], ["alice", "dev"])
        self.assertEqual(manifest["warnings"], ["FTP account ctl: the password hash is not in crypt form, skipped"])

    def test_main_site_choice(self):
        # Without the main domain's site, the first site is the main site; without sites, no login.
        main = {"main_domain": "alice.test", "sub_domains": ["x.alice.test"]}
        userdata = {"alice.test": {"documentroot": "/home/alice/gone"},
                    "x.alice.test": {"documentroot": "/home/alice/x"}}
        manifest = self.logins(["b:$6$b$b:1:1::/home/alice/b:/bin/sh"], main=main, userdata=userdata,
                               files={"x": None})
        self.assertEqual([(f["user"], f["site"], f["subdir"]) for f in manifest["ftp"]],
                         [("alice", "x.alice.test", ""), ("b", "x.alice.test", "b")])
        manifest = self.logins(["b:$6$b$b:1:1::/home/alice/public_html:/bin/sh"],
                               userdata={"alice.test": {"documentroot": "/home/alice/none"}})
        self.assertEqual(manifest["ftp"], [])
        self.assertEqual(manifest["warnings"][1:], [
            "FTP account b (home /home/alice/public_html) is outside every website, skipped"])

    def test_files_outside_the_account_are_not_read(self):
        def link_out(root):
            os.symlink(self.outside + "/secret", root + "/shadow")
            os.symlink(self.outside + "/secret", root + "/proftpdpasswd")
        manifest = self.logins(None, shadow=None, extra=link_out)
        self.assertEqual(manifest["ftp"], [])


class CronTest(AccountCase):
    def test_items_are_the_accounts_own(self):
        # A cpmove archive holds one account: its crontab and FTP logins are that account's by
        # construction. Every job goes to the account's main domain whatever paths it names, and
        # a login whose home lies outside the account's sites is skipped, never given to a site.
        _, manifest = self.bare(cron={"alice": "* * * * * rm -rf /home/bob/public_html/cache/*\n"},
                                proftpd=["bob:$6$b$b:1:1::/home/bob/public_html:/bin/sh"], shadow="$6$a$a\n",
                                main={"main_domain": "alice.test"})
        self.assertEqual([(c["command"], c["site"]) for c in manifest["cron"]],
                         [("rm -rf /home/bob/public_html/cache/*", "alice.test")])
        self.assertEqual([f["user"] for f in manifest["ftp"]], ["alice"])
        self.assertIn("FTP account bob (home /home/bob/public_html) is outside every website, skipped",
                      manifest["warnings"])

    def test_line_ends_and_crontabs_limit(self):
        # cron ends a line at a line feed alone. A command that crontab would refuse once it runs
        # as www here (954 bytes) is left out with a warning, unless it names a path that the
        # import rewrites (a PHP executable of the source), which the import then measures.
        command = "/bin/echo " + "x" * 944
        php = "/usr/local/bin/ea-php74 " + "x" * 930
        text = ("1 1 * * * crlf\r\n* * * * * one\r* * * * * two\n2 2 * * * " + command + "\n3 3 * * * " + php + "\n"
                "4 4 * * *\x1cfive\n")
        _, manifest = self.bare(cron={"alice": text}, main={"main_domain": "alice.test"})
        self.assertEqual([(c["schedule"], c["command"]) for c in manifest["cron"]],
                         [("1 1 * * *", "crlf"), ("3 3 * * *", php)])
        for warning in ("A cron job is left out: '* * * * * one\\r* * * * * two' holds a carriage return or NUL",
                        "Cron job '%s'... of alice.test is left out: run as www here, its line would hold 1015 bytes "
                        "after the schedule, and crontab takes 998 at most" % command[:80]):
            self.assertIn(warning, manifest["warnings"])

    def test_lines(self):
        text = ("SHELL=/bin/bash\nMAILTO=\"\"\nmy_var=1\nPATH2=x\n# comment\n   # indented comment\n\n"
                "*/5\t*  * * *   php /home/alice/a.php  --x  # not a comment\n"
                "@reboot /home/alice/start.sh\n@hourly\n"
                "1 2 3 4 5\n1 2 3 4 5 cmd\n")
        _, manifest = self.bare(cron={"alice": text, "second": "0 0 * * * second\n"},
                                main={"main_domain": "gone.test"})
        got = [(c["key"], c["schedule"], c["command"], c["site"]) for c in manifest["cron"]]
        first = [("*/5 * * * *", "php /home/alice/a.php  --x  # not a comment"),
                 ("@reboot", "/home/alice/start.sh"), ("1 2 3 4 5", "cmd")]
        rows = [(s, c) for _, s, c, _ in got]
        self.assertIn(rows, ([*first, ("0 0 * * *", "second")], [("0 0 * * *", "second"), *first]))
        self.assertEqual([k for k, _, _, _ in got], ["c1", "c2", "c3", "c4"])
        self.assertEqual({site for _, _, _, site in got}, {"gone.test"})

    def test_jobs_of_a_zone(self):
        # This server's cron (Debian's, on Etc/UTC) ignores CRON_TZ: a job of another zone is left
        # out with a warning that names the zone; one of its own zone, or after the zone is
        # cleared, is kept.
        text = ("0 1 * * * before\nCRON_TZ=America/New_York\n0 2 * * * zoned\nCRON_TZ = \"Etc/UTC\"\n"
                "0 3 * * * here\nCRON_TZ=\n0 4 * * * cleared\n")
        _, manifest = self.bare(cron={"alice": text}, main={"main_domain": "alice.test"})
        self.assertEqual([(c["command"], c.get("cron_tz")) for c in manifest["cron"]],
                         [("before", None), ("here", "Etc/UTC"), ("cleared", None)])
        self.assertIn("Cron job 'zoned' of alice.test is left out: it runs on the clock of 'America/New_York' "
                      "(CRON_TZ), and this server's cron (Debian's cron) ignores CRON_TZ and runs every job on this "
                      "server's clock (Etc/UTC)", manifest["warnings"])

    def test_no_folder_and_files_outside(self):
        _, manifest = self.bare()
        self.assertEqual(manifest["cron"], [])

        def link_out(root):
            with open(self.outside + "/crontab", "w") as f:
                f.write("* * * * * stolen\n")
            os.symlink(self.outside + "/crontab", root + "/cron/link")
            os.makedirs(root + "/cron/folder")
        _, manifest = self.bare(cron={"alice": "* * * * * mine\n"}, extra=link_out)
        self.assertEqual([c["command"] for c in manifest["cron"]], ["mine"])


class LeftoverTest(AccountCase):
    def test_home_folders(self):
        main = {"main_domain": "alice.test", "sub_domains": ["d.alice.test", "t.alice.test"]}
        userdata = {"d.alice.test": {"documentroot": "/home/alice/deep/site"},
                    "t.alice.test": {"documentroot": "/home/alice/trail/"}}
        files = {"public_html": None, "mail/x": "x", "logs/x": "x", ".hidden/x": "x", "Zeta/x": 2 * MB - ALMOST,
                 "alpha/x": "x", "deep/site/x": "x", "trail/x": "x", "plain": "x"}
        _, manifest = self.bare(main=main, userdata=userdata, files=files)
        self.assertEqual(manifest["warnings"], [
            'Home folder "Zeta" (2 MB) is not part of any website and is not imported',
            'Home folder "alpha" (1 MB) is not part of any website and is not imported',
            'Home folder "deep" (1 MB) is not part of any website and is not imported',
        ])

    def test_htaccess_note(self):
        note = "Some sites use .htaccess. aaPanel runs Nginx: review rewrite rules for those sites after import."
        cases = [({"public_html/.htaccess": "x", "public_html/wp-config.php": "x"}, []),
                 ({"public_html/.htaccess": "x", "public_html/sub/.htaccess": "x"}, [note]),
                 ({"public_html": None}, [])]
        main = {"main_domain": "alice.test", "sub_domains": ["sub.alice.test"]}
        userdata = {"sub.alice.test": {"documentroot": "/home/alice/public_html/sub"}}
        for files, warnings in cases:
            with self.subTest(files=files):
                files = dict(files, **{"public_html/sub": None})
                _, manifest = self.bare(main=main, userdata=userdata, files=files)
                self.assertEqual(manifest["warnings"], warnings)


if __name__ == "__main__":
    if os.environ.get("HX_WRITE_GOLDEN"):
        tmp = tempfile.mkdtemp()
        for name, options in (("standard", {}), ("bare", {"account": "bob", "standard": False})):
            root = make_cpmove.build_tree(tempfile.mkdtemp(dir=tmp), **options)
            with open(os.path.join(GOLDEN, name + ".json"), "w") as f:
                f.write(golden_text(cp.parse("j", root), root))
        shutil.rmtree(tmp)
        sys.exit(0)
    unittest.main()
