"""Where root cannot make namespaces (CAP_SYS_ADMIN dropped from the bounding set, and a seccomp
filter that refuses namespace creation as Docker's default profile does), a site's copy still
runs, received by a uid of its own within its limits, and nothing of that uid is left after it:
not the processes it left running, not its files in the shared writable folders. The receiver's
check says why copies run so."""
import json
import os
import subprocess
import sys
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import import_stand as st  # noqa: E402
from fixtures.receiver_leftovers import RECEIVER_UIDS, receiver_files, receiver_processes  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONFINE = [sys.executable, os.path.join(HERE, "fixtures", "without_namespaces.py")]
RECEIVER = "/www/server/panel/plugin/harbex/copy_receiver"
TARGET_RSYNC = "/usr/local/bin/rsync"
SESSIONS = "/var/lib/php/sessions"

# The receiving rsync copies, then leaves a process running, files in the shared writable
# folders and a shared memory segment behind.
LEAVING_RSYNC = """#!/bin/sh
[ "$(id -u)" != 0 ] || exec /usr/bin/rsync "$@"
/usr/bin/rsync "$@"; code=$?
setsid sleep 600 </dev/null >/dev/null 2>&1 &
for d in /tmp /var/tmp /dev/shm /run/lock %s; do echo left > $d/left-by-receiver 2>/dev/null; done
mkdir -p /tmp/left-dir/deep && echo x > /tmp/left-dir/deep/x
python3 -c 'import ctypes; ctypes.CDLL(None).shmget(0, 4096, 0o1600)'
exit $code
""" % SESSIONS

IMPORT = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, %r)
    import hx_import as hi, import_stand as st
    site = st.site_entry("s1", "bare.example", %r)
    jid = st.new_job()
    imp = hi.Importer(jid, {"source": "cpanel", "sites": [site]}, {"sites": ["s1"]}, {})
    imp._php = ["80"]
    report = imp.run()
    print(json.dumps({"errors": report["errors"], "log": st.job_log(jid)}))
""")

# A scan as the worker runs it, with a stand-in for the Plesk reader: its job log.
SCAN = textwrap.dedent("""
    import json, sys, types
    sys.path.insert(0, %r)
    plesk = types.ModuleType("hx_plesk")
    plesk.scan = lambda jid, remote, only: {"source": "plesk", "label": "Plesk", "sites": [], "databases": [],
                                            "ftp": [], "cron": []}
    sys.modules["hx_plesk"] = plesk
    import hx_worker as hw, worker_stand as ws
    hw.reach_source = lambda jid, p: None
    p = {"source": "plesk_ssh", "host": "127.0.0.1", "port": "22", "user": "root", "password": "pw"}
    jid = ws.new_job(p)
    hw.scan(jid, p)
    print(json.dumps(ws.log_lines(jid)))
""") % os.path.join(HERE, "fixtures", "worker")


class WithoutNamespacesTest(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)

    def test_the_check_says_why(self):
        done = subprocess.run(CONFINE + [RECEIVER, "check"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("refuses root the mount and PID namespaces", done.stdout)
        self.assertIn("Operation not permitted", done.stdout)
        self.assertIn("without CAP_SYS_ADMIN", done.stdout)
        plain = subprocess.run([RECEIVER, "check"], stdout=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual((plain.returncode, plain.stdout), (0, ""))

    def test_the_scan_says_so_once(self):
        for confined, warned in ((True, 1), (False, 0)):
            with self.subTest(confined=confined):
                done = subprocess.run((CONFINE if confined else []) + [sys.executable, "-c", SCAN],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                                      timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = json.loads(done.stdout.splitlines()[-1])
                said = [line for line in lines if line.startswith("WARN  Site copies will run without namespaces: "
                                                                  "the kernel refuses root the mount and PID")]
                self.assertEqual(len(said), warned, lines)

    def test_a_copy_runs_and_leaves_nothing_of_its_uid(self):
        src = "/www/backup/bare-source"
        subprocess.call(["rm", "-rf", src])
        self.addCleanup(subprocess.call, ["rm", "-rf", src])
        names = {"index.php": "<?php echo 1;", "sub/a.txt": "a", "caf\xe9.txt": "latin"}
        st.write_tree(src, {k: v for k, v in names.items() if k != "caf\xe9.txt"})
        with open(os.path.join(src.encode(), "caf\xe9.txt".encode("latin-1")), "w") as f:
            f.write("latin")
        os.link(src + "/index.php", src + "/sub/same.php")
        os.makedirs(SESSIONS, exist_ok=True)
        os.chmod(SESSIONS, 0o1733)
        with open(TARGET_RSYNC, "w") as f:
            f.write(LEAVING_RSYNC)
        os.chmod(TARGET_RSYNC, 0o755)
        self.addCleanup(os.remove, TARGET_RSYNC)
        done = subprocess.run(CONFINE + [sys.executable, "-c", IMPORT % (os.path.join(HERE, "fixtures", "import"), src)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout.splitlines()[-1])
        self.assertEqual(result["errors"], 0, result["log"])
        site = st.WWWROOT + "/bare.example"
        with open(site + "/sub/a.txt") as f:
            self.assertEqual(f.read(), "a")
        self.assertTrue(os.path.exists(os.path.join(site.encode(), "caf\xe9.txt".encode("latin-1"))))
        self.assertEqual(os.stat(site + "/index.php").st_ino, os.stat(site + "/sub/same.php").st_ino)
        self.assertEqual(receiver_processes(), [])
        self.assertEqual(receiver_files(["/tmp", "/var/tmp", "/dev/shm", "/run/lock", SESSIONS, "/www"]), [])
        with open("/proc/sysvipc/shm") as f:
            lines = f.read().splitlines()
        columns = lines[0].split()
        uids = [int(line.split()[columns.index("cuid")]) for line in lines[1:]]
        self.assertFalse([uid for uid in uids if uid in RECEIVER_UIDS])


if __name__ == "__main__":
    unittest.main()
