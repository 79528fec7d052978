"""Remote: SSH and rsync access to the stand's source server, by key and by password."""
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import hx_common as hc
import standlib
from fixtures import host_clock
from fixtures.popen_recorder import RecordedPopen
from fixtures.processes import as_job_worker, free_within, holders, job_lock_path, job_worker, running

COMMON = ["-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=15",
          "-o", "ServerAliveInterval=30", "-o", "LogLevel=ERROR"]
KEY_MODE = ["-o", "BatchMode=yes", "-i", hc.KEY]
PASSWORD_MODE = ["-o", "PubkeyAuthentication=no",
                 "-o", "PreferredAuthentications=password,keyboard-interactive"]


def limited(cmd, seconds):
    """A matcher of the remote command that runs `cmd` on the source under its own limit of
    `seconds` (the command travels as it is, in a here-document)."""
    class Limited(object):
        def __eq__(self, text):
            found = re.match(r"s=\$\{SHELL:-/bin/sh\}\nif command -v timeout >/dev/null 2>&1; then set -- timeout -s KILL "
                             r"(\d+); fi\nexec \"\$@\" \"\$s\" /dev/fd/3 3<<'(HX_COMMAND_END_[0-9a-f]{16})'\n"
                             r"exec 3<&-; (.*)\n\2\Z", text, re.S)
            return bool(found) and found.group(3) == cmd and int(found.group(1)) == seconds

        def __repr__(self):
            return "<%r limited to %d s>" % (cmd, seconds)
    return Limited()


class RelayTest(unittest.TestCase):
    """The copy relay on its own: what the program sends arrives whole, and the relay leaves as
    the program left, whether the kernel moves the bytes by splice (pipes and sockets) or the relay
    carries them itself (an output opened for appending, which splice refuses)."""

    def relay(self, stdout, program_exit):
        data = os.urandom(3 << 20)
        # The program reads all that the relay hands it, then writes it back and ends as told.
        program = ("import sys; d = sys.stdin.buffer.read(); sys.stdout.buffer.write(d); "
                   "sys.stdout.flush(); sys.exit(%d)" % program_exit)
        relay = subprocess.Popen([hc.PLUGIN + "/copy_relay", "30", sys.executable, "-c", program],
                                 stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE)
        out, err = relay.communicate(data, timeout=60)
        return data, out, relay.returncode, err

    def test_bytes_arrive_whole_either_way(self):
        for program_exit in (0, 3):
            with self.subTest(way="pipes", exit=program_exit):
                data, out, code, err = self.relay(subprocess.PIPE, program_exit)
                self.assertEqual((code, out == data), (program_exit, True), err)
            with self.subTest(way="an output for appending", exit=program_exit), \
                    tempfile.TemporaryFile() as plain:
                appending = os.open("/proc/self/fd/%d" % plain.fileno(), os.O_WRONLY | os.O_APPEND)
                try:
                    data, _, code, err = self.relay(appending, program_exit)
                finally:
                    os.close(appending)
                plain.seek(0)
                self.assertEqual((code, plain.read() == data), (program_exit, True), err)


