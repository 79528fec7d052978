"""The job poll and the browser's copy of the manifest: no secret leaves, checks are added."""
import copy
import json
import os
import shutil
import stat
import subprocess
import sys
import unittest

import hx_api
import hx_common as hc
import standlib
from fixtures.aapanel_host import Host
from fixtures.api_jobs import holding_worker_lock, job
from fixtures.processes import running

if standlib.in_stand():
    import billionmail_stand as bms

KEY = "-----BEGIN PRIVATE KEY-----\nMIIsecretkey\n-----END PRIVATE KEY-----\n"
CERT = "-----BEGIN CERTIFICATE-----\nMIIcertbody\n-----END CERTIFICATE-----\n"
CHAIN = "-----BEGIN CERTIFICATE-----\nMIIchainbody\n-----END CERTIFICATE-----\n"
NOT_RUNNING = "The mail server (BillionMail) is installed but not running. Start it from aaPanel's Mail menu."
# Polls a job twice as the page does, from a web process of its own that has loaded the modules;
# prints their times and the last answer.
POLLS = """
import json, sys, time
import hx_maildns, hx_reqs, public
from fixtures.aapanel_host import Host
host, times = Host(), []
for _ in range(2):
    start = time.monotonic()
    answer = host.call("job", id=sys.argv[1])
    times.append(time.monotonic() - start)
print(json.dumps([times, answer]))
"""
NEEDS = {"php_min": "74", "exts": ["redis"], "redis": False, "why": ["composer.json"], "recommended": []}


def manifest():
    return {
        "source": "cpanel", "label": "cPanel backup", "account": "bob", "home": "/home/bob",
        "sites": [
            {"key": "s1", "domain": "bob.example", "aliases": ["www.bob.example"], "php": "74",
             "php_src": "ea-php74", "files": {"mode": "local", "src": "/w/public_html", "exclude": []},
             "docroot_src": "/home/bob/public_html", "run_path": "/",
             "ssl": {"key": KEY, "cert": CERT, "chain": CHAIN, "not_after": "2027-01-01", "expired": False},
             "app": "", "has_htaccess": True, "size_mb": 3, "needs": NEEDS, "extra": {"kept": 1}},
            {"key": "s2", "domain": "two.example", "aliases": [], "php": "80", "php_src": "",
             "files": {"mode": "remote", "src": "/var/www/vhosts/two", "exclude": ["logs", "tmp"]},
             "docroot_src": "/var/www/vhosts/two/httpdocs", "run_path": "/", "ssl": None, "app": "",
             "has_htaccess": False, "size_mb": 1, "plesk_id": 4, "plesk_webspace": 2, "sysuser": "two"},
            {"key": "s3", "domain": "three.example", "aliases": [], "php": "", "php_src": "",
             "files": {"mode": "local", "src": "/w/three"}, "docroot_src": "/x", "run_path": "/",
             "ssl": {"cert": CERT}, "app": "", "has_htaccess": False, "size_mb": 0},
            {"key": "s4", "domain": "four.example", "files": {"mode": "local", "src": "/w/4", "exclude": []},
             "ssl": {}},
        ],
        "databases": [{"key": "d1", "name": "bob_wp", "site": "bob.example", "dump": "/w/mysql/bob_wp.sql",
                       "size_mb": 2}],
        "db_users": [{"user": "bob_wp", "hash": "*DBHASHSECRET", "plugin": "mysql_native_password",
                      "dbs": ["bob_wp"]}],
        "ftp": [{"key": "f1", "user": "bob_ftp", "hash": "$6$FTPHASHSECRET", "site": "bob.example", "subdir": ""},
                {"key": "f2", "user": "nohash", "site": "", "subdir": "x"}],
        "cron": [{"key": "c1", "schedule": "* * * * *", "command": "php /home/bob/cron.php", "site": ""}],
        "mail": ["info@bob.example"], "dns": ["bob.example"], "warnings": ["w1"],
        "mailboxes": [
            {"key": "m1", "address": "info@bob.example", "user": "info", "domain": "bob.example", "quota_mb": 10,
             "size_mb": 1, "src": "/w/mail/info", "mode": "local", "hash": "{SHA512-CRYPT}MAILHASHSECRET",
             "password": ""},
            {"key": "m2", "address": "b@bob.example", "user": "b", "domain": "bob.example", "quota_mb": 0,
             "size_mb": 0, "src": "/w/mail/b", "mode": "remote", "hash": "", "password": "ClearSecret1"},
            {"key": "m3", "address": "c@bob.example", "user": "c", "domain": "bob.example", "quota_mb": 0,
             "size_mb": 0, "src": "/w/mail/c", "mode": "local", "hash": "", "password": ""},
            {"key": "m4", "address": "d@bob.example", "user": "d", "domain": "bob.example", "quota_mb": 0,
             "size_mb": 0, "src": "/w/mail/d", "mode": "local"},
        ],
        "zones": [{"key": "z1", "domain": "bob.example", "records": [
            {"name": "@", "type": "A", "ttl": 300, "priority": None, "value": "192.0.2.10"},
            {"name": "www", "type": "A", "ttl": 300, "priority": None, "value": "192.0.2.10"},
            {"name": "mail", "type": "A", "ttl": 300, "priority": None, "value": "192.0.2.20"},
            {"name": "ftp", "type": "A", "ttl": 300, "priority": None, "value": "192.0.2.30"},
            {"name": "@", "type": "AAAA", "ttl": 300, "priority": None, "value": "2001:db8::1"},
            {"name": "@", "type": "TXT", "ttl": 300, "priority": None, "value": "v=DKIM1; p=KEYDATA"}]}],
        "extra_top": [1, 2],
    }


