"""The connection test against the stand's source over real SSH, by key and by password."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings

import hx_common as hc
import plesk_stand
import standlib
from fixtures.aapanel_host import Host
from fixtures import host_clock
from fixtures.popen_recorder import RecordedPopen

HINT = " Did you add this server's public key to root's ~/.ssh/authorized_keys on the source?"


class ProgramsOnPath(object):
    """PATH reduced to a directory of the named programs (links to the real ones) and of
    stand-ins given as script texts."""

    def __init__(self, real=("ssh", "sshpass"), **scripts):
        self.real, self.scripts = real, scripts

    def __enter__(self):
        self.saved = os.environ["PATH"]
        self.dir = tempfile.mkdtemp()
        for name in self.real:
            os.symlink(shutil.which(name), os.path.join(self.dir, name))
        for name, text in self.scripts.items():
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        os.environ["PATH"] = self.dir
        return self

    def __exit__(self, *exc):
        os.environ["PATH"] = self.saved
        shutil.rmtree(self.dir)


@unittest.skipUnless(standlib.in_stand(), "needs the stand's source machine")
class ConnectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.src = standlib.source()
        standlib.install_source_key(hc.pubkey())

    def setUp(self):
        warnings.simplefilter("ignore", ResourceWarning)
        self.host = Host()

    def tearDown(self):
        for name in ("usr/local/cpanel", "usr/local/psa", "var/cpanel"):
            shutil.rmtree(os.path.join(self.src.root, name), ignore_errors=True)

    def connect(self, **args):
        args.setdefault("host", self.src.host)
        args.setdefault("port", str(self.src.port))
        return self.host.call("connect", **args)

    def refused_without_connecting(self, message, **args):
        with RecordedPopen() as popen:
            self.assertEqual(self.connect(**args), {"status": False, "msg": message})
        self.assertEqual(popen.calls, [])

    def test_access_data_refused(self):
        for host in ["", "a b", "a;b", "a/b", "$(id)"]:
            with self.subTest(host=host):
                self.refused_without_connecting("Invalid host", host=host)
        # A port that is no number from 1 to 65535, in the system's own words; a bad host first.
        for port in ["2x", "0", "65536", "-22", "22.0", "0x16", " "]:
            with self.subTest(port=port):
                self.refused_without_connecting("Invalid port: the SSH port is a number from 1 to 65535", port=port)
        self.refused_without_connecting("Invalid host", host="a b", port="2x")
        for user in ["-oProxyCommand=touch /tmp/owned", "a b", "bob\n", "a\x01b", "x:y", "evil.example:", "a/b",
                     "a@b", "a$b", "a`b", "a;b", "a|b", "a%r", "a'b", "a" * 33]:
            with self.subTest(user=user):
                self.refused_without_connecting("Invalid user name", user=user)
        self.assertFalse(os.path.exists("/tmp/owned"))

    def test_neither_panel(self):
        message = "Connected to %s, but found neither cPanel nor Plesk there." % self.src.hostname
        self.assertEqual(self.connect(host="  %s\t" % self.src.host), {"status": False, "msg": message})
        self.assertEqual(self.connect(host=self.src.host6, password=self.src.password, user=""),
                         {"status": False, "msg": message})

    def test_default_port_and_user(self):
        # An empty port is 22 and an empty user is root: the probe's destination says so.
        with RecordedPopen() as popen:
            self.connect(port="", user="", host="127.0.0.9")
        argv = popen.calls[0].args
        self.assertEqual(argv[argv.index("--") + 1], "root@127.0.0.9")
        self.assertEqual(argv[argv.index("-p") + 1], "22")

    def test_ssh_failures(self):
        answer = self.connect(user="daemon")
        self.assertFalse(answer["status"])
        self.assertTrue(answer["msg"].startswith("SSH connection failed: daemon@127.0.0.1: Permission denied"),
                        answer["msg"])
        self.assertTrue(answer["msg"].endswith(")." + HINT), answer["msg"])
        answer = self.connect(password="wrong password")
        self.assertFalse(answer["status"])
        self.assertTrue(answer["msg"].startswith("SSH connection failed: "), answer["msg"])
        self.assertNotIn(HINT, answer["msg"])
        self.assertTrue(answer["msg"].endswith("."), answer["msg"])
        self.assertFalse(answer["msg"].endswith(".."), answer["msg"])

    def test_ssh_stand_ins(self):
        cases = [("exit 255", "", "SSH connection failed: no answer." + HINT),
                 ("echo 'Connection reset.' >&2; exit 255", "", "SSH connection failed: Connection reset." + HINT),
                 ("echo 'Connection timed out...' >&2; exit 255", "pw",
                  "SSH connection failed: Connection timed out.")]
        for body, password, message in cases:
            with self.subTest(body=body):
                with ProgramsOnPath(real=("sshpass",), ssh="#!/bin/sh\n%s\n" % body):
                    self.assertEqual(self.connect(password=password), {"status": False, "msg": message})

    def test_sshpass_missing(self):
        with ProgramsOnPath(real=("ssh",)):
            self.refused_without_connecting(
                "sshpass is not installed. Use key login, or install sshpass (apt install sshpass).",
                password=self.src.password)
            # Key login works all the same.
            self.assertIn("found neither cPanel nor Plesk", self.connect()["msg"])

    def test_hanging_probe(self):
        with ProgramsOnPath(real=("sshpass",), ssh="#!/bin/sh\nexec /bin/sleep 30\n"):
            with host_clock.jump(1e9, after=0.5):
                answer = self.connect()
        self.assertEqual(answer, {"status": False,
                                  "msg": "SSH connection failed: no answer within 40 seconds." + HINT})

    def test_cpanel(self):
        for path, text in [("var/cpanel/users/alice", "USER=alice\nDNS=alice.test\n"),
                           ("var/cpanel/users/system", "DNS=host.test\n"),
                           ("home/alice/public_html/index.html", "x" * 2097152)]:
            local = os.path.join(self.src.root, path)
            os.makedirs(os.path.dirname(local), exist_ok=True)
            with open(local, "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.src.root, "usr/local/cpanel"))
        expected = {"status": True, "msg": "ok", "data": {
            "panel": "cpanel", "hostname": self.src.hostname,
            "accounts": [{"user": "alice", "domain": "alice.test", "size_mb": 2}]}}
        self.assertEqual(self.connect(), expected)
        # A source with both panels is a cPanel server.
        os.makedirs(os.path.join(self.src.root, "usr/local/psa"))
        self.assertEqual(self.connect(host=self.src.host6, password=self.src.password), expected)
        self.assertEqual(list(self.connect()["data"]), ["panel", "hostname", "accounts"])

    def test_cpanel_listing_fails(self):
        # The source answers the probe as a cPanel server and fails every later command silently.
        ssh = ('#!/bin/sh\nfor last; do :; done\ncase "$last" in\n'
               '  *"test -d /usr/local/cpanel"*) printf "cpanel\\nfake-host\\n"; exit 0;;\nesac\nexit 1\n')
        with ProgramsOnPath(real=("sshpass",), ssh=ssh):
            self.assertEqual(self.connect(), {"status": False, "msg": "cannot list accounts"})

    def test_plesk(self):
        os.makedirs(os.path.join(self.src.root, "usr/local/psa"))
        plesk = plesk_stand.PleskStand().start()
        self.addCleanup(plesk.stop)
        answer = self.connect()
        self.assertEqual(answer, {"status": True, "msg": "ok", "data": {
            "panel": "plesk", "hostname": self.src.hostname, "domains": []}})
        plesk.sql("INSERT INTO sys_users VALUES (1, 'bsys', '/var/www/vhosts/b.example');"
                  "INSERT INTO domains (id, name, htype) VALUES (1, 'b.example', 'vrt_hst'),"
                  " (2, 'a.example', 'vrt_hst'), (3, 'fwd.example', 'std_fwd');"
                  "INSERT INTO hosting VALUES (1, '/var/www/vhosts/b.example/httpdocs', 'plesk-php82-fpm', NULL, 1),"
                  " (2, '/var/www/vhosts/a.example/httpdocs', '', NULL, 1);")
        answer = self.connect(password=self.src.password, user="root")
        self.assertTrue(answer["status"], answer)
        self.assertEqual([d["domain"] for d in answer["data"]["domains"]], ["a.example", "b.example"])
        self.assertEqual(list(answer["data"]), ["panel", "hostname", "domains"])
        self.assertEqual(answer["data"]["domains"][1]["php"], "82")

    def test_listing_deliverable_missing(self):
        os.makedirs(os.path.join(self.src.root, "usr/local/cpanel"))
        os.makedirs(os.path.join(self.src.root, "usr/local/psa"))
        saved = sys.modules.get("hx_cpanel")
        sys.modules["hx_cpanel"] = None
        try:
            answer = self.connect()
        finally:
            if saved is None:
                del sys.modules["hx_cpanel"]
            else:
                sys.modules["hx_cpanel"] = saved
        self.assertFalse(answer["status"])
        self.assertIn("hx_cpanel", answer["msg"])


if __name__ == "__main__":
    unittest.main()
