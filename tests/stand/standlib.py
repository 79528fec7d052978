"""Helpers for tests that run inside the stand (tests/stand/stand run).

Standard library only; works under every interpreter the tests run with.
"""

import os
import shutil
import subprocess

MYSQL = "/www/server/mysql/bin/mysql"
_SOURCE_ENV = {
    "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME": "/root",
    "USER": "root",
    "LOGNAME": "root",
    "SHELL": "/bin/bash",
    "LANG": "C.UTF-8",
}


def in_stand():
    return os.environ.get("HX_STAND") == "1"


def least_time(measure, bound, tries=3):
    """Calls `measure` (which returns (seconds, result)) until one call takes less than `bound`,
    at most `tries` times, and returns the quickest (seconds, result).

    CPU time still grows on a loaded machine (shared cores and caches, page reclaim), so one
    spike must not fail a time bound; a reader that is slow on every try still does.
    """
    best = None
    for _ in range(tries):
        seconds, result = measure()
        if best is None or seconds < best[0]:
            best = (seconds, result)
        if seconds < bound:
            break
    return best


class Source(object):
    """The source machine: where its sshd listens and who may log in."""

    def __init__(self, env):
        self.host = env["HX_SOURCE_HOST"]
        self.host6 = env["HX_SOURCE_HOST6"]
        self.port = int(env["HX_SOURCE_PORT"])
        self.user = env["HX_SOURCE_USER"]
        self.password = env["HX_SOURCE_PASSWORD"]
        self.root = env["HX_SOURCE_ROOT"]
        self.hostname = env["HX_SOURCE_HOSTNAME"]
        self.pid = int(env["HX_SOURCE_PID"])
        self.host_key = env["HX_SOURCE_HOST_KEY"]  # "ssh-ed25519 AAAA..."

    def params(self):
        """The connection's fields as the plug-in's page sends them (Remote.from_params)."""
        return {"host": self.host, "port": str(self.port), "user": self.user, "password": self.password}

    def __repr__(self):
        return "Source(%s@%s:%d, %s)" % (self.user, self.host, self.port, self.hostname)


def source():
    if "HX_SOURCE_PORT" not in os.environ:
        raise RuntimeError("this run has no source machine (stand run --source none?)")
    return Source(os.environ)


def _run(argv, input, timeout, env):
    if isinstance(input, str):
        input = input.encode()
    p = subprocess.run(argv, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL if input is None else None,
                       timeout=timeout, env=env)
    return (p.returncode, p.stdout.decode("utf-8", "replace"),
            p.stderr.decode("utf-8", "replace"))


def source_sh(cmd, input=None, timeout=60, args=()):
    """Runs a shell line as root inside the source machine, with `args` as its $1, $2, ...:
    (code, out, err)."""
    argv = ["nsenter", "-t", str(source().pid), "-m", "-u", "-r", "-w", "--",
            "/bin/sh", "-c", cmd, "sh"] + list(args)
    return _run(argv, input, timeout, dict(_SOURCE_ENV))


def source_path(path):
    """Where the source's absolute path is seen in the target."""
    if not path.startswith("/"):
        raise ValueError("not an absolute path: %r" % path)
    rel = os.path.normpath(path).lstrip("/")
    return os.path.join(source().root, rel) if rel else source().root


def stand_in_source_program(test, path, script):
    """Puts the shell `script` in place of the source's program at `path` (the real one waits
    beside it, with ".real" added to its name) until `test` ends."""
    program = os.path.realpath(source_path(path))
    test.assertTrue(program.startswith(source().root + "/"), program)
    os.rename(program, program + ".real")
    test.addCleanup(os.rename, program + ".real", program)
    with open(program, "w") as f:
        f.write(script)
    os.chmod(program, 0o755)


def install_source_key(pubkey_text):
    """Lets the key log in as root on the source."""
    code, out, err = source_sh(
        "umask 077 && mkdir -p /root/.ssh && chmod 700 /root/.ssh"
        " && cat >> /root/.ssh/authorized_keys && chmod 600 /root/.ssh/authorized_keys",
        input=pubkey_text.strip() + "\n")
    if code != 0:
        raise RuntimeError("installing the key on the source failed: " + err)


def add_source_user(name, shell, pubkey_text, path=None):
    """Makes the user `name` on the source, whose login shell is `shell`, and lets the key log in
    as it; with `path`, the key's logins get PATH set to it (sshd takes PATH from the key's
    options)."""
    options = 'environment="PATH=%s" ' % path if path else ""
    code, out, err = source_sh(
        "useradd -m -p '*' -s \"$1\" -- \"$2\" && home=$(getent passwd \"$2\" | cut -d: -f6)"
        " && install -d -m 700 -o \"$2\" -g \"$2\" \"$home/.ssh\""
        " && cat > \"$home/.ssh/authorized_keys\" && chown \"$2:\" \"$home/.ssh/authorized_keys\""
        " && chmod 600 \"$home/.ssh/authorized_keys\"",
        input=options + pubkey_text.strip() + "\n", args=[shell, name])
    if code != 0:
        raise RuntimeError("making the user %s on the source failed: %s" % (name, err))


def target_mysql_root_password():
    return os.environ["HX_MYSQL_ROOT_PASSWORD"]


def mysql(sql, db=None, timeout=120):
    """Runs sql with the real client as root on the target's MariaDB.

    Output is batch mode without column names. Returns (code, out, err).
    """
    argv = [MYSQL, "-uroot", "--socket=" + os.environ["HX_MYSQL_SOCKET"],
            "--batch", "--skip-column-names"]
    if db is not None:
        argv.append("--database=" + db)
    env = dict(os.environ, MYSQL_PWD=target_mysql_root_password())
    return _run(argv, sql, timeout, env)


def receiving_folder(test, name):
    """A fresh folder for a copy received by the unprivileged receiver: not made yet, in a new
    root-owned parent of mode 0700 (removed when `test` ends); outside /tmp, which the receiver's
    namespace hides."""
    parent = "/www/backup/" + name
    shutil.rmtree(parent, ignore_errors=True)
    os.mkdir(parent, 0o700)
    os.chmod(parent, 0o700)
    test.addCleanup(shutil.rmtree, parent, True)
    return parent + "/files"
