"""The local command runner sh and the size probe du_mb."""
import errno
import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import time
import types
import unittest

import hx_common as hc
from fixtures import host_clock
import tempfile

from fixtures.processes import WORKER, free_within, holders, job_lock_path, job_worker, marked, running


class ShTest(unittest.TestCase):
    def test_result_triple(self):
        self.assertEqual(hc.sh("echo a; echo b >&2; exit 3"), (3, "a\n", "b\n"))
        self.assertEqual(hc.sh(["printf", "x\r\ny\rz\r\n"]), (0, "x\ny\nz\n", ""))
        self.assertEqual(hc.sh(["sh", "-c", "printf '\\377\\342\\202x'"]), (0, "\ufffd\ufffdx", ""))
        self.assertEqual(hc.sh(["sh", "-c", "kill -9 $$"])[0], -9)
        self.assertEqual(hc.sh("true"), (0, "", ""))
        result = hc.sh(["echo", "a b", "$HOME", "*"])
        self.assertIsInstance(result, tuple)
        self.assertEqual(result, (0, "a b $HOME *\n", ""))

    def test_missing_program(self):
        with self.assertRaises(OSError) as caught:
            hc.sh(["no-such-program-x"])
        self.assertIn("no-such-program-x", str(caught.exception))
        code, out, err = hc.sh("no-such-program-x")
        self.assertEqual((code, out), (127, ""))
        self.assertIn("no-such-program-x", err)

    def test_nul_is_refused_with_a_reason(self):
        # Named by program and place, never by value: an environment value may be a password.
        cases = [(["printf", "%s", "a\0b"], None, "printf: argument 2 holds a NUL byte"),
                 ("echo a\0b", None, "echo: the command line holds a NUL byte"),
                 (["true"], {"SECRET": "pass\0word"}, "true: an environment variable holds a NUL byte")]
        for cmd, env, message in cases:
            with self.subTest(cmd=cmd):
                with self.assertRaises(ValueError) as caught:
                    hc.sh(cmd, env=env)
                self.assertEqual(str(caught.exception), message)

    def test_env(self):
        os.environ["HX_RUNNER_OUTER"] = "outer"
        before = dict(os.environ)
        code, out, _ = hc.sh("echo $HX_RUNNER_ONE/$HX_RUNNER_OUTER/$HOME", env={"HX_RUNNER_ONE": "one"})
        self.assertEqual(out, "one/outer/%s\n" % os.environ["HOME"])
        self.assertEqual(dict(os.environ), before)
        self.assertEqual(hc.sh(["sh", "-c", "echo $HX_RUNNER_OUTER"], env={"HX_RUNNER_OUTER": "new"})[1],
                         "new\n")
        self.assertEqual(hc.sh("echo $HX_RUNNER_OUTER", env={})[1], "outer\n")
        # Any mapping is a record of variables, not only a dict.
        self.assertEqual(hc.sh("echo $HX_RUNNER_ONE", env=types.MappingProxyType({"HX_RUNNER_ONE": "one"}))[1],
                         "one\n")

    def test_input(self):
        self.assertEqual(hc.sh(["cat"], input="caf\u00e9\nline2"), (0, "caf\u00e9\nline2", ""))
        self.assertEqual(hc.sh("wc -c", input=""), (0, "0\n", ""))
        # Without input the child reads the caller's standard input.
        read, write = os.pipe()
        os.write(write, b"from caller\n")
        os.close(write)
        saved = os.dup(0)
        os.dup2(read, 0)
        try:
            self.assertEqual(hc.sh(["cat"])[1], "from caller\n")
        finally:
            os.dup2(saved, 0)
            os.close(saved)
            os.close(read)

    def test_no_descriptors_leak_to_child(self):
        fd = os.dup2(os.open("/dev/null", os.O_RDONLY), 57)
        os.set_inheritable(fd, True)
        try:
            out = hc.sh(["ls", "/proc/self/fd"])[1].split()
            self.assertNotIn(str(fd), out)
        finally:
            os.close(fd)

    def test_timeout_with_background_child(self):
        start = time.time()
        with self.assertRaises(subprocess.TimeoutExpired) as caught:
            hc.sh("sleep 30 & sleep 20", timeout=1)
        self.assertLess(time.time() - start, 10)
        self.assertIn("sleep 30 & sleep 20", str(caught.exception))
        self.assertIn("1 seconds", str(caught.exception))
        with self.assertRaises(subprocess.TimeoutExpired) as caught:
            hc.sh(["sleep", "30"], timeout=0.5)
        self.assertEqual(caught.exception.cmd, ["sleep", "30"])
        self.assertEqual(caught.exception.timeout, 0.5)

    def test_timeout_ends_every_descendant(self):
        pids = "/tmp/runner_pids"
        # A background program, one it starts in turn, and the shell's own foreground program.
        with self.assertRaises(subprocess.TimeoutExpired):
            hc.sh("(sleep 300 & echo $! >> %s; wait) & echo $! >> %s; exec sleep 200" % (pids, pids), timeout=1)
        with open(pids) as f:
            started = [int(pid) for pid in f.read().split()]
        os.unlink(pids)
        self.assertEqual(len(started), 2)
        for pid in started:
            with self.subTest(pid=pid):
                self.assertFalse(running(pid))

    def test_background_child_holding_the_outputs(self):
        # The command has ended: what it printed comes back at once, however long the program it
        # left behind keeps the outputs open.
        for timeout in [None, 60]:
            with self.subTest(timeout=timeout):
                start = time.time()
                self.assertEqual(hc.sh("sleep 30 & echo $! > /tmp/runner_pid; echo done; echo e >&2; exit 4",
                                       timeout=timeout), (4, "done\n", "e\n"))
                self.assertLess(time.time() - start, 5)
                with open("/tmp/runner_pid") as f:
                    os.kill(int(f.read()), signal.SIGKILL)

    def test_every_command_has_a_time_limit(self):
        with host_clock.jump(1e9), self.assertRaises(subprocess.TimeoutExpired) as caught:
            hc.sh(["sleep", "30"])
        self.assertEqual(caught.exception.timeout, 24 * 3600)

    def test_flooding_output_is_capped(self):
        cap = 16 << 20
        # Error output is messages: past the cap its last bytes are kept.
        code, out, err = hc.sh("echo out; head -c 40000000 /dev/zero | tr '\\0' b >&2; echo END >&2", timeout=120)
        self.assertEqual((code, out), (0, "out\n"))
        self.assertEqual(len(err), cap)
        self.assertTrue(err.endswith("bbbEND\n"))
        # A cut inside a character starts the kept text at the next one.
        script = "import sys; sys.stderr.buffer.write(b'\\xc3\\xa9' * (9 << 20) + b'x')"
        code, _, err = hc.sh([sys.executable, "-c", script], timeout=120)
        self.assertEqual(code, 0)
        self.assertEqual((set(err[:-1]), err[-1], len(err)), ({"\u00e9"}, "x", cap // 2))

    def test_answer_past_the_cap_is_an_error(self):
        cap = 16 << 20
        self.assertEqual(len(hc.sh("head -c %d /dev/zero" % cap, timeout=120)[1]), cap)
        # One byte more, or a flood that never ends: the command is stopped at once, and its cut
        # answer never reaches a parser.
        for cmd, program in [("head -c %d /dev/zero" % (cap + 1), "head"),
                             (["yes"], "yes"),
                             ("HX_SECRET=s3cret yes", "yes"),
                             (["/usr/bin/env", "yes"], "env")]:
            with self.subTest(cmd=cmd):
                start = time.time()
                with self.assertRaises(Exception) as caught:
                    hc.sh(cmd, timeout=120)
                self.assertEqual(str(caught.exception),
                                 "the output of %s passed 16 MiB and was cut short, so it cannot be read" % program)
                self.assertLess(time.time() - start, 30)

    def test_timeout_not_hit(self):
        self.assertEqual(hc.sh("echo ok", timeout=30), (0, "ok\n", ""))


def read(path):
    with open(path) as f:
        return f.read()


# A job's command may run in a PID namespace of its own: a shell there learns its pid in this
# machine's numbers, which the test's checks use, from /proc.
OWN_PID = "read pid rest < /proc/self/stat; echo $pid"

STRAGGLERS = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "stragglers.py")]


