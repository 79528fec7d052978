"""Linux plumbing for the stand: namespaces, mounts, child processes.

Everything here is used by the stand runner on the host side, never by tests.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

CLONE_NEWNS = 0x00020000
CLONE_NEWUTS = 0x04000000
CLONE_NEWIPC = 0x08000000
CLONE_NEWPID = 0x20000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)
_libc.unshare.argtypes = [ctypes.c_int]
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_void_p]
_libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                        ctypes.c_ulong, ctypes.c_ulong]
_libc.sethostname.argtypes = [ctypes.c_char_p, ctypes.c_size_t]


class StandError(Exception):
    """The stand itself failed (as opposed to the test it runs)."""


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def unshare(flags):
    _check(_libc.unshare(flags), "unshare")


def make_rprivate():
    """Stop mount events from travelling between this namespace and its parent."""
    _check(_libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None),
           "mount --make-rprivate /")


def sethostname(name):
    raw = name.encode()
    _check(_libc.sethostname(raw, len(raw)), "sethostname")


def set_pdeathsig(sig):
    _check(_libc.prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0), "prctl(PR_SET_PDEATHSIG)")


def mount_ns_id(pid="self"):
    return os.readlink("/proc/%s/ns/mnt" % pid)


def run(argv, input=None):
    """Runs a setup command, raising StandError with its output on failure."""
    p = subprocess.run(argv, input=input, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    if p.returncode != 0:
        raise StandError("%s failed (%d): %s" % (
            " ".join(argv), p.returncode, p.stdout.decode(errors="replace").strip()))


def mount(*args):
    run(["mount"] + list(args))


def exit_code(status):
    """A wait status as a shell would report it (128+N for signal N)."""
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


def _reset_child_signals():
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGALRM,
                signal.SIGCHLD, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)


def in_root(root, func, *args):
    """Calls func(*args) in a child process chrooted into root.

    Writes into a machine go through here, so that absolute symbolic links
    in the machine resolve inside it and never on the host.
    """
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            _reset_child_signals()
            os.chroot(root)
            os.chdir("/")
            func(*args)
            code = 0
        except BaseException as e:  # report and leave, whatever it was
            sys.stderr.write("stand: setting up %s: %s\n" % (root, e))
        finally:
            sys.stderr.flush()
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise StandError("setting up %s failed" % root)


def spawn(argv, env, root=None, cwd="/", stdin=None, stdout=None, stderr=None,
          new_ns=0, hostname=None):
    """Starts argv in a child, optionally in new namespaces and a chroot.

    stdin/stdout/stderr are descriptors (None keeps ours). Returns the pid.
    """
    pid = os.fork()
    if pid == 0:
        try:
            _reset_child_signals()
            for fd, target in ((stdin, 0), (stdout, 1), (stderr, 2)):
                if fd is not None:
                    os.dup2(fd, target)
            if new_ns:
                unshare(new_ns)
                if new_ns & CLONE_NEWNS:
                    make_rprivate()
            if hostname:
                sethostname(hostname)
            if root:
                os.chroot(root)
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        except BaseException as e:
            try:
                os.write(2, ("stand: cannot start %s: %s\n" % (argv[0], e)).encode())
            finally:
                os._exit(127)
    return pid


class Children(object):
    """Reaps every child of the namespace's init and keeps the statuses."""

    def __init__(self):
        self.status = {}

    def _reaped(self, pid, status):
        self.status[pid] = status

    def poll(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            self._reaped(pid, status)

    def alive(self, pid):
        self.poll()
        return pid not in self.status

    def wait(self, pid, timeout=None):
        """Waits for pid; returns its wait status, or None on time-out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while pid not in self.status:
            if deadline is None:
                try:
                    p, status = os.waitpid(-1, 0)
                except ChildProcessError:
                    raise StandError("lost track of process %d" % pid)
                self._reaped(p, status)
            else:
                self.poll()
                if pid in self.status:
                    break
                if time.monotonic() >= deadline:
                    return None
                time.sleep(0.01)
        return self.status[pid]

    def stop(self, pids, grace):
        """SIGTERM, wait up to grace seconds, then SIGKILL; by process id."""
        pids = [p for p in pids if p and self.alive(p)]
        for p in pids:
            _kill(p, signal.SIGTERM)
        deadline = time.monotonic() + grace
        for p in pids:
            if self.wait(p, max(0.0, deadline - time.monotonic())) is None:
                _kill(p, signal.SIGKILL)
                self.wait(p, 10)


def _kill(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def kill_namespace_leftovers(proc_dir, children):
    """Kills, one by one, every process left in our pid namespace but us.

    proc_dir is a proc mounted from inside the namespace, so it lists only
    the run's own processes; the caller is the namespace's init (pid 1).
    """
    if os.getpid() != 1:
        raise StandError("refusing to sweep processes outside a pid namespace")
    for _ in range(20):
        left = [int(n) for n in os.listdir(proc_dir) if n.isdigit() and n != "1"]
        if not left:
            return
        for pid in left:
            _kill(pid, signal.SIGKILL)
        time.sleep(0.02)
        children.poll()
