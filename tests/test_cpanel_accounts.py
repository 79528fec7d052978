"""Listing the accounts of a cPanel server over SSH."""
import os
import shutil
import subprocess
import unittest

import standlib

if not standlib.in_stand():
    raise unittest.SkipTest("runs inside the test stand only")

import hx_common  # noqa: E402
import hx_cpanel as cp  # noqa: E402

MB = 1048576


def put(path, text):
    local = standlib.source_path(path)
    os.makedirs(os.path.dirname(local), exist_ok=True)
    with open(local, "w") as f:
        f.write(text)


class Recorder(object):
    """Hands each command on to `remote`, keeping the commands and their time-outs."""

    def __init__(self, remote):
        self.remote = remote
        self.calls = []

    def run(self, cmd, timeout=600):
        self.calls.append((cmd, timeout))
        return self.remote.run(cmd, timeout=timeout)


class Canned(object):
    def __init__(self, result=None, error=None):
        self.result, self.error = result, error

    def run(self, cmd, timeout=600):
        if self.error:
            raise self.error
        return self.result


class ListAccountsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        src = standlib.source()
        cls.src = src
        cls.remote = hx_common.Remote(src.host, src.port, src.user, src.password)

    def tearDown(self):
        shutil.rmtree(standlib.source_path("/var/cpanel"), ignore_errors=True)
        shutil.rmtree(standlib.source_path("/home"), ignore_errors=True)
        bashrc = standlib.source_path("/root/.bashrc")
        if os.path.exists(bashrc + ".orig"):
            os.replace(bashrc + ".orig", bashrc)

    def test_accounts_over_ssh(self):
        put("/var/cpanel/users/alice", "USER=alice\nDNS=alice.test\nPLAN=default\n")
        put("/var/cpanel/users/bob", "DNS=bob.test\nDNS=old.bob.test\n")
        put("/var/cpanel/users/system", "DNS=host.test\n")
        put("/var/cpanel/users/System", "DNS=upper.test\n")
        put("/var/cpanel/users/nodns", "USER=nodns\n")
        put("/var/cpanel/users/nohome", "DNS=nohome.test\n")
        for user, size in (("alice", 3 * MB - 65536), ("bob", 1), ("System", 1), ("nodns", 1)):
            put("/home/%s/public_html/index.html" % user, "x" * size)
        # A banner that the source's shell prints on every login, one of its lines with two "|".
        bashrc = standlib.source_path("/root/.bashrc")
        shutil.copy(bashrc, bashrc + ".orig")
        with open(bashrc, "a") as f:
            f.write('echo "Welcome to host.test"\necho "load | users | 0.5"\n')
        self.assertIn("Welcome", self.remote.run("true")[1])

        recorder = Recorder(self.remote)
        accounts = cp.list_accounts(recorder)
        self.assertEqual(sorted(accounts, key=lambda a: a["user"]), [
            {"user": "System", "domain": "upper.test", "size_mb": 1},
            {"user": "alice", "domain": "alice.test", "size_mb": 3},
            {"user": "bob", "domain": "bob.test", "size_mb": 1},
            {"user": "nodns", "domain": "", "size_mb": 1},
            {"user": "nohome", "domain": "nohome.test", "size_mb": 0},
        ])
        self.assertEqual(list(accounts[0]), ["user", "domain", "size_mb"])
        listing = standlib.source_sh("ls /var/cpanel/users")[1].split()
        self.assertEqual([a["user"] for a in accounts], [u for u in listing if u != "system"])
        self.assertEqual(recorder.calls[0][1], 300)

    def test_no_account_directory(self):
        self.assertEqual(cp.list_accounts(self.remote), [])

    def test_failures(self):
        wrong = hx_common.Remote(self.src.host, self.src.port, "root", "wrong password")
        with self.assertRaises(Exception) as caught:
            cp.list_accounts(wrong)
        self.assertIn("Permission denied", str(caught.exception))
        cases = [((1, "", "  \n"), "cannot list accounts"), ((2, "a|b|1\n", " ls: boom \n"), "ls: boom")]
        for result, message in cases:
            with self.subTest(message), self.assertRaises(Exception) as caught:
                cp.list_accounts(Canned(result))
            self.assertEqual(str(caught.exception), message)
        timeout = subprocess.TimeoutExpired(["ssh"], 300)
        with self.assertRaises(subprocess.TimeoutExpired):
            cp.list_accounts(Canned(error=timeout))

    def test_lines_that_are_not_accounts(self):
        out = "u1|d1.test|12\n|||\nbanner|x|y\nu2|d2.test|\n u3 | d3 | +7 \nsystem|h|1\na|b\r\nu4|d4|3\n"
        self.assertEqual(cp.list_accounts(Canned((0, out, ""))), [
            {"user": "u1", "domain": "d1.test", "size_mb": 12},
            {"user": "u2", "domain": "d2.test", "size_mb": 0},
            {"user": " u3 ", "domain": " d3 ", "size_mb": 7},
            {"user": "u4", "domain": "d4", "size_mb": 3},
        ])


if __name__ == "__main__":
    unittest.main()