class ConstructionTest(unittest.TestCase):
    def fields(self, r):
        return (r.host, r.port, r.user, r.password)

    def test_defaults_and_modes(self):
        key = hc.Remote("src.example.org")
        self.assertEqual(self.fields(key), ("src.example.org", 22, "root", ""))
        self.assertEqual(key._ssh_opts(), COMMON + ["-p", "22"] + KEY_MODE)
        self.assertEqual((key._prefix(), key._env(), key.target()), ([], None, "root@src.example.org"))
        pw = hc.Remote("10.0.0.1", "", "", "s3cret")
        self.assertEqual(self.fields(pw), ("10.0.0.1", 22, "root", "s3cret"))
        self.assertEqual(pw._ssh_opts(), COMMON + ["-p", "22"] + PASSWORD_MODE)
        self.assertEqual((pw._prefix(), pw._env()), (["sshpass", "-e"], {"SSHPASS": "s3cret"}))
        self.assertEqual(hc.Remote.__doc__,
                         "SSH/rsync access to a source server, by key (default) or password (sshpass).")

    def test_ports(self):
        for port, stored in [("2222", 2222), (" 2222 ", 2222), (2222, 2222), ("0", 0), (0, 22),
                             ("", 22), (None, 22)]:
            with self.subTest(port=port):
                r = hc.Remote("h", port)
                self.assertEqual(r.port, stored)
                self.assertEqual(r._ssh_opts()[8:10], ["-p", str(stored)])
        for port in ["22x", "2 2", "0x16", "-"]:
            with self.subTest(port=port):
                with self.assertRaises(ValueError):
                    hc.Remote("h", port)

    def test_bad_hosts(self):
        for host in ["", None, "root@h", "a b", "a/b", "[::1]", "h\n", "h;true", "-oProxyCommand=x",
                     "-h", "h\u00e9"]:
            with self.subTest(host=host):
                with self.assertRaises(Exception) as caught:
                    hc.Remote(host, "not a port")
                self.assertEqual(str(caught.exception), "Invalid host")
        for host in ["::1", "fe80::1", "a-b_c.d", "127.0.0.1", "h-"]:
            with self.subTest(host=host):
                self.assertEqual(hc.Remote(host).host, host)

    def test_user_names_that_rsync_reads_as_more(self):
        # "x:y" would make rsync connect to x, "evil.example:" to a host never checked, and
        # "a/b" would turn the source into a local path.
        for user in ["x:y", "evil.example:", "a/b", "a@b", ":", "/"]:
            with self.subTest(user=user), RecordedPopen() as popen:
                for make in (lambda: hc.Remote("127.0.0.1", 22, user),
                             lambda: hc.Remote.from_params({"host": "127.0.0.1", "user": user})):
                    with self.assertRaises(Exception) as caught:
                        make().rsync_from("/etc/", "/tmp/x/")
                    self.assertEqual(str(caught.exception), "Invalid user name")
                self.assertEqual(popen.calls, [])
        for user in ["deploy", "web-1", "a.b_c", "", None]:
            with self.subTest(user=user):
                self.assertEqual(hc.Remote("h", 22, user).user, user or "root")

    def test_user_names_outside_the_allowed_characters(self):
        # ssh puts the login unquoted into a ProxyCommand or Match exec that uses %r or %u.
        for user in ["a$b", "a`b", "a;b", "a|b", "a%r", "a'b", 'a"b', "a(b)", "a&b", "a\\b", "a*b", "a b",
                     ".hidden", "-l", "\u00e9t\u00e9", "a" * 33]:
            with self.subTest(user=user), RecordedPopen() as popen:
                for make in (lambda: hc.Remote("127.0.0.1", 22, user),
                             lambda: hc.Remote.from_params({"host": "127.0.0.1", "user": user})):
                    with self.assertRaises(Exception) as caught:
                        make().run("true")
                    self.assertEqual(str(caught.exception), "Invalid user name")
                self.assertEqual(popen.calls, [])
        for user in ["root", "deploy.user", "web_1", "_apt", "0day", "a" * 32]:
            with self.subTest(user=user):
                self.assertEqual(hc.Remote("h", 22, user).user, user)

    def test_from_params(self):
        cases = [({"host": "h"}, ("h", 22, "root", "")),
                 ({"host": "h", "auth": "pw", "password": ""}, ("h", 22, "root", "")),
                 ({"host": "h", "port": "2222", "user": "admin", "password": "pw"}, ("h", 2222, "admin", "pw")),
                 ({"host": "h", "port": None, "user": None, "password": None}, ("h", 22, "root", "")),
                 ({"host": "h", "port": "", "user": ""}, ("h", 22, "root", ""))]
        for params, fields in cases:
            with self.subTest(params=params):
                self.assertEqual(self.fields(hc.Remote.from_params(params)), fields)
        self.assertEqual(hc.Remote.from_params({"host": "h", "auth": "pw", "password": ""})._prefix(), [])
        for params in [{}, {"host": None}, {"host": "a b", "port": "x"}]:
            with self.subTest(params=params):
                with self.assertRaises(Exception) as caught:
                    hc.Remote.from_params(params)
                self.assertEqual(str(caught.exception), "Invalid host")
        with self.assertRaises(ValueError):
            hc.Remote.from_params({"host": "h", "port": "x"})


