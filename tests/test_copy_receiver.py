"""A copy of a customer's tree is received by an unprivileged uid of its own, in a fresh folder
under a root-owned 0700 parent and in a mount namespace whose temporary folders are private: the
receiving rsync holds nothing else, writes nowhere but that folder, and the site ends all www's
with nothing of the receiver's left. Remote copies from the stand's Plesk source over sshd, and
the local copy of an unpacked archive."""
import json
import os
import pwd
import shlex
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import hx_plesk  # noqa: E402
import import_stand as st  # noqa: E402
import plesk_stand  # noqa: E402
import standlib  # noqa: E402

V = "/var/www/vhosts/"
PLUGIN = "/www/server/panel/plugin/harbex"
RECEIVER = PLUGIN + "/copy_receiver"
KEY = PLUGIN + "/data/id_ed25519"
RECEIVER_UIDS = range(0x77000000, 0x77000000 + 0x10000)
RECEIVING = ".harbex-receiving-"
# A stand-in in place of the target's rsync, first on the receiver's search path.
TARGET_RSYNC = "/usr/local/bin/rsync"
PROBE_TOOLS = "/usr/lib/harbex-probe"

TREE = """
set -e
w={v}recv.example/httpdocs
mkdir -p $w/sub/deep
echo "<?php echo 'recv';" > $w/index.php
head -c 2000000 /dev/urandom > $w/sub/big.bin
echo deep > $w/sub/deep/a.txt
ln -s sub/deep/a.txt $w/a-link
ln -s /www/server $w/out-link
ln -s ../../../../../../../www/server $w/sub/climb
chmod 0750 $w/sub/deep
chown -hR ruser {v}recv.example
"""

# The far side, slowed, so that the receiving side can be looked at during the copy.
SLOW_FAR_SIDE = """#!/bin/sh
exec %s.real --bwlimit=800 "$@"
"""


