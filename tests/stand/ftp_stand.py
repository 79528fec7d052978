"""Pure-FTPd on the stand's target machine, for the tests of the FTP import.

    server = ftp_stand.FtpStand().start()   # pure-ftpd on 127.0.0.1, users from aaPanel's PureDB
    ftp = server.login("user", "password")  # an ftplib.FTP session, or ftplib's error
    server.stop()                           # by its pid

What runs: Debian's pure-ftpd in the foreground, on 127.0.0.1 at a free port, with its passive
ports on 127.0.0.1, no anonymous logins, every user chrooted to its home, and the users of the
PureDB file that aaPanel's Pure-FTPd reads (/www/server/pure-ftpd/etc/pureftpd.pdb), which it
opens anew at every login. aaPanel's pure-pw (/www/server/pure-ftpd/bin/pure-pw) is Debian's.

Only inside the stand.
"""

import ftplib
import os
import random
import socket
import subprocess
import time

PURE_FTPD = "/www/server/pure-ftpd"
PUREPW = PURE_FTPD + "/bin/pure-pw"
PUREDB = PURE_FTPD + "/etc/pureftpd.pdb"
PUREPASSWD = PURE_FTPD + "/etc/pureftpd.passwd"
STATE = "/tmp/hx-ftp"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _free_passive_ports(count=16):
    """A block of ports that are free now, below the kernel's range for outgoing connections, so
    that no connection of another test run takes one of them while the server waits on it."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    for _ in range(200):
        first = random.randrange(10000, low - count)
        try:
            for port in range(first, first + count):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", port))
        except OSError:
            continue
        return first, first + count - 1
    raise RuntimeError("no free block of passive ports")


class FtpStand(object):
    def __init__(self):
        self.process = None
        self.port = None

    def start(self):
        if os.environ.get("HX_STAND") != "1":
            raise RuntimeError("the FTP stand runs only inside the test stand")
        os.makedirs(STATE, exist_ok=True)
        self.port = _free_port()
        first, last = _free_passive_ports()
        log = open(os.path.join(STATE, "pure-ftpd.log"), "ab")
        self.process = subprocess.Popen(
            ["/usr/sbin/pure-ftpd", "-S", "127.0.0.1,%d" % self.port, "-l", "puredb:" + PUREDB,
             "-E", "-A", "-H", "-4", "-u", "1", "-p", "%d:%d" % (first, last), "-P", "127.0.0.1",
             "-f", "none"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("pure-ftpd exited with %s" % self.process.returncode)
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("pure-ftpd did not come up")

    def stop(self):
        if self.process is None:
            return
        self.process.terminate()   # by its pid
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None

    def login(self, user, password):
        """A logged-in session (the caller quits it); ftplib.error_perm when refused."""
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.port, timeout=20)
        try:
            ftp.login(user, password)
        except Exception:
            ftp.close()
            raise
        return ftp


def users():
    """The logins of aaPanel's Pure-FTPd password file, in file order."""
    try:
        with open(PUREPASSWD) as f:
            return [line.split(":", 1)[0] for line in f.read().splitlines() if line]
    except FileNotFoundError:
        return []


def reset():
    """No FTP accounts: an empty password file and no user database."""
    with open(PUREPASSWD, "w"):
        pass
    os.chmod(PUREPASSWD, 0o600)
    if os.path.exists(PUREDB):
        os.remove(PUREDB)