@unittest.skipUnless(standlib.in_stand(), "needs the stand's source machine")
class SourceTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.src = standlib.source()
        if not getattr(SourceTestCase, "key_installed", False):
            standlib.install_source_key(hc.pubkey())
            SourceTestCase.key_installed = True

    def key_remote(self, host=None, **kw):
        return hc.Remote(host or self.src.host, self.src.port, **kw)

    def password_remote(self, host=None):
        return hc.Remote(host or self.src.host, str(self.src.port), "", self.src.password)

    def in_a_job(self):
        """Runs the rest of the test as a job's worker."""
        return as_job_worker(self)

    def limit_of(self, hanging_call):
        """The time-out, in seconds, with which a call that hangs ends."""
        with host_clock.jump(1e9), self.assertRaises(subprocess.TimeoutExpired) as caught:
            hanging_call()
        return caught.exception.timeout


class RunTest(SourceTestCase):
    def test_key_login(self):
        r = self.key_remote()
        cmd = "printf '%s\\n' " + shlex.quote("a b $HOME") + "; hostname"
        with RecordedPopen() as popen:
            result = r.run(cmd)
        self.assertEqual(result, (0, "a b $HOME\n%s\n" % self.src.hostname, ""))
        call = popen.only()
        self.assertEqual(call.args, ["ssh"] + COMMON + ["-p", str(self.src.port)] + KEY_MODE +
                         ["--", "root@127.0.0.1", limited(cmd, 610)])
        self.assertNotIn("SSHPASS", call.kw.get("env") or os.environ)
        self.assertEqual(self.limit_of(lambda: r.run("sleep 30")), 600)

    def test_answer_past_the_cap_is_an_error(self):
        # A Python caller of run() never gets the cut tail of an answer as if it were the answer,
        # and the message names ssh, also in a job.
        for remote, job in [(self.key_remote(), False), (self.password_remote(), False), (self.key_remote(), True)]:
            with self.subTest(password=remote.password != "", job=job):
                if job:
                    self.in_a_job()
                self.assertEqual(len(remote.run("head -c %d /dev/zero" % (16 << 20))[1]), 16 << 20)
                with self.assertRaises(Exception) as caught:
                    remote.run("head -c %d /dev/zero; echo END" % (17 << 20))
                self.assertEqual(str(caught.exception),
                                 "the output of ssh passed 16 MiB and was cut short, so it cannot be read")

    def test_password_login(self):
        r = self.password_remote()
        with RecordedPopen() as popen:
            result = r.run("echo $USER", 60)
        self.assertEqual(result, (0, "root\n", ""))
        call = popen.only()
        self.assertEqual(call.args, ["sshpass", "-e", "ssh"] + COMMON + ["-p", str(self.src.port)] +
                         PASSWORD_MODE + ["--", "root@127.0.0.1", limited("echo $USER", 70)])
        self.assertEqual(call.kw["env"]["SSHPASS"], self.src.password)
        self.assertEqual(self.limit_of(lambda: r.run("sleep 30", 60)), 60)
        self.assertNotIn("SSHPASS", os.environ)

    def test_command_ends_on_the_source_at_its_own_limit(self):
        # Once ssh is gone nothing here can end the command there: its own limit does, a little
        # after this side's; a command that never reads its input is ended so too.
        pidfile = "/root/limited.pid"
        self.addCleanup(standlib.source_sh, "rm -f " + pidfile)
        start = time.time()
        with self.assertRaises(subprocess.TimeoutExpired):
            self.key_remote().run("sleep 300 & echo $! > %s; wait" % pidfile, timeout=3)
        with open(standlib.source_path(pidfile)) as f:
            pid = int(f.read())
        deadline = start + 35
        while running(pid):
            self.assertLess(time.time(), deadline)
        self.assertGreater(time.time() - start, 12)
        # Quotes, here-document markers and a final line break of the command stay its own.
        for cmd in ["printf '%s\\n' \"it's\" EOF 'HX_COMMAND_END_0'", "cat <<'EOF'\nx\nEOF\n", "exit 3"]:
            with self.subTest(cmd=cmd):
                self.assertEqual(self.key_remote().run(cmd, 60), hc.sh(cmd))

    def test_killed_worker_leaves_nothing_holding_the_lock(self):
        # The command never ends on the source, and the worker is killed long before its own
        # time-out: what it started goes with it.
        lock = job_lock_path()
        self.addCleanup(shutil.rmtree, os.path.dirname(lock))
        for password in ("", self.src.password):
            with self.subTest(password=password != ""):
                worker = job_worker(lock, "hc.Remote(%r, %d, 'root', %r).run('sleep 1000', timeout=5)"
                                    % (self.src.host, self.src.port, password))
                deadline = time.time() + 10
                # Started: the guard in front of ssh (which closes what it inherits) holds the lock.
                while not [pid for pid, (comm, _) in holders(lock).items()
                           if comm in ("ssh", "sshpass", "child_guard")]:
                    self.assertLess(time.time(), deadline, holders(lock))
                    time.sleep(0.05)
                time.sleep(1)
                worker.kill()
                worker.wait()
                self.assertTrue(free_within(lock, 10), holders(lock))

    def test_ipv6(self):
        with RecordedPopen() as popen:
            self.assertEqual(self.key_remote(self.src.host6).run("echo six"), (0, "six\n", ""))
        self.assertIn("root@::1", popen.only().args)
        self.assertEqual(self.password_remote(self.src.host6).run("echo six")[0], 0)

    def test_failures_come_back_in_the_triple(self):
        self.assertEqual(self.key_remote().run("echo out; echo err >&2; exit 3"), (3, "out\n", "err\n"))
        code, out, err = self.key_remote(user="daemon").run("true")
        self.assertEqual(code, 255)
        self.assertIn("Permission denied", err)
        code, _, _ = hc.Remote(self.src.host, self.src.port, "root", "wrong").run("true")
        self.assertNotEqual(code, 0)
        closed = hc.Remote(self.src.host, 1)
        code, _, err = closed.run("true")
        self.assertEqual(code, 255)
        self.assertIn("Connection refused", err)

    def test_host_keys(self):
        known = "/root/.ssh/known_hosts"
        if os.path.exists(known):
            os.unlink(known)
        # A first-seen key is recorded without a warning on the error stream.
        self.assertEqual(self.key_remote().run("true"), (0, "", ""))
        with open(known) as f:
            self.assertIn(self.src.host_key.split()[1], f.read())
        # A key that differs from the recorded one is refused.
        other = tempfile.mkdtemp()
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other + "/k"], check=True)
        with open(other + "/k.pub") as f:
            wrong = " ".join(f.read().split()[:2])
        with open(known, "w") as f:
            f.write("[127.0.0.1]:%d %s\n" % (self.src.port, wrong))
        try:
            code, _, err = self.key_remote().run("true")
            self.assertEqual(code, 255)
            self.assertIn("Host key verification failed", err)
        finally:
            os.unlink(known)
            shutil.rmtree(other)

    def test_timeout(self):
        start = time.time()
        with self.assertRaises(subprocess.TimeoutExpired) as caught:
            self.key_remote().run("sleep 30", timeout=1)
        self.assertLess(time.time() - start, 15)
        self.assertEqual(caught.exception.timeout, 1)

    def test_programs_missing(self):
        path = os.environ["PATH"]
        os.environ["PATH"] = "/nonexistent"
        try:
            for call in (lambda: self.key_remote().run("true"),
                         lambda: self.password_remote().rsync_from("/etc/hostname", "/tmp/"),
                         lambda: self.key_remote().popen("true")):
                with self.subTest(call=call):
                    with self.assertRaises(OSError):
                        call()
        finally:
            os.environ["PATH"] = path