class JobCommandTest(unittest.TestCase):
    """A job's commands: behind the guard that ends them with their worker."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.lock = job_lock_path()
        self.addCleanup(shutil.rmtree, os.path.dirname(self.lock))

    def in_a_job(self):
        fd = os.open(self.lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)
        os.environ["HX_JOB_LOCK_FD"] = str(fd)
        self.addCleanup(os.environ.pop, "HX_JOB_LOCK_FD")

    def wait_for(self, path, lines=1, seconds=30):
        deadline = time.time() + seconds
        while not (os.path.exists(path) and len(read(path).split()) >= lines):
            self.assertLess(time.time(), deadline, path)
            time.sleep(0.05)

    def stopped(self, cmd, by, ready=None, env=None, timeout=1):
        """Runs `cmd` in a job's worker and stops it: by its time-out, or by killing the worker once
        `ready` (a path or a list of them) exists. The worker lets go of its own lock once the runner has returned. Returns
        the time of the stop: the runner's return, or the kill."""
        returned = os.path.join(self.dir, "returned")
        code = ("import subprocess, time\ntry:\n    hc.sh(%r, timeout=%r, env=%r)\nexcept subprocess.TimeoutExpired:\n"
                "    pass\nos.close(fd)\nopen(%r, 'w').close()\ntime.sleep(1000)\n"
                % (cmd, timeout if by == "time-out" else 600, env, returned))
        worker = job_worker(self.lock, code)
        self.addCleanup(worker.wait)
        self.addCleanup(worker.kill)
        if by == "time-out":
            self.wait_for(returned, lines=0, seconds=timeout + 30)
            os.unlink(returned)
        else:
            for path in ready if isinstance(ready, list) else [ready]:
                self.wait_for(path, seconds=60)
            worker.kill()
            worker.wait()
        return time.time()

    def test_commands_end_with_their_worker(self):
        # A program that the command left in the background, one that it waits for, and the
        # command itself: none of them outlives a worker killed with SIGKILL.
        pids = os.path.join(self.dir, "pids")
        background = "sh -c '%s >> %s; exec sleep 300' &" % (OWN_PID, pids)
        for cmd in ["%s %s >> %s; sleep 200" % (background, OWN_PID, pids),
                    ["sh", "-c", "(%s wait) & %s >> %s; wait" % (background, OWN_PID, pids)]]:
            with self.subTest(cmd=cmd):
                worker = job_worker(self.lock, "hc.sh(%r, timeout=600)" % (cmd,))
                self.wait_for(pids, lines=2, seconds=10)
                worker.kill()
                worker.wait()
                self.assertTrue(free_within(self.lock, 10), holders(self.lock))
                started = [int(pid) for pid in read(pids).split()]
                os.unlink(pids)
                for pid in started:
                    self.assertFalse(running(pid), pid)

    def test_results_as_without_a_job(self):
        self.in_a_job()
        self.assertEqual(hc.sh("echo a; echo b >&2; exit 3"), (3, "a\n", "b\n"))
        self.assertEqual(hc.sh(["sh", "-c", "kill -9 $$"])[0], -9)
        self.assertEqual(hc.sh(["sh", "-c", "kill -TERM $$"])[0], -15)
        self.assertEqual(hc.sh(["cat"], input="in"), (0, "in", ""))
        self.assertEqual(hc.sh(["sh", "-c", "echo $HX_RUNNER_ONE"], env={"HX_RUNNER_ONE": "one"})[1], "one\n")
        for missing in (["no-such-program-x"], ["/no/such/program-x"]):
            with self.subTest(missing=missing), self.assertRaises(FileNotFoundError) as caught:
                hc.sh(missing)
            self.assertEqual(caught.exception.filename, missing[0])
        # Neither a file that may not be executed nor a script without its interpreter line runs.
        plain, script = os.path.join(self.dir, "plain"), os.path.join(self.dir, "script")
        for path, mode in ((plain, 0o644), (script, 0o755)):
            with open(path, "w") as f:
                f.write("echo ran\n")
            os.chmod(path, mode)
        with self.assertRaises(PermissionError):
            hc.sh([plain])
        with self.assertRaises(OSError) as caught:
            hc.sh([script])
        self.assertEqual((caught.exception.errno, caught.exception.filename), (errno.ENOEXEC, script))
        self.assertEqual(hc.sh("no-such-program-x")[0], 127)
        # The guard's descriptors are not the command's: it has its standard ones and the lock.
        code, out, _ = hc.sh([sys.executable, "-c",
                              "import os\nfds = []\nfor fd in range(256):\n    try:\n        os.fstat(fd)\n"
                              "        fds.append(fd)\n    except OSError:\n        pass\nprint(*fds)"])
        self.assertEqual(sorted(map(int, out.split())), sorted([0, 1, 2, int(os.environ["HX_JOB_LOCK_FD"])]))

    def test_time_out_asks_before_it_kills(self):
        # A job's command gets SIGTERM first, so that a copy can keep what arrived; one that
        # ignores it is killed a few seconds later.
        self.in_a_job()
        said = os.path.join(self.dir, "said")
        with self.assertRaises(subprocess.TimeoutExpired):
            hc.sh("trap 'echo stopped > %s; exit 1' TERM; sleep 100 & wait" % said, timeout=1)
        with open(said) as f:
            self.assertEqual(f.read(), "stopped\n")
        start = time.time()
        with self.assertRaises(subprocess.TimeoutExpired):
            hc.sh("trap '' TERM; sh -c '%s > %s; exec sleep 100' & wait" % (OWN_PID, said), timeout=1)
        self.assertLess(time.time() - start, 10)
        with open(said) as f:
            self.assertFalse(running(int(f.read())))

    def test_stop_waits_for_what_the_command_left(self):
        # As rsync's receiver does, a program that the command started finishes its work only
        # after the command itself has ended on SIGTERM: it is not killed meanwhile, whether the
        # time-out or the worker's end stopped the command.
        said, started = os.path.join(self.dir, "said"), os.path.join(self.dir, "started")
        inner = ("trap 'trap \"\" TERM; sleep 1; echo kept > %s; exit 1' TERM; %s > %s; sleep 100 & wait"
                 % (said, OWN_PID, started))
        cmd = "sh -c %s & wait" % shlex.quote(inner)
        for by in ("time-out", "worker"):
            with self.subTest(by=by):
                self.stopped(cmd, by, started)
                self.assertTrue(free_within(self.lock, 10), holders(self.lock))
                self.assertEqual(read(said), "kept\n")
                self.assertFalse(running(int(read(started))))
                os.unlink(said)
                os.unlink(started)

    def test_stop_reaches_what_left_the_session(self):
        # A program that the command started in a session of its own, holding the job's lock as
        # the command does, is stopped with the command, whichever stop it was.
        started = os.path.join(self.dir, "started")
        cmd = ("setsid sh -c '%s > %s; exec sleep 100' </dev/null >/dev/null 2>&1 & wait" % (OWN_PID, started))
        for by in ("time-out", "worker"):
            with self.subTest(by=by):
                stop = self.stopped(cmd, by, started)
                self.assertTrue(free_within(self.lock, stop + 10 - time.time()), holders(self.lock))
                self.assertFalse(running(int(read(started))))
                os.unlink(started)

    def test_stop_ends_the_whole_tree(self):
        # What the command left: a chain of 80 processes, each in a session of its own, and a
        # process whose main thread has ended while another runs (its stat shows a zombie). All
        # ignore SIGTERM and hold the job's lock; none of them outlives either stop by 10 s.
        chain, thread = os.path.join(self.dir, "chain"), os.path.join(self.dir, "thread")
        cmd = " ".join(map(shlex.quote, STRAGGLERS + ["chain", "80", chain])) + " & " + \
            " ".join(map(shlex.quote, STRAGGLERS + ["thread", thread])) + \
            " & while [ ! -e %s ] || [ ! -e %s ]; do sleep 0.05; done; sleep 100" % (chain, thread)
        for by in ("worker", "time-out"):
            with self.subTest(by=by):
                stop = self.stopped(cmd, by, [chain, thread], timeout=20)
                pids = [int(pid) for pid in read(chain).split()] + [int(read(thread))]
                self.assertEqual(len(pids), 81)
                self.assertTrue(free_within(self.lock, stop + 10 - time.time()), holders(self.lock))
                self.assertEqual([pid for pid in pids if running(pid)], [])
                os.unlink(chain)
                os.unlink(thread)

    def test_nothing_outruns_the_stop_in_a_full_process_table(self):
        # A process that forks and exits in a loop, each new one in a session of its own, and a
        # fork bomb of 300, among the hundreds of idle processes of a hosting server: after either
        # stop the lock is free within 10 s and nothing of the tree runs.
        idle = [subprocess.Popen(["sleep", "1000"]) for _ in range(400)]
        for process in idle:
            self.addCleanup(process.wait)
            self.addCleanup(process.kill)
        for kind, args in (("runaway", []), ("bomb", ["300"])):
            for by in ("time-out", "worker"):
                with self.subTest(kind=kind, by=by):
                    ready = os.path.join(self.dir, kind)
                    mark = "%s-%s-%d" % (kind, by, os.getpid())
                    cmd = " ".join(map(shlex.quote, STRAGGLERS + [kind] + args + [ready])) + "; sleep 100"
                    stop = self.stopped(cmd, by, ready, env={"HX_TREE": mark}, timeout=40)
                    self.assertTrue(os.path.exists(ready))
                    self.assertTrue(free_within(self.lock, stop + 10 - time.time()), holders(self.lock))
                    for _ in range(3):
                        self.assertEqual(marked(mark), [])
                        time.sleep(0.2)
                    for name in os.listdir(self.dir):
                        path = os.path.join(self.dir, name)
                        shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)

    def test_without_a_namespace_the_freeze_holds(self):
        # A worker without CAP_SYS_ADMIN gets no PID namespace for its commands: the job's log
        # says so once, and a stop still ends the tree the command left.
        chain = os.path.join(self.dir, "chain")
        cmd = " ".join(map(shlex.quote, STRAGGLERS + ["chain", "20", chain])) + " & sleep 100"
        code = "hc.sh('true')\nhc.sh('true')\nhc.sh(%r, timeout=600)" % cmd
        worker = subprocess.Popen(["setpriv", "--bounding-set=-sys_admin", sys.executable, "-c", WORKER, self.lock,
                                   "import hx_common as hc\n" + code])
        self.addCleanup(worker.wait)
        self.addCleanup(worker.kill)
        self.wait_for(chain)
        worker.kill()
        worker.wait()
        self.assertTrue(free_within(self.lock, 10), holders(self.lock))
        self.assertEqual([pid for pid in map(int, read(chain).split()) if running(pid)], [])
        log = read(os.path.join(os.path.dirname(self.lock), "job.log")).splitlines()
        self.assertEqual(len(log), 1, log)
        self.assertIn("WARN  This server gives the job's commands no PID namespace of their own (Operation not "
                      "permitted): a stopped command's processes are frozen and killed instead", log[0])


class DuTest(unittest.TestCase):
    def test_sizes(self):
        base = "/tmp/du_test"
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base + "/locked/inner")
        with open(base + "/big", "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024 - 200000))
        self.assertEqual(hc.du_mb(base), 3)
        self.assertEqual(hc.du_mb("/tmp/does-not-exist"), 0)
        self.assertIsInstance(hc.du_mb(base), int)
        # An unreadable subdirectory makes du exit 1 but it still prints a total.
        os.chmod(base + "/locked", 0)
        os.chmod(base, 0o755)
        nobody = pwd.getpwnam("nobody")
        pid = os.fork()
        if pid == 0:
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            os._exit(0 if hc.du_mb(base) == 3 else 1)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)


if __name__ == "__main__":
    unittest.main()
