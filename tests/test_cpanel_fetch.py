"""The download of a cPanel account: hx_cpanel.fetch_account over SSH against the stand's source,
with a /scripts/pkgacct stand-in that writes a real cpmove archive, fails after writing it, writes
none, floods its outputs or hangs; the texts of its errors, and what it leaves on either side."""

import os
import re
import shutil
import socket
import sys
import subprocess
import tarfile
import tempfile
import unittest

import hx_common
import hx_cpanel
import standlib

FETCH_ROOT = "/root/harbex_tmp"


def new_job():
    hx_common.ensure_dirs()
    return hx_common.new_job("cpanel_ssh", {})


def log_lines(jid):
    return [re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", line) for line in hx_common.tail_log(jid).splitlines()]


class FakeRemote(object):
    """Answers the packaging command with `packaged`; records every call."""

    host = "192.0.2.7"

    def __init__(self, packaged=(0, "", ""), copied=(0, "", "")):
        self.packaged, self.copied = packaged, copied
        self.calls = []

    def run(self, cmd, timeout=600):
        self.calls.append(("run", cmd, timeout))
        return self.packaged if "pkgacct" in cmd else (0, "", "")

    def rsync_from(self, src, dst, excludes=(), timeout=None, links=True):
        self.calls.append(("rsync_from", src, dst, timeout))
        if self.copied[0] == 0 and os.path.isdir(dst):
            open(os.path.join(dst, os.path.basename(src)), "w").close()
        return self.copied


class ArgumentsAndTextsTest(unittest.TestCase):
    def setUp(self):
        self.dl = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dl)

    def test_account_names(self):
        for user in ("", "Alice", "a.b", "a b", "a/b", "alice\n", "-h", "--help", "1abc", "_x", "ä", None, 7):
            with self.subTest(user=user):
                remote = FakeRemote()
                jid = new_job()
                with self.assertRaises(ValueError) as caught:
                    hx_cpanel.fetch_account(jid, remote, user, "/tmp")
                self.assertEqual(str(caught.exception), "bad account name")
                self.assertEqual((remote.calls, hx_common.tail_log(jid)), ([], ""))
        with self.assertRaises(ValueError):
            hx_cpanel.fetch_account(None, FakeRemote(), "-h", "/tmp")

    def test_commands_and_result(self):
        remote = FakeRemote()
        jid = new_job()
        self.assertEqual(hx_cpanel.fetch_account(jid, remote, "my-site_1", self.dl + "/"),
                         self.dl + "//cpmove-my-site_1.tar.gz")
        (_, look, look_timeout), (_, pack, pack_timeout), (_, src, dst, copy_timeout), (_, clean, clean_timeout) = \
            remote.calls
        attempts = "/root/harbex_tmp/my-site_1.%s." % jid
        self.assertEqual(look, 'for d in %s*; do [ -f "$d/packaged" ] && [ -f "$d/cpmove-my-site_1.tar.gz" ] && '
                               'printf \'%%s\\n\' "$d"; done; true' % attempts)
        work = re.match(r"rm -rf \S+; mkdir -p /root/harbex_tmp && mkdir -m 700 (%s[0-9a-f]{16}) && "
                        % re.escape(attempts), pack)
        self.assertTrue(work, pack)
        work = work.group(1)
        self.assertEqual(pack, "rm -rf %s*; mkdir -p /root/harbex_tmp && mkdir -m 700 %s && /scripts/pkgacct my-site_1 "
                               "%s > %s/pkgacct-my-site_1.log 2>&1; ls %s/cpmove-my-site_1.tar.gz && touch %s/packaged"
                         % (attempts, work, work, work, work, work))
        # The download ends too: within a day (and rsync's idle limit ends a stalled source).
        self.assertEqual((look_timeout, pack_timeout, copy_timeout, clean_timeout), (60, 7200, 86400, 60))
        self.assertEqual((src, dst), (work + "/cpmove-my-site_1.tar.gz", self.dl + "//"))
        self.assertEqual(clean, "rm -rf %s; rmdir /root/harbex_tmp 2>/dev/null; true" % work)
        self.assertEqual(log_lines(jid), ["Packaging cPanel account my-site_1 on 192.0.2.7 (pkgacct)...",
                                          "Downloading archive..."])
        second = FakeRemote()
        hx_cpanel.fetch_account(jid=new_job(), remote=second, user="my-site_1", dest_dir=self.dl)
        self.assertNotEqual(second.calls[1][1], pack)

    def test_failure_texts(self):
        for packaged, copied, message in [
            ((2, "out", "x" * 700 + " \n"), None, "pkgacct failed: " + "x" * 500),
            ((2, "listing said no", ""), None, "pkgacct failed: listing said no"),
            ((2, "listing said no", " \t\n"), None, "pkgacct failed: "),
            ((0, "", ""), (23, "ignored", "  rsync error: some files could not be transferred\n"),
             "download failed: rsync error: some files could not be transferred"),
            ((0, "", ""), (3, "ignored", ""), "download failed: "),
            ((0, "", ""), (1, "", "é" * 600), "download failed: " + "é" * 500),
        ]:
            with self.subTest(packaged=packaged, copied=copied):
                remote = FakeRemote(packaged, copied or (0, "", ""))
                with self.assertRaises(RuntimeError) as caught:
                    hx_cpanel.fetch_account(new_job(), remote, "alice", "/dl")
                self.assertEqual(str(caught.exception), message)
                # The source is tidied up on this path too.
                self.assertTrue(remote.calls[-1][1].startswith("rm -rf /root/harbex_tmp/alice."))
        # A copy cut short leaves the package for the next attempt, and says so.
        for code in (12, 20, 30, 35, 255):
            with self.subTest(code=code):
                jid = new_job()
                remote = FakeRemote(copied=(code, "", "rsync error: cut\n"))
                with self.assertRaises(RuntimeError) as caught:
                    hx_cpanel.fetch_account(jid, remote, "alice", "/dl")
                self.assertEqual(str(caught.exception), "download failed: rsync error: cut")
                self.assertEqual(remote.calls[-1][0], "rsync_from")
                self.assertEqual(log_lines(jid)[-1], "WARN  The download was cut short; the packaged account stays "
                                                     "on the source, and scanning again downloads the rest of it")

    def test_slow_clean_up_only_warns(self):
        class SlowCleanUp(FakeRemote):
            def run(self, cmd, timeout=600):
                if cmd.startswith("rm -rf") and "pkgacct" not in cmd:
                    raise subprocess.TimeoutExpired("ssh", timeout)
                return FakeRemote.run(self, cmd, timeout)
        jid = new_job()
        self.assertEqual(hx_cpanel.fetch_account(jid, SlowCleanUp(), "alice", self.dl), self.dl + "/cpmove-alice.tar.gz")
        lines = log_lines(jid)
        self.assertEqual(len(lines), 3)
        self.assertRegex(lines[2], r"^WARN  Could not remove /root/harbex_tmp/alice\.%s\.[0-9a-f]{16} on the source: "
                                   r"Command 'ssh' timed out after 60 seconds$" % re.escape(jid))