class LoginShellTest(SourceTestCase):
    """The command reaches the source's login shell as it is, whichever shell that is."""
    SHELLS = {"hxbash": "/bin/bash", "hxdash": "/bin/dash", "hxbusybox": "/usr/local/lib/hx-shells/ash"}

    @classmethod
    def setUpClass(cls):
        super(LoginShellTest, cls).setUpClass()
        ash = standlib.source_path(cls.SHELLS["hxbusybox"])
        os.makedirs(os.path.dirname(ash))
        os.symlink("/usr/bin/busybox", ash)
        for user, shell in cls.SHELLS.items():
            standlib.add_source_user(user, shell, hc.pubkey())

    def test_same_result_under_every_shell(self):
        many_lines = "".join("test -e /nonexistent/%05d || :\n" % i for i in range(2000))
        cases = [("printf '%s\\n' \"it's\" EOF 'HX_COMMAND_END_0'", (0, "it's\nEOF\nHX_COMMAND_END_0\n", "")),
                 ("cat <<'EOF'\n  a\\b $x  \nEOF\n", (0, "  a\\b $x  \n", "")),
                 ("echo out; echo err >&2; exit 3", (3, "out\n", "err\n")),
                 # No descriptor of the wrapper reaches the command's programs.
                 ("sh -c 'ls /proc/$$/fd; :'", (0, "0\n1\n2\n", "")),
                 # The source's own limit, a little past this side's.
                 ("tr '\\0' ' ' < /proc/$PPID/cmdline | cut -d' ' -f1-4", (0, "timeout -s KILL 70\n", "")),
                 # 70 KB in 2,000 lines: read in time linear in its size.
                 (many_lines + "echo many", (0, "many\n", ""))]
        for user, shell in sorted(self.SHELLS.items()):
            for cmd, result in cases:
                with self.subTest(shell=shell, cmd=cmd[:60]):
                    self.assertEqual(self.key_remote(user=user).run(cmd, 60), result)