def secrets(m):
    found = [s["ssl"][k] for s in m["sites"] if s.get("ssl") for k in ("key", "cert", "chain") if k in s["ssl"]]
    found += [e["hash"] for e in m["db_users"] + m["ftp"] + m["mailboxes"] if e.get("hash")]
    found += [b["password"] for b in m["mailboxes"] if b.get("password")]
    return found


def walk(value):
    """Every key and every text in a record, at any depth."""
    if isinstance(value, dict):
        for key, item in value.items():
            yield key
            for inner in walk(item):
                yield inner
    elif isinstance(value, list):
        for item in value:
            for inner in walk(item):
                yield inner
    elif isinstance(value, str):
        yield value


class PublicManifestTest(unittest.TestCase):
    def test_copy(self):
        stored = manifest()
        before = copy.deepcopy(stored)
        public = hx_api._public_manifest(stored)
        self.assertEqual(stored, before)
        self.assertEqual(hx_api._public_manifest(stored), public)
        self.assertEqual(list(public), list(stored))
        s1, s2, s3, s4 = public["sites"]
        self.assertEqual(list(s1), list(stored["sites"][0]))
        self.assertEqual(s1["ssl"], {"not_after": "2027-01-01", "expired": False})
        self.assertEqual(s1["files"], {"src": "/w/public_html", "exclude": []})
        self.assertEqual(s1["extra"], {"kept": 1})
        self.assertEqual(s2["files"], {"src": "/var/www/vhosts/two", "exclude": ["logs", "tmp"]})
        self.assertIsNone(s2["ssl"])
        self.assertEqual((s2["plesk_id"], s2["sysuser"]), (4, "two"))
        self.assertEqual(s3["ssl"], {"not_after": None, "expired": None})
        self.assertEqual(s3["files"], {"src": "/w/three", "exclude": None})
        self.assertEqual(s4["ssl"], {})
        self.assertEqual(public["db_users"], [{"user": "bob_wp", "plugin": "mysql_native_password", "dbs": ["bob_wp"]}])
        self.assertEqual(public["ftp"][1], stored["ftp"][1])
        self.assertNotIn("hash", public["ftp"][0])
        for box, keeps in zip(public["mailboxes"], [True, True, False, False]):
            self.assertEqual(list(box)[-1], "keeps_password")
            self.assertIs(box["keeps_password"], keeps)
            self.assertNotIn("hash", box)
            self.assertNotIn("password", box)
        for name in ("databases", "cron", "mail", "dns", "warnings", "zones", "extra_top"):
            self.assertEqual(public[name], stored[name])
        bare = {"source": "plesk", "sites": []}
        self.assertEqual(hx_api._public_manifest(bare), bare)

    def test_no_secret_reaches_the_page(self):
        stored = manifest()
        texts = list(walk(hx_api._public_manifest(stored)))
        for secret in secrets(stored):
            self.assertNotIn(secret, texts)
            self.assertFalse(any(secret in t for t in texts), secret)
        self.assertNotIn("hash", texts)
        self.assertNotIn("password", texts)
        for site in hx_api._public_manifest(stored)["sites"]:
            self.assertEqual(list(site["files"]), ["src", "exclude"])

    def test_malformed_records_raise(self):
        for bad in [{"sites": [{"key": "s1"}]}, {"sites": [{"files": "x"}]}, {"sites": None},
                    {"sites": [{"files": {}, "ssl": "yes"}]}, {"db_users": None}, {"mailboxes": ["x"]}]:
            with self.subTest(bad=bad):
                with self.assertRaises(Exception):
                    hx_api._public_manifest(bad)


