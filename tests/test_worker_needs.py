"""The sites' needs at scan time: read from the unpacked account for cPanel, in one SSH command
for Plesk, and best effort (one warning line) apart from loading the requirements module."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "worker"))

import standlib  # noqa: E402

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import hx_common as hc  # noqa: E402
import hx_reqs as hr  # noqa: E402
import hx_worker as hw  # noqa: E402
import worker_stand as ws  # noqa: E402

COMPOSER = json.dumps({"require": {"php": ">=8.1", "ext-gd": "*", "predis/predis": "^2.0"}})
WARNING = "WARN  Could not check PHP/Redis requirements: "


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def site(key, src, mode="local", **fields):
    entry = {"key": key, "domain": key + ".test", "files": {"mode": mode, "src": src, "exclude": []},
             "run_path": "/", "app": ""}
    entry.update(fields)
    return entry


class NeedsTest(unittest.TestCase):
    def setUp(self):
        self.jid = ws.new_job({"source": "cpanel_file"})
        self.work = ws.job_file(self.jid, "work")

    def cpanel_sites(self):
        write(self.work + "/acct/homedir/public_html/composer.json", COMPOSER)
        write(self.work + "/acct/homedir/shop/wp-config.php", "<?php define('WP_REDIS_HOST', '127.0.0.1');\n")
        write(self.work + "/acct/homedir/app/public/index.php", "<?php\n")
        write(self.work + "/acct/homedir/app/composer.json", COMPOSER)
        return [site("s1", self.work + "/acct/homedir/public_html"),
                site("s2", self.work + "/acct/homedir/shop", app="wordpress"),
                site("s3", self.work + "/acct/homedir/app/public", app="laravel")]

    def test_files_left_unread_are_logged(self):
        root = self.work + "/acct/homedir/public_html"
        write(root + "/index.php", "<?php\n")
        os.symlink("/dev/ptmx", root + "/.env")
        os.symlink("/etc/hostname", root + "/composer.json")
        m = {"source": "cpanel", "sites": [site("s1", root)]}
        self.assertIsNone(hw.add_needs(self.jid, m, {}))
        self.assertEqual(ws.log_lines(self.jid), [
            "WARN  %s/composer.json: a link that leads out of the site, skipped" % root,
            "WARN  %s/.env: a link that leads out of the site, skipped" % root])

    def test_cpanel_sites_read_from_the_unpacked_account(self):
        sites = self.cpanel_sites()
        m = {"source": "cpanel", "sites": sites}
        expected = [hr.scan_site(dict(s)) for s in sites]
        # An SSH access that cannot be built shows that none is tried.
        self.assertIsNone(hw.add_needs(self.jid, m, {"host": "bad host!"}))
        self.assertEqual([s["needs"] for s in m["sites"]], expected)
        self.assertIs(m["sites"][0], sites[0])
        self.assertEqual(expected[0]["php_min"], "81")
        self.assertEqual(ws.log_lines(self.jid), [])

    def test_first_failure_ends_the_step_for_the_rest(self):
        sites = self.cpanel_sites()
        del sites[1]["files"]
        m = {"sites": sites}
        hw.add_needs(self.jid, m, {})
        self.assertIn("needs", sites[0])
        self.assertNotIn("needs", sites[1])
        self.assertNotIn("needs", sites[2])
        with self.assertRaises(Exception) as caught:
            hr.scan_site(sites[1])
        self.assertEqual(ws.log_lines(self.jid), [WARNING + str(caught.exception)])

    def test_manifest_shapes_that_give_one_warning_or_none(self):
        cases = [({"source": "cpanel"}, [WARNING + "'sites'"]),
                 ({"source": "cpanel", "sites": []}, []),
                 ({"source": "cpanel", "sites": [{"domain": "nokey.test"}]}, [WARNING + "'key'"]),
                 ({"source": "plesk", "sites": []}, []),
                 ({"source": "plesk", "sites": [site("s1", "/srv/x", mode="remote")], "host": "bad"},
                  [WARNING + "Invalid host"])]
        for m, lines in cases:
            with self.subTest(m=m):
                jid = ws.new_job({})
                p = {"host": "bad host!" if m.pop("host", None) else "127.0.0.1", "port": "1"}
                hw.add_needs(jid, m, p)
                self.assertEqual(ws.log_lines(jid), lines)

    def test_unloadable_requirements_module_fails_the_step(self):
        saved = sys.modules["hx_reqs"]
        sys.modules["hx_reqs"] = None
        try:
            with self.assertRaises(ImportError):
                hw.add_needs(self.jid, {"source": "cpanel", "sites": []}, {})
        finally:
            sys.modules["hx_reqs"] = saved
        self.assertEqual(ws.log_lines(self.jid), [])


class PleskNeedsTest(unittest.TestCase):
    def setUp(self):
        src = standlib.source()
        self.p = {"source": "plesk_ssh", "host": src.host, "port": str(src.port), "user": src.user,
                  "password": src.password}
        self.jid = ws.new_job(self.p)
        for rel, text in (("a.test/httpdocs/composer.json", COMPOSER),
                          ("b.test/httpdocs/wp-config.php", "<?php define('WP_REDIS_HOST', 'x');\n")):
            write(standlib.source_path("/var/www/vhosts/" + rel), text)

    def sites(self):
        return [site("s1", "/var/www/vhosts/a.test/httpdocs", mode="remote"),
                site("s2", "/var/www/vhosts/b.test/httpdocs", mode="remote", app="wordpress"),
                site("s3", "/var/www/vhosts/none.test/httpdocs", mode="remote")]

    def test_one_remote_read_for_all_sites(self):
        m = {"source": "plesk", "sites": self.sites()}
        remote = hc.Remote.from_params(self.p)
        files = hr.read_remote(remote, {s["key"]: hr.roots_for(s) for s in self.sites()})
        expected = [hr.scan_site(s, files.get(s["key"])) for s in self.sites()]
        hw.add_needs(self.jid, m, self.p)
        self.assertEqual([s["needs"] for s in m["sites"]], expected)
        self.assertEqual(expected[0]["php_min"], "81")
        self.assertEqual(expected[2], hr.scan_site(self.sites()[2]))
        self.assertEqual(ws.log_lines(self.jid), [])

    def test_site_without_files_stops_before_any_remote_read(self):
        sites = self.sites()
        del sites[2]["files"]
        m = {"source": "plesk", "sites": sites}
        hw.add_needs(self.jid, m, dict(self.p, port="1"))
        self.assertEqual([("needs" in s) for s in sites], [False, False, False])
        self.assertEqual(len(ws.log_lines(self.jid)), 1)
        self.assertTrue(ws.log_lines(self.jid)[0].startswith(WARNING))

    def test_remote_read_that_times_out_is_a_warning(self):
        class HangingRemote(object):
            """A source whose one command outlives its time limit."""
            calls = []

            @classmethod
            def from_params(cls, p):
                return cls()

            def run(self, cmd, timeout=None):
                self.calls.append(timeout)
                raise subprocess.TimeoutExpired(cmd, timeout)

        saved = hc.Remote
        hc.Remote = HangingRemote
        try:
            m = {"source": "plesk", "sites": self.sites()}
            hw.add_needs(self.jid, m, self.p)
        finally:
            hc.Remote = saved
        self.assertEqual(HangingRemote.calls, [300])
        self.assertEqual([("needs" in s) for s in m["sites"]], [False, False, False])
        self.assertEqual(len(ws.log_lines(self.jid)), 1)
        self.assertRegex(ws.log_lines(self.jid)[0], "^" + WARNING + "Command '.*' timed out after 300 seconds$")


if __name__ == "__main__":
    unittest.main()