class PopenTest(SourceTestCase):
    def test_streams_before_the_command_ends(self):
        with RecordedPopen() as popen:
            p = self.key_remote().popen("echo first; sleep 3; echo second; echo e >&2",
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertIsInstance(p, subprocess.Popen)
            self.assertEqual(p.stdout.readline(), b"first\n")
            self.assertIsNone(p.poll())
            out, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual((p.returncode, out, err), (0, b"second\n", b"e\n"))
        call = popen.only()
        self.assertEqual(call.args, ["ssh"] + COMMON + ["-p", str(self.src.port)] + KEY_MODE +
                         ["--", "root@127.0.0.1", "echo first; sleep 3; echo second; echo e >&2"])
        self.assertNotIn("SSHPASS", call.kw["env"])

    def test_the_jobs_lock_is_held_while_ssh_runs(self):
        # ssh closes what it inherits: something that waits for it must hold the job's lock, so
        # that a worker killed meanwhile leaves the job running until the command has ended.
        path = as_job_worker(self)
        for remote in (self.key_remote(), self.password_remote()):
            with self.subTest(password=remote.password != ""):
                p = remote.popen("echo started; sleep 3", stdout=subprocess.PIPE)
                try:
                    self.assertEqual(p.stdout.readline(), b"started\n")
                    others = {pid for pid in holders(path) if pid != os.getpid()}
                    self.assertTrue(others)
                    self.assertEqual(p.wait(timeout=30), 0)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    p.stdout.close()
                # What the command answers comes through whatever holds the lock.
                self.assertEqual(remote.run("echo out; echo err >&2; exit 3"), (3, "out\n", "err\n"))

    def test_leads_a_session_of_its_own(self):
        # A stream that is stopped ends ssh behind whatever started it, in a job and outside.
        for remote, job in [(self.key_remote(), False), (self.key_remote(), True), (self.password_remote(), True)]:
            with self.subTest(password=remote.password != "", job=job):
                if job:
                    self.in_a_job()
                p = remote.popen("echo started; sleep 30", stdout=subprocess.PIPE)
                try:
                    self.assertEqual(p.stdout.readline(), b"started\n")
                    self.assertEqual((os.getsid(p.pid), os.getpgid(p.pid)), (p.pid, p.pid))
                    ssh = [pid for pid, (comm, _) in self.descendants(p.pid).items() if comm == "ssh"]
                    self.assertEqual(len(ssh), 1)
                    os.killpg(p.pid, 9)
                    self.assertEqual(p.wait(timeout=30), -9)
                    deadline = time.time() + 5
                    while os.path.exists("/proc/%d" % ssh[0]):
                        self.assertLess(time.time(), deadline)
                        time.sleep(0.05)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    p.stdout.close()
                os.environ.pop("HX_JOB_LOCK_FD", None)

    @staticmethod
    def descendants(top):
        """The processes below `top` (and itself): {pid: (command name, parent)}."""
        found = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    head, tail = f.read().rsplit(")", 1)
                found[int(pid)] = (head.split("(", 1)[1], int(tail.split()[1]))
            except (OSError, IndexError):
                continue
        below, grown = {top}, True
        while grown:
            more = {pid for pid, (_, parent) in found.items() if parent in below} - below
            below |= more
            grown = bool(more)
        return {pid: found[pid] for pid in below if pid in found}

    def test_password_mode(self):
        with RecordedPopen() as popen:
            p = self.password_remote().popen("cat; exit 4", stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, universal_newlines=True)
        out, _ = p.communicate("piped\n", timeout=60)
        self.assertEqual((p.returncode, out), (4, "piped\n"))
        call = popen.only()
        self.assertEqual(call.args[:3], ["sshpass", "-e", "ssh"])
        self.assertEqual(call.kw["env"]["SSHPASS"], self.src.password)
        self.assertNotIn(self.src.password, " ".join(call.args))

    def test_own_environment_refused(self):
        with RecordedPopen() as popen:
            with self.assertRaises(TypeError):
                self.key_remote().popen("true", env={"A": "b"}, stdout=subprocess.PIPE)
        self.assertEqual(popen.calls, [])


def copy_call(popen):
    """The copy's own process among those recorded: the check of this server's rsync runs first."""
    copies = [call for call in popen.calls if call.args[-1:] != ["--version"]]
    if len(copies) != 1:
        raise AssertionError("expected one copy, got %d" % len(copies))
    return copies[0]


class RsyncTest(SourceTestCase):
    NAME = "/srv/it's a $dir & (more)"

    def setUp(self):
        self.remote_dir = standlib.source_path(self.NAME)
        for rel, text in [("a.txt", "a"), ("sub/b.txt", "b"), ("sub/skip.log", "l"),
                          ("cache/x", "x"), ("top.log", "t")]:
            path = os.path.join(self.remote_dir, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        self.local = tempfile.mkdtemp(prefix="copy to ")

    def tearDown(self):
        shutil.rmtree(self.remote_dir, ignore_errors=True)
        shutil.rmtree(self.local, ignore_errors=True)

    def tree(self, top):
        found = set()
        for dirpath, dirnames, filenames in os.walk(top):
            for name in filenames:
                found.add(os.path.relpath(os.path.join(dirpath, name), top))
        return found

    def rsync_args(self, remote, source, dst, excludes=(), idle=600):
        # ssh runs behind the relay that bounds the whole copy by the idle limit.
        shell = "%s/copy_relay %d ssh %s" % (hc.PLUGIN, idle, " ".join(remote._ssh_opts()))
        args = ["rsync", "-a", "--no-owner", "--no-group", "--no-devices", "--no-specials", "--sparse", "--chmod=o-w,ug-s",
                "--partial", "--timeout=%d" % idle, "-s", "-e", shell]
        for pattern in excludes:
            args += ["--exclude", pattern]
        return remote._prefix() + args + ["--", source, dst]

    def test_directory_with_excludes(self):
        r = self.key_remote()
        dst = self.local + "/"
        with RecordedPopen() as popen:
            result = r.rsync_from(self.NAME + "/", dst, ["*.log", "/cache"])
        self.assertEqual(result, (0, "", ""))
        self.assertEqual(self.tree(self.local), {"a.txt", "sub/b.txt"})
        call = copy_call(popen)
        self.assertEqual(call.args, self.rsync_args(r, "root@127.0.0.1:" + self.NAME + "/", dst,
                                                    ["*.log", "/cache"]))
        self.assertNotIn("'", call.args[call.args.index("-e") + 1])

    def test_nothing_special_or_foreign_arrives(self):
        os.mkfifo(os.path.join(self.remote_dir, "pipe"))
        os.mknod(os.path.join(self.remote_dir, "sub/null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        tool = os.path.join(self.remote_dir, "tool")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(tool, 0o6755)
        os.chmod(os.path.join(self.remote_dir, "sub"), 0o2775)
        # Nothing that others could change before the tree is given to its owner.
        os.chmod(os.path.join(self.remote_dir, "cache"), 0o777)
        os.chmod(os.path.join(self.remote_dir, "cache/x"), 0o666)
        os.chown(os.path.join(self.remote_dir, "a.txt"), 4321, 4321)
        self.assertEqual(self.key_remote().rsync_from(self.NAME + "/", self.local + "/")[0], 0)
        self.assertFalse(os.path.lexists(os.path.join(self.local, "pipe")))
        self.assertFalse(os.path.lexists(os.path.join(self.local, "sub/null")))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.local, "tool")).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.local, "sub")).st_mode), 0o775)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.local, "cache")).st_mode), 0o775)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.local, "cache/x")).st_mode), 0o664)
        for rel in ("a.txt", "tool", "sub", "sub/b.txt"):
            st = os.lstat(os.path.join(self.local, rel))
            self.assertEqual((st.st_uid, st.st_gid), (0, 0), rel)

    def test_directory_itself_without_excludes(self):
        r = self.key_remote()
        with RecordedPopen() as popen:
            self.assertEqual(r.rsync_from(self.NAME, self.local + "/")[0], 0)
        name = os.path.basename(self.NAME)
        self.assertEqual(self.tree(self.local),
                         {name + "/" + p for p in ("a.txt", "sub/b.txt", "sub/skip.log", "cache/x", "top.log")})
        self.assertEqual(copy_call(popen).args, self.rsync_args(r, "root@127.0.0.1:" + self.NAME, self.local + "/"))

    def test_ipv6_and_password(self):
        r = hc.Remote(self.src.host6, self.src.port, "root", self.src.password)
        with RecordedPopen() as popen:
            result = r.rsync_from(self.NAME + "/a.txt", self.local + "/", timeout=120)
        self.assertEqual(result, (0, "", ""))
        self.assertEqual(self.tree(self.local), {"a.txt"})
        call = copy_call(popen)
        self.assertEqual(call.args, self.rsync_args(r, "root@[::1]:" + self.NAME + "/a.txt", self.local + "/"))
        self.assertEqual(call.kw["env"]["SSHPASS"], self.src.password)

    def test_timeout(self):
        # The source's rsync is swapped for one that hangs.
        standlib.stand_in_source_program(self, "/usr/bin/rsync", "#!/bin/sh\nexec sleep 30\n")
        start = time.time()
        with self.assertRaises(subprocess.TimeoutExpired):
            self.key_remote().rsync_from(self.NAME + "/", self.local + "/", timeout=1)
        self.assertLess(time.time() - start, 15)
        # Without a time-out of its own a copy still ends, after a day.
        for kw, limit in [({}, 24 * 3600), ({"timeout": 120}, 120)]:
            with self.subTest(kw=kw):
                self.assertEqual(self.limit_of(lambda: self.key_remote().rsync_from(
                    self.NAME + "/", self.local + "/", **kw)), limit)

    def test_source_that_sends_nothing_ends_the_copy(self):
        # The source's rsync hangs without a word while ssh keeps the connection alive: rsync's
        # idle limit ends the copy as a failure, long before any overall limit.
        standlib.stand_in_source_program(self, "/usr/bin/rsync", "#!/bin/sh\nexec sleep 60\n")
        os.environ["HX_IDLE_LIMIT"] = "2"
        self.addCleanup(os.environ.pop, "HX_IDLE_LIMIT")
        for remote in (self.key_remote(), self.password_remote()):
            with self.subTest(password=remote.password != ""):
                start = time.time()
                with RecordedPopen() as popen:
                    code, _, err = remote.rsync_from(self.NAME + "/", self.local + "/")
                self.assertLess(time.time() - start, 20)
                # rsync's own limit, or the relay's before rsync has heard the source at all: rsync
                # then passes on the relay's code, or ends on the closed stream (12) first.
                self.assertIn(code, (12, 30, 124), err)
                if code != 30:
                    self.assertIn("the source stopped sending: nothing arrived for 2 seconds", err)
                self.assertIn("--timeout=2", copy_call(popen).args)

    def test_source_that_keeps_the_channel_open_ends_the_copy(self):
        # The source's rsync has sent everything, but something it left holds ssh's channel open:
        # rsync's own time-out no longer runs while it waits for ssh, and the relay ends the copy
        # once nothing has arrived for the idle limit, with its reason, in a job or not.
        rsync = os.path.realpath(standlib.source_path("/usr/bin/rsync"))[len(self.src.root):]
        standlib.stand_in_source_program(self, "/usr/bin/rsync",
                                         '#!/bin/sh\n(sleep 60 &)\nexec %s.real "$@"\n' % rsync)
        os.environ["HX_IDLE_LIMIT"] = "3"
        self.addCleanup(os.environ.pop, "HX_IDLE_LIMIT")
        for remote, job in ((self.key_remote(), False), (self.password_remote(), True)):
            with self.subTest(password=remote.password != "", job=job):
                if job:
                    self.in_a_job()
                start = time.time()
                code, _, err = remote.rsync_from(self.NAME + "/", self.local + "/", timeout=120)
                self.assertLess(time.time() - start, 3 + 10)
                self.assertNotEqual(code, 0)
                self.assertIn("the source stopped sending: nothing arrived for 3 seconds", err)

    def test_old_rsync_here_refuses_a_remote_copy(self):
        # A stand-in that names itself 3.2.7: the copy is refused before anything runs on the
        # source, with both versions, how to confirm a backport, and the file that confirms it.
        standin = "/usr/local/bin/rsync"
        self.assertLess(os.environ["PATH"].split(":").index("/usr/local/bin"),
                        os.environ["PATH"].split(":").index("/usr/bin"))
        with open(standin, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = --version ] && { echo "rsync  version 3.2.7  protocol version 31"; exit 0; }\n'
                    'exec /usr/bin/rsync "$@"\n')
        os.chmod(standin, 0o755)
        self.addCleanup(os.unlink, standin)
        confirmed = hc.PLUGIN + "/data/rsync_fixes_confirmed"
        self.addCleanup(lambda: os.path.exists(confirmed) and os.unlink(confirmed))
        with RecordedPopen() as popen, self.assertRaises(Exception) as caught:
            self.key_remote().rsync_from(self.NAME + "/", self.local + "/")
        message = str(caught.exception)
        for words in ("rsync is 3.2.7", "needs rsync 3.4.0 or newer", "apt changelog rsync", "CVE-2024-12087",
                      "echo 3.2.7 > " + confirmed):
            self.assertIn(words, message)
        self.assertEqual([call.args for call in popen.calls], [["rsync", "--version"]])
        self.assertEqual(os.listdir(self.local), [])
        # Confirmed for another version, or in a file that others may change: still refused.
        os.makedirs(os.path.dirname(confirmed), exist_ok=True)
        for text, mode in (("3.2.3\n", 0o644), ("3.2.7\n", 0o666)):
            with self.subTest(text=text, mode=oct(mode)):
                with open(confirmed, "w") as f:
                    f.write(text)
                os.chmod(confirmed, mode)
                with self.assertRaises(Exception):
                    self.key_remote().rsync_from(self.NAME + "/", self.local + "/")
        os.chmod(confirmed, 0o644)
        self.assertEqual(self.key_remote().rsync_from(self.NAME + "/", self.local + "/")[0], 0)
        self.assertEqual(self.tree(self.local), {"a.txt", "sub/b.txt", "sub/skip.log", "cache/x", "top.log"})

    def test_copy_cut_short_in_a_job_keeps_what_arrived(self):
        # By its time-out or by the end of its worker: rsync is asked to stop, keeps the partial
        # file, and the next copy goes on from it.
        big = os.path.join(self.remote_dir, "big")
        with open(big, "wb") as f:
            f.write(os.urandom(20 << 20))
        rsync = os.path.realpath(standlib.source_path("/usr/bin/rsync"))
        standlib.stand_in_source_program(self, "/usr/bin/rsync",
                                         '#!/bin/sh\nexec %s.real --bwlimit=500 "$@"\n' % rsync[len(self.src.root):])
        lock = self.in_a_job()
        arrived = os.path.join(self.local, "big")
        with self.assertRaises(subprocess.TimeoutExpired):
            self.key_remote().rsync_from(self.NAME + "/big", self.local + "/", timeout=2)
        self.assertTrue(0 < os.path.getsize(arrived) < 20 << 20, os.path.getsize(arrived))
        os.unlink(arrived)
        os.environ.pop("HX_JOB_LOCK_FD")
        worker = job_worker(lock, "hc.Remote(%r, %d).rsync_from(%r, %r)" % (self.src.host, self.src.port,
                                                                            self.NAME + "/big", self.local + "/"))
        deadline = time.time() + 20
        while not [name for name in os.listdir(self.local) if os.path.getsize(os.path.join(self.local, name))]:
            self.assertLess(time.time(), deadline)
            time.sleep(0.1)
        worker.kill()
        worker.wait()
        self.assertTrue(free_within(lock, 10), holders(lock))
        self.assertTrue(0 < os.path.getsize(arrived) < 20 << 20, os.listdir(self.local))
        os.rename(rsync + ".real", rsync)
        self.addCleanup(os.rename, rsync, rsync + ".real")
        self.assertEqual(self.key_remote().rsync_from(self.NAME + "/big", self.local + "/")[0], 0)
        with open(big, "rb") as f, open(arrived, "rb") as g:
            self.assertTrue(f.read() == g.read())

    def test_failure_comes_back_in_the_triple(self):
        code, _, err = self.key_remote().rsync_from("/no/such/dir/", self.local + "/")
        self.assertEqual(code, 23)
        self.assertIn("/no/such/dir", err)


if __name__ == "__main__":
    unittest.main()