@unittest.skipUnless(standlib.in_stand(), "probes this server's PHP, mail and DNS; runs inside the stand")
class JobPollTest(unittest.TestCase):
    def setUp(self):
        self.host = Host()

    def poll(self, jid):
        answer = self.host.call("job", id=jid)
        self.assertEqual((answer["status"], answer["msg"]), (True, "ok"), answer)
        self.assertEqual(list(answer["data"]), ["id", "status", "log", "ext_installing", "manifest", "report",
                                                "selection", "needs_password", "items"])
        return answer["data"]

    def test_refused_ids(self):
        for jid in [None, "", "a/b", "..", "x y", "abc\n"]:
            with self.subTest(jid=jid):
                args = {} if jid is None else {"id": jid}
                self.assertEqual(self.host.call("job", **args), {"status": False, "msg": "bad job id"})
        self.assertEqual(self.host.call("job", id="20200101-000000-abcdef"),
                         {"status": False, "msg": "Job not found"})

    def test_fresh_job(self):
        jid = job()
        data = self.poll(jid)
        self.assertEqual(data["id"], jid)
        self.assertEqual(data["status"]["state"], "queued")
        self.assertEqual((data["log"], data["ext_installing"], data["manifest"], data["report"],
                          data["selection"], data["needs_password"]), ("", False, None, None, None, False))

    def test_scanned_job(self):
        jid = job(state="scanned", manifest=manifest())
        report = {"sites": ["bob.example"], "passwords": [{"user": "bob_ftp", "password": "NewPw1"}], "errors": 0}
        hc.write_json(hc.job_dir(jid) + "/report.json", report, secret=True)
        hc.write_json(hc.job_dir(jid) + "/selection.json", {"sites": ["s1"], "other": 1})
        hc.log(jid, "Scan finished", "ok")
        data = self.poll(jid)
        public = data["manifest"]
        self.assertEqual(list(public)[-6:], ["php_installed", "mail_target", "dns_target", "server_ip",
                                             "zone_ip_guess", "mysql_note"])
        # The stand's MariaDB logs binary changes, as aaPanel's does.
        self.assertEqual(public["mysql_note"], "this server logs binary changes: the import will allow trigger and "
                         "function creation while it loads %d %s" % (len(manifest()["databases"]), "database" if
                                                                      len(manifest()["databases"]) == 1 else "databases"))
        import hx_reqs
        self.assertEqual(public["php_installed"], hx_reqs.installed_php())
        s1, s2 = public["sites"][:2]
        self.assertEqual(list(s1)[-1], "check")
        self.assertEqual(s1["check"]["php"], "74")
        self.assertIn("redis", s1["check"]["missing"])
        self.assertIsNone(s2["check"])
        self.assertFalse(public["mail_target"]["ok"])
        self.assertIn("not installed", public["mail_target"]["reason"])
        self.assertEqual(public["dns_target"]["ok"], os.path.exists("/var/named/chroot/etc/named.rfc1912.zones"))
        self.assertEqual(public["server_ip"], "127.0.0.1")
        self.assertEqual(public["zone_ip_guess"], "192.0.2.10")
        self.assertEqual(data["report"], report)
        self.assertEqual(data["selection"], {"sites": ["s1"], "other": 1})
        self.assertTrue(data["log"].endswith("OK    Scan finished\n"))
        texts = list(walk(data))
        for secret in secrets(manifest()):
            self.assertFalse(any(secret in t for t in texts), secret)

    def test_mail_and_dns_gate_and_guess(self):
        def record(name, value, kind="A"):
            return {"name": name, "type": kind, "ttl": 1, "priority": None, "value": value}
        X, Y = "198.51.100.1", "198.51.100.2"
        cases = [([[record("@", X), record("www", X), record("mail", Y)]], X),
                 ([[record("@", Y)], [record("www", X)]], Y),
                 ([[record("ftp", X), record("@", "2001:db8::2", "AAAA")]], ""),
                 ([[record("WWW", X), record("mail", Y, "CNAME")]], "")]
        for zones, guess in cases:
            with self.subTest(zones=zones):
                m = {"source": "cpanel", "sites": [], "mailboxes": [],
                     "zones": [{"key": "z%d" % i, "domain": "d", "records": r} for i, r in enumerate(zones)]}
                self.assertEqual(self.poll(job(manifest=m))["manifest"]["zone_ip_guess"], guess)
        bare = self.poll(job(manifest={"source": "cpanel", "sites": [], "mailboxes": [], "zones": []}))["manifest"]
        self.assertEqual(list(bare), ["source", "sites", "mailboxes", "zones", "php_installed"])
        boxes = self.poll(job(manifest={"source": "cpanel", "sites": [], "mailboxes": [{"key": "m1"}],
                                        "zones": []}))["manifest"]
        self.assertEqual(boxes["zone_ip_guess"], "")
        self.assertIn("server_ip", boxes)

    def test_server_ip_failure(self):
        import public
        real = public.GetLocalIp

        def broken():
            raise RuntimeError("no address")
        public.GetLocalIp = broken
        try:
            data = self.poll(job(manifest={"source": "cpanel", "sites": [], "mailboxes": [{"key": "m1"}]}))
        finally:
            public.GetLocalIp = real
        self.assertEqual(data["manifest"]["server_ip"], "")
        self.assertEqual(data["manifest"]["mail_target"]["ok"], False)

    def test_malformed_manifest_reaches_the_host(self):
        for m in [{"source": "cpanel"}, {"source": "cpanel", "sites": [], "zones": [{"key": "z1"}]}]:
            with self.subTest(m=m):
                with self.assertRaises(Exception):
                    self.host.call("job", id=job(manifest=m))

    def test_ext_installing(self):
        # The installer's lock tells a running script; a recorded pid, live or not, does not.
        ended = subprocess.Popen(["true"])
        ended.wait()
        for text in [str(os.getpid()), " %d\n" % os.getpid(), str(ended.pid), "abc", "", None]:
            with self.subTest(text=text):
                jid = job()
                if text is not None:
                    with open(hc.job_dir(jid) + "/ext.pid", "w") as f:
                        f.write(text)
                self.assertIs(self.poll(jid)["ext_installing"], False)
                with holding_worker_lock(jid, "ext.lock"):
                    self.assertIs(self.poll(jid)["ext_installing"], True)
                self.assertIs(self.poll(jid)["ext_installing"], False)

    def test_a_lock_that_is_no_file_is_no_run(self):
        # A FIFO would hold the poll, and aaPanel's web process with it, until a writer came.
        for kind in ("fifo", "device"):
            with self.subTest(kind=kind):
                jid = job()
                lock = hc.job_dir(jid) + "/ext.lock"
                if kind == "fifo":
                    os.mkfifo(lock, 0o600)
                else:
                    os.mknod(lock, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
                out = subprocess.run([sys.executable, "-c", POLLS, jid], stdout=subprocess.PIPE, check=True,
                                     timeout=30).stdout
                times, answer = json.loads(out.decode())
                self.assertLess(max(times), 2)
                self.assertIs(answer["data"]["ext_installing"], False)

    def test_probes_answer_quickly_and_are_kept(self):
        # BillionMail installed, with a docker that hangs; PHP 7.4's listing is counted.
        bms.write_install("BillionMail", "")
        bms.docker_mode("hang")
        bms.clear_docker_calls()
        self.addCleanup(bms.docker_mode, "real")
        self.addCleanup(bms.remove_installs)
        php, calls = "/www/server/php/74/bin/php", "/tmp/php_calls"
        os.rename(php, php + ".real")
        self.addCleanup(os.rename, php + ".real", php)
        with open(php, "w") as f:
            f.write('#!/bin/sh\necho "$@" >> %s\nexec %s.real "$@"\n' % (calls, php))
        os.chmod(php, 0o755)
        self.addCleanup(os.unlink, php)
        jid = job(state="scanned", manifest=manifest())
        out = subprocess.run([sys.executable, "-c", POLLS, jid], stdout=subprocess.PIPE, check=True,
                             timeout=60).stdout
        times, answer = json.loads(out.decode())
        target = answer["data"]["manifest"]["mail_target"]
        self.assertEqual(target, {"ok": False, "reason": NOT_RUNNING})
        self.assertLess(max(times), 5)
        # The second poll probes neither docker nor PHP again.
        self.assertLess(times[1], 1)
        self.assertEqual(len(bms.docker_calls()), 1)
        with open(calls) as f:
            self.assertEqual(f.read(), "-m\n")
        os.unlink(calls)

    def test_phps_that_hang_fail_no_poll(self):
        # Sites get PHP 8.3, 8.5 and 8.6, whose listings hang, each with a program it started;
        # together they cost one listing's time, and PHP 7.4's listing is read beside them.
        calls = "/tmp/php_hang_calls"
        hanging = ("83", "85", "86")
        for ver in hanging:
            php = "/www/server/php/%s/bin/php" % ver
            os.makedirs(os.path.dirname(php))
            self.addCleanup(shutil.rmtree, "/www/server/php/" + ver)
            with open(php, "w") as f:
                f.write("#!/bin/sh\nsleep 300 &\necho $$ $! >> %s\nwait\n" % calls)
            os.chmod(php, 0o755)
        # PHP 8.4 cannot start at all.
        os.makedirs("/www/server/php/84/bin")
        self.addCleanup(shutil.rmtree, "/www/server/php/84")
        with open("/www/server/php/84/bin/php", "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod("/www/server/php/84/bin/php", 0o644)
        needs = dict(NEEDS, php_min="", exts=["redis", "gd"], recommended=["imagick"])
        versions = ("83", "83", "85", "84", "74", "86", "83")
        sites = [{"key": "s%d" % i, "domain": "s%d.example" % i, "php": php_code,
                  "files": {"mode": "local", "src": "/w"}, "needs": needs}
                 for i, php_code in enumerate(versions, 1)]
        jid = job(state="scanned", manifest={"source": "cpanel", "sites": sites, "mailboxes": [], "zones": []})
        out = subprocess.run([sys.executable, "-c", POLLS, jid], stdout=subprocess.PIPE, check=True,
                             timeout=60).stdout
        times, answer = json.loads(out.decode())
        status, checks = answer["status"], [site["check"] for site in answer["data"]["manifest"]["sites"]]
        self.assertTrue(status)
        self.assertLess(times[0], 4)
        self.assertLess(times[1], 1)
        with open(calls) as f:
            started = [int(pid) for pid in f.read().split()]
        os.unlink(calls)
        self.assertEqual(len(started), 2 * len(hanging))
        for pid in started:
            self.assertFalse(running(pid))
        unlisted = dict({ver: "php -m did not answer within 3 seconds" for ver in hanging},
                        **{"84": "Permission denied: /www/server/php/84/bin/php"})
        self.assertEqual([check["php"] for check in checks], list(versions))
        self.assertNotIn("exts_unlisted", checks[4])
        for check in checks[:4] + checks[5:]:
            self.assertEqual((check["missing"], check["recommended_missing"], check["installable"]), ([], [], []))
            self.assertEqual(check["exts_unlisted"], "The extensions of PHP %s.%s could not be listed: %s"
                             % (check["php"][0], check["php"][1], unlisted[check["php"]]))

    def test_needs_password(self):
        plesk = {"source": "plesk_ssh", "host": "h", "port": "", "user": "", "password": "pw", "auth": "pw",
                 "domains": []}
        cases = [(plesk, False), (dict(plesk, password=""), True), (dict(plesk, password=None), True),
                 ({k: v for k, v in plesk.items() if k not in ("password", "auth")}, True),
                 (dict(plesk, password="", auth="key"), False),
                 ({"source": "cpanel_ssh", "password": "", "auth": "pw"}, False)]
        for params, needed in cases:
            with self.subTest(params=params):
                self.assertIs(self.poll(job(params=params))["needs_password"], needed)
        jid = job()
        os.unlink(hc.job_dir(jid) + "/params.json")
        self.assertIs(self.poll(jid)["needs_password"], False)


class BenchManifestAnswerTest(unittest.TestCase):
    """The poll's answer for the poll benchmark's manifest, serialized, is the one the poll gave
    before it checked each distinct site once and built its records itself
    (fixtures/poll/bench_answer_30_sites.json, 30 sites: every kind of site the benchmark makes)."""

    LISTINGS = {"74": "[PHP Modules]\ncurl\nmbstring\nZend OPcache\n\n[Zend Modules]\nZend OPcache\n",
                "80": "[PHP Modules]\ncurl\ngd\nmbstring\nredis\n"}

    def fake_phps(self):
        """The PHP versions of LISTINGS in place of the stand's own."""
        os.rename("/www/server/php", "/www/server/php.hidden")
        self.addCleanup(os.rename, "/www/server/php.hidden", "/www/server/php")
        self.addCleanup(shutil.rmtree, "/www/server/php")
        for ver, listing in self.LISTINGS.items():
            php = "/www/server/php/%s/bin/php" % ver
            os.makedirs(os.path.dirname(php))
            with open(php, "w") as f:
                f.write("#!/bin/sh\ncat <<'END'\n%sEND\n" % listing)
            os.chmod(php, 0o755)

    @unittest.skipUnless(standlib.in_stand(), "replaces the PHP versions inside the stand's machine")
    def test_each_site_is_checked_as_if_alone(self):
        # Sites that share a check are found by their (php, needs); values that look alike but
        # are not the same must not share one.
        needs = dict(NEEDS, exts=["curl", "gd"])
        cases = [("74", needs), ("80", needs), ("80", dict(needs, exts=["curlgd"])),
                 ("80", dict(needs, exts=["curl", "gd", "redis"])), ("80", dict(needs, php_min="80")),
                 ("80", dict(needs, why=[1])), ("80", dict(needs, why=[1.0])), ("80", dict(needs, redis=1)),
                 ("80", dict(needs, redis=True)), ("80", None), ("80", {}), ("80", "absent"),
                 ("80", dict(needs, exts=["g\u00e9"])), ("80", dict(needs, exts=["\ud800"])),
                 ("80", dict(needs, why=[10 ** 30])), (None, needs), ("absent", needs)]
        self.fake_phps()

        def sites(pairs):
            made = []
            for php, site_needs in pairs:
                site = copy.deepcopy(manifest()["sites"][0])
                for key, value in (("php", php), ("needs", site_needs)):
                    if value == "absent":
                        del site[key]
                    else:
                        site[key] = value
                made.append(site)
            return made

        def checks(pairs):
            jid = job(state="scanned", manifest=dict(manifest(), sites=sites(pairs)))
            return [site.get("check") for site in Host().call("job", id=jid)["data"]["manifest"]["sites"]]

        together = checks(cases + cases)
        for number, case in enumerate(cases):
            with self.subTest(case=case):
                alone = checks([case])
                self.assertEqual(together[number], alone[0])
                self.assertEqual(together[number + len(cases)], alone[0])
        self.assertGreater(len({json.dumps(check) for check in together}), 3)

    @unittest.skipUnless(standlib.in_stand(), "replaces the PHP versions inside the stand's machine")
    def test_answer_as_before(self):
        self.fake_phps()
        sys.path.insert(0, os.path.join(os.environ["HX_REPO"], "scripts"))
        self.addCleanup(sys.path.remove, os.path.join(os.environ["HX_REPO"], "scripts"))
        import bench_job_poll
        jid = job(state="scanned", manifest=bench_job_poll.manifest(30))
        answer = Host().call("job", id=jid)["data"]["manifest"]
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "poll",
                               "bench_answer_30_sites.json")) as f:
            self.assertEqual(json.dumps(answer), f.read().rstrip("\n"))


if __name__ == "__main__":
    unittest.main()