@unittest.skipUnless(standlib.in_stand(), "needs the test stand's source machine")
class SourceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import pkgacct_stand
        cls.pkgacct = pkgacct_stand
        pkgacct_stand.install()
        cls.src = standlib.source()
        standlib.install_source_key(hx_common.pubkey())

    def setUp(self):
        self.pkgacct.mode("ok")
        shutil.rmtree(standlib.source_path(FETCH_ROOT), ignore_errors=True)
        self.dest = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dest)

    def by_key(self):
        return hx_common.Remote(self.src.host, self.src.port, self.src.user)

    def by_password(self):
        return hx_common.Remote(self.src.host6, self.src.port, self.src.user, self.src.password)

    def assert_nothing_left(self, *kept):
        root = standlib.source_path(FETCH_ROOT)
        self.assertEqual(sorted(os.listdir(root)) if os.path.exists(root) else None, list(kept) or None)

    def fetch(self, remote=None, user="alice"):
        jid = new_job()
        path = hx_cpanel.fetch_account(jid, remote or self.by_key(), user, self.dest)
        return jid, path

    def test_download_by_key_and_by_password(self):
        for remote in (self.by_key(), self.by_password()):
            with self.subTest(host=remote.host):
                jid, path = self.fetch(remote)
                self.assertEqual(path, self.dest + "/cpmove-alice.tar.gz")
                with tarfile.open(path) as archive:
                    self.assertIn("cpmove-alice/homedir_paths", archive.getnames())
                self.assertEqual(log_lines(jid), ["Packaging cPanel account alice on %s (pkgacct)..." % remote.host,
                                                  "Downloading archive..."])
                self.assert_nothing_left()
                os.remove(path)

    def test_tool_modes(self):
        for mode in ("fail-after-writing", "noisy"):
            with self.subTest(mode=mode):
                self.pkgacct.mode(mode)
                _, path = self.fetch()
                self.assertTrue(tarfile.is_tarfile(path))
                self.assert_nothing_left()

    def test_no_archive_and_a_stale_one(self):
        self.pkgacct.mode("no-archive")
        with self.assertRaises(RuntimeError) as caught:
            self.fetch()
        self.assertRegex(str(caught.exception), r"^pkgacct failed: ls: cannot access '/root/harbex_tmp/alice\.[0-9a-f-]+\.[0-9a-f]{16}/"
                                                r"cpmove-alice\.tar\.gz': No such file or directory$")
        self.assert_nothing_left()
        # An archive that an earlier download left where pkgacct once wrote is never taken.
        stale = standlib.source_path(FETCH_ROOT + "/cpmove-alice.tar.gz")
        os.makedirs(os.path.dirname(stale))
        with open(stale, "wb") as f:
            f.write(b"stale")
        with self.assertRaises(RuntimeError):
            self.fetch()
        self.assertEqual(os.listdir(self.dest), [])
        self.assert_nothing_left("cpmove-alice.tar.gz")

    def test_an_archive_left_as_a_link(self):
        # The link names a root-only account archive of this server; the copy leaves the link out,
        # and one that an rsync keeping links brought is removed. Either way the scan says what the
        # source sent, and nothing is unpacked.
        secret = os.path.join(tempfile.mkdtemp(dir="/root"), "cpmove-alice.tar.gz")
        self.addCleanup(shutil.rmtree, os.path.dirname(secret))
        subprocess.run([sys.executable, self.pkgacct.GENERATOR, os.path.dirname(secret), "alice"], check=True,
                       stdout=subprocess.DEVNULL)
        os.chmod(secret, 0o600)
        self.pkgacct.mode("link " + secret)
        path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        bin_dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, bin_dir)
        with open(os.path.join(bin_dir, "rsync"), "w") as f:
            f.write('#!/bin/sh\nfor a do shift; [ "$a" = -- ] && set -- "$@" --links; '
                    'set -- "$@" "$a"; done\nexec %s "$@"\n' % shutil.which("rsync"))
        os.chmod(os.path.join(bin_dir, "rsync"), 0o755)
        for copier in ("rsync", "rsync --links"):
            with self.subTest(copier=copier):
                os.environ["PATH"] = path if copier == "rsync" else bin_dir + os.pathsep + path
                with self.assertRaises(RuntimeError) as caught:
                    self.fetch()
                self.assertEqual(str(caught.exception),
                                 "download failed: the archive that the source sent is not a regular file")
                self.assertEqual(os.listdir(self.dest), [])
                self.assert_nothing_left()

    def test_hanging_tool(self):
        self.pkgacct.mode("hang")
        remote = self.by_key()

        class QuickTimeOuts(object):
            host = remote.host

            def run(self, cmd, timeout=600):
                return remote.run(cmd, timeout=min(timeout, 3))

            def rsync_from(self, src, dst, excludes=(), timeout=None, links=True):
                return remote.rsync_from(src, dst, excludes, timeout, links)

        with self.assertRaises(subprocess.TimeoutExpired):
            self.fetch(QuickTimeOuts())
        self.assert_nothing_left()

    def test_download_cut_short_goes_on_in_the_same_job(self):
        remote = self.by_key()

        class CutShort(object):
            host = remote.host

            def run(self, cmd, timeout=600):
                return remote.run(cmd, timeout)

            def rsync_from(self, src, dst, excludes=(), timeout=None, links=True):
                return 30, "", "rsync error: timeout in data send/receive (code 30)\n"

        jid = new_job()
        with self.assertRaises(RuntimeError):
            hx_cpanel.fetch_account(jid, CutShort(), "alice", self.dest)
        kept = os.listdir(standlib.source_path(FETCH_ROOT))
        self.assertEqual(len(kept), 1)
        self.assertTrue(kept[0].startswith("alice.%s." % jid), kept)
        # Another job packages the account afresh and leaves this job's package alone.
        other = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, other)
        hx_cpanel.fetch_account(new_job(), self.by_key(), "alice", other)
        self.assert_nothing_left(*kept)
        # The job's next attempt copies the archive it packaged, without packaging it again.
        self.pkgacct.mode("no-archive")
        path = hx_cpanel.fetch_account(jid, self.by_key(), "alice", self.dest)
        with tarfile.open(path) as archive:
            self.assertIn("cpmove-alice/homedir_paths", archive.getnames())
        self.assertEqual(log_lines(jid)[-1], "The account that an earlier attempt packaged is still on %s: "
                                             "downloading the rest of it..." % remote.host)
        self.assert_nothing_left()

    def test_failed_copy(self):
        missing = os.path.join(self.dest, "missing", "deeper")
        jid = new_job()
        with self.assertRaises(RuntimeError) as caught:
            hx_cpanel.fetch_account(jid, self.by_key(), "alice", missing)
        self.assertTrue(str(caught.exception).startswith("download failed: "), str(caught.exception))
        self.assertIn("rsync", str(caught.exception))
        self.assertEqual(len(log_lines(jid)), 2)
        self.assert_nothing_left()

    def test_unreachable_source(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with self.assertRaises(RuntimeError) as caught:
            self.fetch(hx_common.Remote("127.0.0.1", port))
        self.assertRegex(str(caught.exception), r"^pkgacct failed: ssh: connect to host 127\.0\.0\.1 port \d+: Connection refused$")


if __name__ == "__main__":
    unittest.main()