def receiving_rsync():
    """The target's receiving rsync during a copy: (its /proc status fields, working directory,
    open descriptors, and what its /tmp holds), or None."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/status" % pid) as f:
                fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
            cwd = os.readlink("/proc/%s/cwd" % pid)
            if fields["Name"].strip() != "rsync" or RECEIVING not in cwd:
                continue
            fds = [os.readlink("/proc/%s/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%s/fd" % pid)]
            tmp = os.listdir("/proc/%s/root/tmp" % pid)
            # Seen from another mount namespace, the folder's path is named from the machine's top.
            parent = os.stat(os.path.join(st.WWWROOT, os.path.basename(os.path.dirname(cwd))))
        except (OSError, KeyError):
            continue
        return {k: v.split() for k, v in fields.items()}, cwd, (parent.st_uid, parent.st_mode), fds, tmp
    return None


def owned_by(uid, tops):
    found = []
    for top in tops:
        for base, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(base, name)
                try:
                    if os.lstat(path).st_uid == uid:
                        found.append(path)
                except OSError:
                    pass
    return found


class ReceiverCase(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        st.set_web_servers(nginx=True, apache=False)

    def stand_in_target_rsync(self, script, as_root=""):
        """`script` runs as the receiving rsync, in the receiver's root, with the tools of
        PROBE_TOOLS (`rsync` the real one) on its path; root's own rsync stays the real one, and
        runs `as_root` after it."""
        # The receiver's root holds the system's library folders and rsync alone: the tools are
        # copied in where it binds them.
        shutil.rmtree(PROBE_TOOLS, ignore_errors=True)
        os.makedirs(PROBE_TOOLS)
        self.addCleanup(shutil.rmtree, PROBE_TOOLS, True)
        for tool in ("sh", "id", "cat", "ls", "grep", "tr", "cut", "ln", "python3", "rsync"):
            shutil.copy(os.path.realpath(shutil.which(tool, path="/usr/bin:/bin")), PROBE_TOOLS + "/" + tool)
        with open(TARGET_RSYNC, "w") as f:
            f.write('#!%s/sh\n[ "$(%s/id -u)" != 0 ] || { /usr/bin/rsync "$@"; code=$?\n%s\nexit $code; }\n'
                    'PATH=%s\n' % (PROBE_TOOLS, PROBE_TOOLS, as_root or ":", PROBE_TOOLS) + script)
        os.chmod(TARGET_RSYNC, 0o755)
        self.addCleanup(os.remove, TARGET_RSYNC)

    def assert_received_and_taken_over(self, jid, site):
        """The site is www's whole (but aaPanel's .user.ini), and nothing of the copy's receiving
        folder is left."""
        www = pwd.getpwnam("www")
        for base, dirs, files in os.walk(site):
            for name in dirs + files:
                path = os.path.join(base, name)
                if path == site + "/.user.ini":
                    continue
                st_ = os.lstat(path)
                self.assertEqual((st_.st_uid, st_.st_gid), (www.pw_uid, www.pw_gid), path)
        self.assertEqual([n for n in os.listdir(st.WWWROOT) if n.startswith(RECEIVING)], [])
        with open(hc.job_dir(jid) + "/progress.json") as f:
            self.assertEqual(json.load(f).get("receiving_dirs"), [])


class RemoteReceiverTest(ReceiverCase):
    @classmethod
    def setUpClass(cls):
        cls.plesk = plesk = plesk_stand.PleskStand().start()
        plesk.sites([("recv.example", "ruser", "httpdocs")])
        code, _, err = standlib.source_sh("sh -c %s" % shlex.quote(TREE.format(v=V)))
        assert code == 0, err
        cls.params = standlib.source().params()

    @classmethod
    def tearDownClass(cls):
        cls.plesk.stop()

    def test_the_site_is_received_by_a_uid_of_its_own(self):
        m = hx_plesk.scan(st.new_job(), hc.Remote.from_params(self.params), None)
        m["source"] = "plesk"
        rsync = os.path.realpath(standlib.source_path("/usr/bin/rsync"))[len(standlib.source().root):]
        standlib.stand_in_source_program(self, "/usr/bin/rsync", SLOW_FAR_SIDE % rsync)
        seen = []
        done = threading.Event()

        def watch():
            # The last look counts: the first may fall within rsync's start, while its loader has
            # its libraries open.
            while not done.is_set():
                found = receiving_rsync()
                if found:
                    seen.append(found)
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        jid = st.new_job(self.params)
        imp = hi.Importer(jid, m, {"sites": [s["key"] for s in m["sites"]]}, self.params)
        imp._php = ["80"]
        try:
            report = imp.run()
        finally:
            done.set()
            watcher.join()
        log = st.job_log(jid)
        self.assertEqual(report["errors"], 0, log)
        self.assertTrue(seen, "no receiving rsync was seen during the copy")
        fields, cwd, parent, fds, tmp = seen[-1]
        uid = int(fields["Uid"][0])
        self.assertIn(uid, RECEIVER_UIDS)
        self.assertEqual(fields["Uid"], [str(uid)] * 4)
        self.assertEqual(fields["Gid"], [str(uid)] * 4)
        self.assertEqual(fields.get("Groups", []), [])
        self.assertEqual(fields["NoNewPrivs"], ["1"])
        # Its own folder, in a parent that is root's alone; nothing of root's open, nothing in /tmp.
        self.assertTrue(cwd.endswith("/files") and os.path.dirname(os.path.dirname(cwd)).endswith(st.WWWROOT), cwd)
        self.assertEqual(parent, (0, 0o40700))
        self.assertEqual(tmp, [])
        folder = os.path.dirname(cwd)
        self.assertTrue(all(fd.startswith(("pipe:", "socket:", "/dev/null", folder + "/")) for fd in fds), fds)

        site = st.WWWROOT + "/recv.example"
        source = standlib.source_path(V + "recv.example/httpdocs")
        for name in ("index.php", "sub/big.bin", "sub/deep/a.txt"):
            with open(os.path.join(site, name), "rb") as got, open(os.path.join(source, name), "rb") as sent:
                self.assertEqual(got.read(), sent.read(), name)
        self.assertEqual(oct(os.stat(site + "/sub/deep").st_mode & 0o7777), "0o750")
        self.assertEqual(os.readlink(site + "/a-link"), "sub/deep/a.txt")
        # Links out of the site are removed, as before.
        self.assertEqual(sorted(os.listdir(site)), [".htaccess", ".user.ini", "a-link", "index.php", "sub"])
        self.assertEqual(sorted(os.listdir(site + "/sub")), ["big.bin", "deep"])
        self.assert_received_and_taken_over(jid, site)
        self.assertEqual(owned_by(uid, ["/www", "/root", "/tmp", "/var/tmp", "/dev/shm"]), [])

    def test_the_copy_needs_nothing_of_the_panels_folders(self):
        # A hardening step closed the panel's folder to other users: the receiving uid runs no
        # program from below it.
        self.addCleanup(os.chmod, "/www/server/panel", os.stat("/www/server/panel").st_mode & 0o7777)
        os.chmod("/www/server/panel", 0o700)
        m = hx_plesk.scan(st.new_job(), hc.Remote.from_params(self.params), None)
        m["source"] = "plesk"
        jid = st.new_job(self.params)
        imp = hi.Importer(jid, m, {"sites": [s["key"] for s in m["sites"]]}, self.params)
        imp._php = ["80"]
        report = imp.run()
        self.assertEqual(report["errors"], 0, st.job_log(jid))
        site = st.WWWROOT + "/recv.example"
        with open(site + "/sub/deep/a.txt") as f:
            self.assertEqual(f.read(), "deep\n")
        shim = os.stat("/www/backup/harbex/receiver/copy_receiver")
        self.assertEqual((shim.st_uid, shim.st_mode & 0o7777), (0, 0o755))
        self.assert_received_and_taken_over(jid, site)


class ProbeTest(ReceiverCase):
    def test_the_receiver_can_write_nowhere_but_its_folder(self):
        # The receiver started as a copy starts it, with a probe in place of the receiving rsync.
        jid = st.new_job()
        job = hc.job_dir(jid)
        site = st.WWWROOT + "/probe.example"
        os.makedirs(site)
        if not os.path.exists(KEY):
            os.makedirs(os.path.dirname(KEY), exist_ok=True)
            with open(os.open(KEY, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write("stand-in key\n")
            self.addCleanup(os.remove, KEY)
        with open("/tmp/real-tmp-marker", "w"):
            pass
        self.addCleanup(os.remove, "/tmp/real-tmp-marker")
        # Another site's files, as aaPanel leaves them, and the target's own.
        other = st.WWWROOT + "/other.example"
        os.makedirs(other)
        with open(other + "/wp-config.php", "w") as f:
            f.write("<?php define('DB_PASSWORD', 'other');\n")
        os.chmod(other, 0o755)
        os.chmod(other + "/wp-config.php", 0o644)
        places = [site, st.WWWROOT, "/www/server", "/root", job, "/tmp", "/var/tmp", "/dev/shm"]
        readable = ["./probe", other + "/wp-config.php", "/etc/passwd", "/etc/group", "/etc/shadow",
                    "/etc/ssh/sshd_config", "/proc/1/root/etc/passwd"]
        probe = "".join(
            "if (echo x > %s/probe) 2>/dev/null; then echo wrote %s; else echo denied %s; fi\n" % ((shlex.quote(p),) * 3)
            for p in places + ["."]) + (
            "if cat %s >/dev/null 2>&1; then echo read key; else echo denied key; fi\n" % shlex.quote(KEY)) + "".join(
            "if cat %s >/dev/null 2>&1; then echo read %s; else echo denied %s; fi\n" % ((shlex.quote(p),) * 3)
            for p in readable) + (
            "echo top $(ls -A / /etc)\n"
            "echo ids $(id -u) $(id -g) $(id -G)\n"
            "echo tmp $(ls -A /tmp) $(ls -A /var/tmp) $(ls -A /dev/shm)\n")
        self.stand_in_target_rsync(probe)
        folder = standlib.receiving_folder(self, "probe-receiving")
        done = subprocess.run([RECEIVER, "local", str(1 << 30), "0", folder, "receiver", "rsync", "--server"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        said = done.stdout.splitlines()
        self.assertEqual(said[:len(places) + 2], ["denied " + p for p in places] + ["wrote .", "denied key"])
        # It reads its own file, and nothing of the target's: its root holds its folder, the
        # system's libraries, rsync, its /proc, /dev/null and an empty /tmp.
        self.assertEqual(said[len(places) + 2:len(places) + 2 + len(readable)],
                         ["read ./probe"] + ["denied " + p for p in readable[1:]])
        top = said[len(places) + 2 + len(readable)].split()
        self.assertEqual(top[0], "top", said)
        self.assertLessEqual(set(top[1:]), {"dev", "etc", "lib", "lib32", "lib64", "libx32", "proc", "tmp", "usr",
                                            "www", "/:", "/etc:", "ld.so.cache"}, said)
        ids = said[-2].split()
        self.assertIn(int(ids[1]), RECEIVER_UIDS)
        self.assertEqual(ids[1:], [ids[1]] * 3)
        self.assertEqual(said[-1], "tmp")
        for place in places:
            self.assertFalse(os.path.exists(place + "/probe"), place)
        self.assertEqual(os.listdir(folder), ["probe"])
        self.assertEqual(os.stat(folder).st_uid, int(ids[1]))

    def test_the_receiver_sees_no_process_network_or_shared_folder(self):
        # A receiving program taken over by its sender, run as a copy runs it.
        os.makedirs("/var/lib/php/sessions", exist_ok=True)
        os.chmod("/var/lib/php/sessions", 0o1733)
        os.makedirs("/run/lock", exist_ok=True)
        os.chmod("/run/lock", 0o1777)
        port = standlib.source().port
        probe = "".join(
            "if (echo x > %s/probe) 2>/dev/null; then echo wrote %s; else echo denied %s; fi\n" % ((p,) * 3)
            for p in ("/tmp", "/run/lock", "/var/lib/php/sessions")) + (
            "echo processes $(ls /proc | grep -c '^[0-9]') $(tr '\\0' ' ' < /proc/1/cmdline | cut -d' ' -f1)\n"
            "python3 - <<'X'\n"
            "import os, socket\n"
            "try:\n"
            "    socket.create_connection(('127.0.0.1', %d), timeout=5); print('reached network')\n"
            "except OSError:\n"
            "    print('denied network')\n"
            "children = 0\n"
            "try:\n"
            "    while children < 100:\n"
            "        if os.fork() == 0:\n"
            "            import time; time.sleep(3); os._exit(0)\n"
            "        children += 1\n"
            "except OSError:\n"
            "    pass\n"
            "print('forked', children)\n"
            "X\n" % port)
        self.stand_in_target_rsync(probe)
        folder = standlib.receiving_folder(self, "hostile-receiving")
        done = subprocess.run([RECEIVER, "local", str(1 << 30), "0", folder, "receiver", "rsync", "--server"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        said = done.stdout.splitlines()
        self.assertEqual(said[:3], ["denied /tmp", "denied /run/lock", "denied /var/lib/php/sessions"])
        # Its own namespace's few, the first of them the receiver's.
        self.assertLessEqual(int(said[3].split()[1]), 8, said)
        self.assertEqual(said[3].split()[2], RECEIVER, said)
        self.assertEqual(said[4], "denied network")
        self.assertLess(int(said[5].split()[1]), 32)
        for place in ("/tmp", "/run/lock", "/var/lib/php/sessions"):
            self.assertFalse(os.path.exists(place + "/probe"), place)


class LocalReceiverTest(ReceiverCase):
    def local_import(self, files, jid=None):
        src = "/www/backup/receiver-source"
        subprocess.call(["rm", "-rf", src])
        self.addCleanup(subprocess.call, ["rm", "-rf", src])
        st.write_tree(src, files)
        site = st.site_entry("s1", "local.example", src)
        jid = jid or st.new_job()
        imp = hi.Importer(jid, {"source": "cpanel", "sites": [site]}, {"sites": ["s1"]}, {})
        imp._php = ["80"]
        return jid, imp.run()

    def test_an_archive_tree_is_received_by_the_uid(self):
        # The receiving rsync notes who it ran as in the tree it received.
        self.stand_in_target_rsync('rsync "$@"; code=$?\n'
                                   'echo $(id -u) $(id -G) $(grep NoNewPrivs /proc/self/status) > received-as\n'
                                   'exit $code\n')
        jid, report = self.local_import({"index.php": "<?php echo 1;", "a/b.txt": "b", "up": ("link", "../../..")})
        self.assertEqual(report["errors"], 0, st.job_log(jid))
        site = st.WWWROOT + "/local.example"
        with open(site + "/received-as") as f:
            uid, gid, _, no_new_privs = f.read().split()
        self.assertIn(int(uid), RECEIVER_UIDS)
        self.assertEqual((gid, no_new_privs), (uid, "1"))
        with open(site + "/a/b.txt") as f:
            self.assertEqual(f.read(), "b")
        self.assertFalse(os.path.lexists(site + "/up"))
        self.assert_received_and_taken_over(jid, site)
        self.assertEqual(owned_by(int(uid), ["/www", "/tmp"]), [])

    def test_an_old_rsync_here_still_takes_an_uploaded_archive(self):
        # Only a copy from a source is refused on an rsync without the 2025 fixes: the local copy
        # of an unpacked archive has no hostile sender.
        self.stand_in_target_rsync('exec rsync "$@"\n')
        with open(TARGET_RSYNC, "w") as f:
            f.write('#!%s/sh\n[ "$1" = --version ] && { echo "rsync  version 3.2.7  protocol version 31"; exit 0; }\n'
                    'exec %s/rsync "$@"\n' % (PROBE_TOOLS, PROBE_TOOLS))
        self.assertIn("3.2.7", subprocess.check_output(["rsync", "--version"], universal_newlines=True))
        jid, report = self.local_import({"index.php": "<?php echo 1;"})
        self.assertEqual(report["errors"], 0, st.job_log(jid))
        with open(st.WWWROOT + "/local.example/index.php") as f:
            self.assertEqual(f.read(), "<?php echo 1;")

    def test_a_tree_the_receiver_changed_past_the_copy_is_refused(self):
        # A second name of a file outside the tree would carry the site's owner to wherever its
        # other name lies.
        outside = "/www/backup/outside.txt"
        with open(outside, "w") as f:
            f.write("not the site's")
        os.chmod(outside, 0o666)
        self.addCleanup(os.remove, outside)
        # The receiver sees nothing outside its folder: root links it in after the copy, as a
        # receiver that could see out would have.
        link = 'for d in %s/%s*/files; do ln %s "$d/again.php"; done' % (st.WWWROOT, RECEIVING, outside)
        self.stand_in_target_rsync('exec rsync "$@"\n', as_root=link)
        jid, report = self.local_import({"index.php": "<?php echo 1;"})
        self.assertEqual(report["errors"], 1)
        self.assertTrue(any(line.startswith("ERROR sites local.example failed: ") and
                            "again.php" in line and "outside the copy's folder" in line for line in st.job_log(jid)),
                        st.job_log(jid))
        self.assertEqual(os.stat(outside).st_uid, 0)
        self.assertEqual(os.listdir(st.WWWROOT), [])
        with open(hc.job_dir(jid) + "/progress.json") as f:
            self.assertEqual(json.load(f).get("receiving_dirs"), [])

    def test_a_retry_after_a_kill_receives_anew_and_merges(self):
        # A killed attempt left its receiving folder (still the receiver's) and a site folder it
        # had begun to fill, with a link where the source has a folder.
        site = st.WWWROOT + "/local.example"
        left = st.WWWROOT + "/" + RECEIVING + "0123456789abcdef"
        st.write_tree(left + "/files", {"x.php": "left"})
        os.chmod(left, 0o700)
        subprocess.check_call(["chown", "-R", "%d:%d" % (RECEIVER_UIDS[5], RECEIVER_UIDS[5]), left + "/files"])
        st.write_tree(site, {"index.php": "part", "img/old.txt": "old", "conf": ("link", "/etc"), "cache/x.txt": "x"})
        jid = st.new_job()
        hc.write_json(hc.job_dir(jid) + "/progress.json", {"site_dirs": [site], "receiving_dirs": [left]})
        jid, report = self.local_import({"index.php": "new", "img/logo.txt": "logo", "conf/a.php": "a", "cache": "c"},
                                        jid)
        self.assertEqual(report["errors"], 0, st.job_log(jid))
        self.assertFalse(os.path.exists(left))
        self.assertFalse(os.path.exists("/etc/a.php"))
        self.assertFalse(os.path.islink(site + "/conf"))
        for name, text in (("index.php", "new"), ("img/logo.txt", "logo"), ("img/old.txt", "old"), ("conf/a.php", "a"),
                           ("cache", "c")):
            with open(os.path.join(site, name)) as f:
                self.assertEqual(f.read(), text, name)
        self.assert_received_and_taken_over(jid, site)


if __name__ == "__main__":
    unittest.main()
