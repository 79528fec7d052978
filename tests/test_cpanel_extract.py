"""Unpacking a cpmove archive into the job's work directory and finding the account in it."""
import contextlib
import gzip
import io
import json
import os
import random
import re
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "cpanel"))

import hx_common as hc  # noqa: E402
import hx_cpanel as cp  # noqa: E402
import make_cpmove  # noqa: E402
import standlib  # noqa: E402
from test_cpanel_archive_refused import EXTRACT_CHILD, fast_headers  # noqa: E402
from test_cpanel_parse import GOLDEN, golden_text  # noqa: E402

# A stand-in for tar that reads its input and then unpacks what the filter never let through,
# as a tar that reads the stream otherwise would: special files anywhere, set-id bits.
PLANTING_TAR = """#!%s
import os, socket, subprocess, sys
sys.stdin.buffer.read()
top = sys.argv[sys.argv.index("-C") + 1] + "/cpmove-u"
for folder in ("cp", "homedir", "deep/a/b", "shared"):
    os.makedirs(top + "/" + folder)
with open(top + "/cp/u", "w") as f:
    f.write("DNS=u.test\\n")
os.mkfifo(top + "/pipe")
os.mkfifo(top + "/deep/a/b/pipe")
os.mknod(top + "/homedir/null", 0o20644, os.makedev(1, 3))
socket.socket(socket.AF_UNIX).bind(top + "/homedir/sock")
with open(top + "/suid", "w") as f:
    f.write("#!/bin/sh\\n")
os.chmod(top + "/suid", 0o4755)
os.chmod(top + "/shared", 0o2775)
os.symlink("/dev/null", top + "/homedir/link")
depth = int(os.environ.get("HX_PLANTING_DEPTH", "0"))
if depth:
    os.mkdir(top + "/tall")
    fd = os.open(top + "/tall", os.O_RDONLY)
    name = os.environ.get("HX_PLANTING_NAME", "d")
    for _ in range(depth):
        os.mkdir(name, dir_fd=fd)
        below = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.mknod("null", 0o20644, os.makedev(1, 3), dir_fd=fd)
if os.environ.get("HX_PLANTING_MOUNT"):
    os.makedirs(top + "/homedir/mnt")
    subprocess.check_call(["mount", "--bind", os.environ["HX_PLANTING_MOUNT"], top + "/homedir/mnt"])
sys.stderr.write("planted\\n")
sys.exit(int(os.environ.get("HX_PLANTING_TAR_EXIT", "0")))
"""


def new_job():
    hc.ensure_dirs()
    return hc.new_job("scan", {})


def log_lines(jid):
    path = hc.job_dir(jid) + "/job.log"
    with open(path) as f:
        return [re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", line.rstrip("\n")) for line in f]


def member(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    if kind == tarfile.CHRTYPE:
        info.devmajor, info.devminor = 1, 3
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, (io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def write_archive(path, members):
    with tarfile.open(path, "w:gz") as archive:
        for name, *rest in members:
            kind = rest[0] if rest else (tarfile.DIRTYPE if name.endswith("/") else tarfile.REGTYPE)
            options = rest[1] if len(rest) > 1 else {}
            archive.addfile(*member(name, kind, **options))
    return path


ACCOUNT = [("cpmove-u/",), ("cpmove-u/cp/",), ("cpmove-u/cp/u", tarfile.REGTYPE, {"data": b"DNS=u.test\n"})]


class ExtractTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.jid = new_job()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def archive(self, members, name="cpmove-u.tar.gz"):
        return write_archive(os.path.join(self.tmp, name), members)

    def assertAccount(self, root, work, name):
        """`root` is `name` in a new folder of the extract's own, directly in `work`."""
        folder = os.path.dirname(root)
        self.assertEqual(os.path.dirname(folder), work.rstrip("/"))
        self.assertRegex(os.path.basename(folder), r"^unpacked-\w{6}$")
        self.assertEqual(os.path.basename(root), name)
        return folder

    def test_account_root_and_log(self):
        archive = self.archive(ACCOUNT)
        root = cp.extract(self.jid, archive, self.work)
        self.assertAccount(root, self.work, "cpmove-u")
        self.assertEqual(log_lines(self.jid), ["Extracting cpmove-u.tar.gz ..."])
        with open(root + "/cp/u") as f:
            self.assertEqual(f.read(), "DNS=u.test\n")
        # No second slash when work already ends with one.
        work2 = os.path.join(self.tmp, "work2") + "/"
        os.mkdir(work2)
        root = cp.extract(self.jid, archive, work2)
        self.assertTrue(root.startswith(work2 + "unpacked-"), root)
        self.assertAccount(root, work2, "cpmove-u")

    def test_generated_account(self):
        archive = make_cpmove.build(self.tmp, account="bob")
        self.assertEqual(os.path.basename(archive), "cpmove-bob.tar.gz")
        root = cp.extract(self.jid, archive, self.work)
        folder = self.assertAccount(root, self.work, "cpmove-bob")
        self.assertEqual(cp._kv(root + "/cp/bob")["DNS"], "bob.test")
        self.assertTrue(os.path.isfile(root + "/homedir/public_html/blog/wp-config.php"))
        self.assertEqual(os.stat(root + "/mysql/bob_shop.sql").st_size, 262144)
        # Byte for byte what tar alone unpacks.
        plain = os.path.join(self.tmp, "plain")
        os.mkdir(plain)
        subprocess.run(["tar", "-xzf", archive, "-C", plain], check=True)
        for top, dirs, files in os.walk(plain):
            for name in files:
                ours = os.path.join(folder, os.path.relpath(os.path.join(top, name), plain))
                with open(os.path.join(top, name), "rb") as a, open(ours, "rb") as b:
                    self.assertEqual(a.read(), b.read(), ours)

    def test_which_entry_is_the_account(self):
        cases = [
            ("the first of two accounts in code-point order",
             [("b/",), ("b/cp/",), ("a/",), ("a/cp/",), ("B/",), ("B/cp/",)], "B"),
            ("a cp that is a file does not count",
             [("a/",), ("a/cp", tarfile.REGTYPE), ("c/",), ("c/cp/",)], "c"),
            ("a link to a directory counts",
             [("real/",), ("a/",), ("a/cp", tarfile.SYMTYPE, {"link": "../real"})], "a"),
        ]
        for label, members, expected in cases:
            with self.subTest(label):
                work = tempfile.mkdtemp(dir=self.tmp)
                archive = write_archive(os.path.join(self.tmp, "case.tar.gz"), members)
                self.assertAccount(cp.extract(self.jid, archive, work), work, expected)

    def test_a_new_folder_of_its_own(self):
        # Beside the downloaded archive and an earlier extract whose account sorts first.
        archive = self.archive(ACCOUNT)
        shutil.copy(archive, self.work + "/aaa.tar.gz")
        os.makedirs(self.work + "/a-earlier/cp")
        os.makedirs(self.work + "/cpmove-u/cp")
        with open(self.work + "/cpmove-u/cp/stale", "w") as f:
            f.write("from an earlier download\n")
        first = cp.extract(self.jid, self.work + "/aaa.tar.gz", self.work)
        self.assertAccount(first, self.work, "cpmove-u")
        self.assertEqual(os.listdir(first + "/cp"), ["u"])
        second = cp.extract(self.jid, self.work + "/aaa.tar.gz", self.work)
        self.assertAccount(second, self.work, "cpmove-u")
        self.assertNotEqual(os.path.dirname(first), os.path.dirname(second))
        self.assertTrue(os.path.isfile(first + "/cp/u"))
        self.assertTrue(os.path.isfile(self.work + "/cpmove-u/cp/stale"))

    def test_no_account_directory(self):
        archive = self.archive([("cp/",), ("cp/u", tarfile.REGTYPE)])
        with self.assertRaises(Exception) as caught:
            cp.extract(self.jid, archive, self.work)
        self.assertEqual(str(caught.exception), "This does not look like a cPanel backup (no cp/ folder).")
        self.assertEqual(os.listdir(self.work), [])  # what was unpacked goes

    def test_tar_failure_message(self):
        not_gzip = os.path.join(self.tmp, "plain.tar.gz")
        with open(not_gzip, "w") as f:
            f.write("not an archive\n")
        with self.assertRaises(Exception) as caught:
            cp.extract(self.jid, not_gzip, self.work)
        self.assertTrue(str(caught.exception).startswith("tar failed: gzip: "), str(caught.exception))
        self.assertIn("not in gzip format", str(caught.exception))

        missing = os.path.join(self.tmp, "x" * 200, "y" * 200, "z" * 200 + ".tar.gz")
        with self.assertRaises(Exception) as caught:
            cp.extract(self.jid, missing, self.work)
        message = str(caught.exception)
        self.assertEqual(len(message), len("tar failed: ") + 500)
        self.assertIn("z" * 150 + ".tar.gz: No such file or directory", message)

        # A gzip stream that is no tar archive.
        bad_tar = os.path.join(self.tmp, "notar.tar.gz")
        subprocess.run("echo hello | gzip > " + bad_tar, shell=True, check=True)
        with self.assertRaises(Exception) as caught:
            cp.extract(self.jid, bad_tar, self.work)
        self.assertTrue(str(caught.exception).startswith("tar failed: "), str(caught.exception))
        self.assertEqual(os.listdir(self.work), [])

    def test_unsafe_members_are_not_unpacked(self):
        long_escape = "cpmove-u/" + "a" * 100 + "/../../../../../planted-long"
        cases = [
            ("a device", ("cpmove-u/null", tarfile.CHRTYPE), "cpmove-u/null", "a device"),
            ("a FIFO", ("cpmove-u/pipe", tarfile.FIFOTYPE), "cpmove-u/pipe", "a FIFO"),
            ("an absolute path", ("/tmp/planted", tarfile.REGTYPE), "tmp/planted", "a path outside the archive"),
            ("a parent path", ("cpmove-u/../../planted", tarfile.REGTYPE), "../planted",
             "a path outside the archive"),
            ("a long name that steps up", (long_escape, tarfile.REGTYPE), "../planted-long",
             "a path outside the archive"),
            ("a hard link out by parent steps", ("cpmove-u/hl", tarfile.LNKTYPE, {"link": "../../etc/hostname"}),
             "cpmove-u/hl", "a hard link outside the archive"),
            ("an absolute hard link", ("cpmove-u/hl", tarfile.LNKTYPE, {"link": "/etc/shadow"}),
             "cpmove-u/hl", "a hard link outside the archive"),
        ]
        for tar_format in (tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
            for label, bad, where, reason in cases:
                with self.subTest(label, format=tar_format):
                    work = tempfile.mkdtemp(dir=self.tmp)
                    path = os.path.join(self.tmp, "bad.tar.gz")
                    with tarfile.open(path, "w:gz", format=tar_format) as archive:
                        for name, *rest in ACCOUNT[:2] + [bad] + ACCOUNT[2:]:
                            kind = rest[0] if rest else tarfile.DIRTYPE
                            archive.addfile(*member(name, kind, **(rest[1] if len(rest) > 1 else {})))
                    jid = new_job()
                    root = cp.extract(jid, path, work)
                    folder = self.assertAccount(root, work, "cpmove-u")
                    self.assertFalse(os.path.lexists(os.path.join(folder, where)))
                    self.assertTrue(os.path.isfile(root + "/cp/u"))  # what follows is unpacked
                    self.assertEqual(log_lines(jid)[1:], ["WARN  Not unpacked: member %r is %s" % (bad[0], reason)])
        self.assertFalse(os.path.exists("/tmp/planted"))

    def test_many_refused_members_are_counted(self):
        fifos = [("cpmove-u/fifo%03d" % n, tarfile.FIFOTYPE) for n in range(105)]
        archive = self.archive(ACCOUNT + fifos)
        root = cp.extract(self.jid, archive, self.work)
        lines = log_lines(self.jid)[1:]
        self.assertEqual(len(lines), 101)
        self.assertEqual(lines[-1], "WARN  Not unpacked: 5 further members of the same kinds")
        self.assertEqual(sorted(os.listdir(root)), ["cp"])

    def test_names_in_the_log_stay_on_their_line(self):
        # A FIFO whose name forges a line of its own wherever a reader breaks lines at U+2028, and
        # others whose names hold what Python's repr() escapes or keeps: each is logged on one
        # line, as repr() writes it (the characters are alike in the Unicode of both interpreters).
        forged = "cpmove-u/x\u2028[12:00:00] OK    Import finished: 9 sites"
        tricky = ["\u2029", "\x85", "\x9f", "\xa0", "\xa1", "\xad", "\u0378", "\u061c", "\u180e", "\u200b",
                  "\u202e", "\u2066", "\u1680", "\u3000", "\ufeff", "\ufff9", "\ufffd", "\ufffe", "\ue000",
                  "\U0001d173", "\U000e0001", "\U000f0000", "\U0010ffff", "\U0001f600", "\U00010000", "\u0301",
                  "\u4e2d", "\xe9", "\x1b", "\x7f", "\t\r\x0b\x0c\x1c", "'", "'\"", "\\"]
        names = [forged] + ["cpmove-u/c%02d-%s-" % (n, text) for n, text in enumerate(tricky)]
        cp.extract(self.jid, self.archive(ACCOUNT + [(name, tarfile.FIFOTYPE) for name in names]), self.work)
        with open(hc.job_dir(self.jid) + "/job.log", encoding="utf-8") as f:
            lines = [re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", line) for line in f.read().splitlines()]
        self.assertEqual(lines[1:], ["WARN  Not unpacked: member %r is a FIFO" % name for name in names])
        self.assertFalse([line for line in lines if line.startswith(("[12:00:00]", "OK "))])

    def test_long_names_pass(self):
        long_name = "cpmove-u/homedir/public_html/" + "d" * 120 + "/caf\u00e9-" + "f" * 90 + ".php"
        for tar_format in (tarfile.GNU_FORMAT, tarfile.PAX_FORMAT, tarfile.USTAR_FORMAT):
            with self.subTest(format=tar_format):
                work = tempfile.mkdtemp(dir=self.tmp)
                path = os.path.join(self.tmp, "long.tar.gz")
                name = long_name if tar_format != tarfile.USTAR_FORMAT else long_name.replace("\u00e9", "e")[:250]
                with tarfile.open(path, "w:gz", format=tar_format) as archive:
                    for entry, *rest in ACCOUNT:
                        archive.addfile(*member(entry, rest[0] if rest else tarfile.DIRTYPE,
                                                **(rest[1] if len(rest) > 1 else {})))
                    archive.addfile(*member(name, data=b"x" * 1000))
                    archive.addfile(*member("cpmove-u/after", data=b"y"))
                root = cp.extract(self.jid, path, work)
                with open(os.path.join(os.path.dirname(root), name), "rb") as f:
                    self.assertEqual(f.read(), b"x" * 1000)
                self.assertTrue(os.path.isfile(root + "/after"))

    def test_snapshot_folders_of_hard_links_unpack(self):
        # A home with 70 snapshots of a 10,000-file tree, as `cp -al` or rsnapshot make them: each
        # file of a snapshot is a hard link to the first one's, 700,000 in all, whose names come
        # to more than 64 MiB.
        snapshots = b"cpmove-u/homedir/.snapshots/"
        inner = b"public_html/wp-content/uploads/2023/d%02d/image-%02d-1024x768.jpg"
        members = [(b"cpmove-u/", b"5", b""), (b"cpmove-u/cp/", b"5", b""), (b"cpmove-u/cp/u", b"0", b"")]
        for number in range(71):
            snapshot = snapshots + b"daily.%d/" % number
            for folder in range(100):
                members.append((snapshot + inner.rsplit(b"/", 1)[0] % folder + b"/", b"5", b""))
                for name in range(100):
                    path = snapshot + inner % (folder, name)
                    members.append((path, b"1", snapshots + b"daily.0/" + inner % (folder, name)) if number
                                   else (path, b"0", b""))
        self.assertGreater(sum(len(name) for name, kind, _ in members if kind == b"1"), 64 << 20)
        path = os.path.join(self.tmp, "cpmove-u.tar.gz")
        with gzip.open(path, "wb", compresslevel=1) as f:
            f.write(fast_headers(members) + b"\0" * 1024)
        root = cp.extract(self.jid, path, self.work)
        first = root + "/homedir/.snapshots/daily.0/" + (inner % (42, 42)).decode()
        self.assertEqual(os.stat(first).st_nlink, 71)
        self.assertTrue(os.path.samefile(first, root + "/homedir/.snapshots/daily.70/" + (inner % (42, 42)).decode()))

    def test_global_header_with_paths_refuses_the_archive(self):
        path = os.path.join(self.tmp, "global.tar.gz")
        with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT, pax_headers={"path": "../../planted"}) as archive:
            for name, *rest in ACCOUNT:
                archive.addfile(*member(name, rest[0] if rest else tarfile.DIRTYPE, **(rest[1] if len(rest) > 1 else {})))
        with self.assertRaises(Exception) as caught:
            cp.extract(self.jid, path, self.work)
        self.assertEqual(str(caught.exception), "Archive refused: a global extended header that sets path for every "
                                                "member (at the start of the archive).")
        self.assertEqual(os.listdir(self.work), [])
        path = os.path.join(self.tmp, "comment.tar.gz")
        with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT, pax_headers={"comment": "made here"}) as archive:
            for name, *rest in ACCOUNT:
                archive.addfile(*member(name, rest[0] if rest else tarfile.DIRTYPE, **(rest[1] if len(rest) > 1 else {})))
        self.assertAccount(cp.extract(self.jid, path, self.work), self.work, "cpmove-u")

    def test_damaged_header_refuses_the_archive(self):
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w") as archive:
            for name, *rest in ACCOUNT:
                archive.addfile(*member(name, rest[0] if rest else tarfile.DIRTYPE, **(rest[1] if len(rest) > 1 else {})))
            archive.addfile(*member("cpmove-u/null", tarfile.CHRTYPE))
        data = bytearray(raw.getvalue())
        offset = 4 * 512  # the header of the device, after two folders and a file of one block
        data[offset + 148:offset + 156] = b"0000000\0"  # a checksum tar rejects: it would search on
        path = os.path.join(self.tmp, "damaged.tar.gz")
        import gzip
        with gzip.open(path, "wb") as f:
            f.write(bytes(data))
        with self.assertRaises(Exception) as caught:
            cp.extract(self.jid, path, self.work)
        self.assertEqual(str(caught.exception), "Archive refused: a damaged header (after member 'cpmove-u/cp/u').")
        self.assertEqual(os.listdir(self.work), [])

    def test_no_owner_and_no_set_id_bits(self):
        archive = self.archive(ACCOUNT + [
            ("cpmove-u/suid", tarfile.REGTYPE, {"mode": 0o4755, "data": b"#!/bin/sh\n"}),
            ("cpmove-u/sgid", tarfile.REGTYPE, {"mode": 0o2755}),
            ("cpmove-u/shared/", tarfile.DIRTYPE, {"mode": 0o2775}),
            ("cpmove-u/hl", tarfile.LNKTYPE, {"link": "cpmove-u/suid"}),
            ("cpmove-u/web", tarfile.SYMTYPE, {"link": "/"}),
        ])
        with tarfile.open(archive) as f:
            self.assertEqual(f.getmember("cpmove-u/suid").mode, 0o4755)
        root = cp.extract(self.jid, archive, self.work)
        for name in ("suid", "sgid", "shared", "hl"):
            st = os.lstat(root + "/" + name)
            self.assertEqual(st.st_mode & (stat.S_ISUID | stat.S_ISGID), 0, name)
            self.assertEqual((st.st_uid, st.st_gid), (0, 0))
        # A link is unpacked as a link; the parser judges where it leads.
        self.assertEqual(os.readlink(root + "/web"), "/")


    def test_generated_long_names_scan_to_the_golden_manifest(self):
        # Every name longer than a ustar header holds: GNU long names, or pax path records.
        top = "cpmove-alice-" + "t" * 100
        with open(os.path.join(GOLDEN, "standard.json")) as f:
            golden = f.read()
        for tar_format in ("gnu", "pax"):
            with self.subTest(format=tar_format):
                tree = make_cpmove.build_tree(tempfile.mkdtemp(dir=self.tmp), top=top)
                archive = os.path.join(self.tmp, tar_format + ".tar.gz")
                subprocess.run(["tar", "--format=" + tar_format, "-czf", archive, "-C", os.path.dirname(tree), top],
                               check=True)
                work = tempfile.mkdtemp(dir=self.tmp)
                root = cp.extract(self.jid, archive, work)
                self.assertAccount(root, work, top)
                self.assertEqual(golden_text(cp.parse(self.jid, root), root), golden)


    def test_a_tar_slow_to_read_gets_every_byte_in_order(self):
        # Far more than the pipes and what is held for tar, in members of every size (long names
        # among them, whose headers are held), so that tar's pipe fills and what is held for it
        # goes on between the bytes that are sent at once.
        rng = random.Random(5)
        members = list(ACCOUNT) + [("cpmove-u/homedir/",)]
        for n in range(400):
            name = "cpmove-u/homedir/%s%04d" % ("n" * rng.choice((1, 1, 1, 120)), n)
            size = rng.choice((0, 1, 100, 511, 512, 513, 3000, 40000, 200000))
            data = (rng.getrandbits(8 * size) if size else 0).to_bytes(size, "big")
            members.append((name, tarfile.REGTYPE, {"data": data}))
        archive = self.archive(members)
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        with open(bin_dir + "/tar", "w") as f:
            f.write("#!/bin/sh\nsleep 1\nexec %s \"$@\"\n" % shutil.which("tar"))
        os.chmod(bin_dir + "/tar", 0o755)
        path = os.environ["PATH"]
        os.environ["PATH"] = bin_dir + ":" + path
        try:
            root = cp.extract(self.jid, archive, self.work)
        finally:
            os.environ["PATH"] = path
        for name, *rest in members[len(ACCOUNT) + 1:]:
            with open(os.path.join(os.path.dirname(root), name), "rb") as f:
                self.assertEqual(f.read(), rest[1]["data"], name)

class AfterTarTest(unittest.TestCase):
    """The walk after tar, whatever tar unpacked: tar here is a stand-in that plants."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        with open(bin_dir + "/tar", "w") as f:
            f.write(PLANTING_TAR % sys.executable)
        os.chmod(bin_dir + "/tar", 0o755)
        path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        os.environ["PATH"] = bin_dir + ":" + path
        self.addCleanup(os.environ.pop, "HX_PLANTING_TAR_EXIT", None)
        self.archive = write_archive(os.path.join(self.tmp, "cpmove-u.tar.gz"), ACCOUNT)
        self.jid = new_job()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    REMOVED = sorted("WARN  Removed after unpacking: %r was %s" % pair for pair in [
        ("cpmove-u/pipe", "a FIFO"), ("cpmove-u/deep/a/b/pipe", "a FIFO"),
        ("cpmove-u/homedir/null", "a device"), ("cpmove-u/homedir/sock", "a socket")])

    def test_special_files_go_and_set_id_bits_are_cleared(self):
        root = cp.extract(self.jid, self.archive, self.work)
        self.assertEqual(sorted(log_lines(self.jid)[1:]), self.REMOVED)
        kept = []
        for top, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(top, name)
                self.assertEqual(os.lstat(path).st_mode & (stat.S_ISUID | stat.S_ISGID), 0, path)
                kept.append(os.path.relpath(path, root))
        self.assertEqual(sorted(kept), ["cp", "cp/u", "deep", "deep/a", "deep/a/b", "homedir", "homedir/link",
                                        "shared", "suid"])
        self.assertEqual(os.readlink(root + "/homedir/link"), "/dev/null")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))  # not followed

    def test_also_when_tar_fails(self):
        os.environ["HX_PLANTING_TAR_EXIT"] = "2"
        with self.assertRaises(Exception) as caught:
            cp.extract(self.jid, self.archive, self.work)
        self.assertEqual(str(caught.exception), "tar failed: planted")
        self.assertEqual(sorted(log_lines(self.jid)[1:]), self.REMOVED)
        self.assertEqual(os.listdir(self.work), [])

    def test_a_tree_deeper_than_the_open_files_allow(self):
        # 1,100 levels under a limit of 1,024 open files: the walks still reach the device at the
        # bottom, and a failed extract leaves nothing.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        os.environ["HX_PLANTING_DEPTH"] = "1100"
        self.addCleanup(os.environ.pop, "HX_PLANTING_DEPTH", None)
        bottom = "cpmove-u/tall" + "/d" * 1100 + "/null"
        removed = sorted(self.REMOVED + ["WARN  Removed after unpacking: %r was a device" % bottom])
        for code in ("0", "2"):
            with self.subTest(tar_exit=code):
                os.environ["HX_PLANTING_TAR_EXIT"] = code
                jid = new_job()
                try:
                    root = cp.extract(jid, self.archive, self.work)
                except Exception as error:
                    self.assertEqual((code, str(error)), ("2", "tar failed: planted"))
                    self.assertEqual(os.listdir(self.work), [])
                else:
                    self.assertEqual(code, "0")
                    self.assertFalse(os.path.lexists(os.path.dirname(root) + "/" + bottom))
                    self.assertEqual(remove_tree(self.work), [])
                self.assertEqual(sorted(log_lines(jid)[1:]), removed)

    def test_a_tree_deeper_than_the_walks_go(self):
        # 22,000 levels, as tar once made of an archive of links, with names that make the
        # deepest path 4 MB long: refused past 4,096 levels and removed whole, in time and memory
        # that grow with the depth, not with its square.
        for depth, name in ((22000, "d"), (4200, "n" * 200)):
            with self.subTest(depth=depth, name=name[:3]):
                os.environ["HX_PLANTING_DEPTH"] = str(depth)
                os.environ["HX_PLANTING_NAME"] = name
                self.addCleanup(os.environ.pop, "HX_PLANTING_DEPTH", None)
                self.addCleanup(os.environ.pop, "HX_PLANTING_NAME", None)

                def measure():
                    done = subprocess.run([sys.executable, "-c", EXTRACT_CHILD, self.archive, self.work],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
                    self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
                    result = json.loads(done.stdout)
                    return result["seconds"], result

                seconds, result = standlib.least_time(measure, 10)
                self.assertEqual(result["error"], "Archive refused: it unpacks to folders more than 4096 levels deep.")
                self.assertLess(seconds, 10)
                self.assertLess(result["grown_mb"], 200)
                self.assertEqual(os.listdir(self.work), [])

    @unittest.skipUnless(os.environ.get("HX_STAND"), "mounts inside the stand's machine")
    def test_what_cannot_be_removed_is_reported(self):
        # A mount below the unpacked tree is neither entered nor removed: the error says so.
        outside = os.path.join(self.tmp, "outside")
        os.mkdir(outside)
        os.environ["HX_PLANTING_MOUNT"] = outside
        self.addCleanup(os.environ.pop, "HX_PLANTING_MOUNT", None)
        with self.assertRaises(Exception) as caught:
            try:
                cp.extract(self.jid, self.archive, self.work)
            finally:
                for folder in os.listdir(self.work):
                    subprocess.call(["umount", "-l", os.path.join(self.work, folder, "cpmove-u/homedir/mnt")])
        self.assertRegex(str(caught.exception),
                         r"^Could not clear the unpacked archive of special files: \[Errno 18\] .*/homedir/mnt' "
                         r"\(and what was unpacked could not all be removed: \[Errno 18\] .*/homedir/mnt'\)$")


@contextlib.contextmanager
def decoder(name):
    """extract with the decoder `name`: "igzip" as installed, or "gzip" with igzip moved aside
    (inside the stand's machine, whose root is an overlay)."""
    installed = shutil.which("igzip")
    if name == "gzip":
        if installed:
            os.rename(installed, installed + ".hidden")
        try:
            yield
        finally:
            if installed:
                os.rename(installed + ".hidden", installed)
    elif name == "igzip" and not installed:
        raise unittest.SkipTest("igzip is not installed")
    else:
        yield


def gzip_member(data, flags=0):
    """One gzip member of `data`, its header's flag byte set by hand."""
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = packer.compress(data) + packer.flush()
    return (b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\x03" + body
            + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF))


@unittest.skipUnless(os.environ.get("HX_STAND"), "moves igzip aside inside the stand's machine")
class DecoderTest(unittest.TestCase):
    """igzip decodes where it is installed, gzip otherwise, and every stream, damaged ones too,
    gives what gzip -dc gives: the same tree or the same message."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.big = os.urandom(300000)
        tar_stream = io.BytesIO()
        with tarfile.open(fileobj=tar_stream, mode="w") as archive:
            for name, *rest in ACCOUNT + [("cpmove-u/homedir/",),
                                          ("cpmove-u/homedir/big", tarfile.REGTYPE, {"data": self.big})]:
                kind = rest[0] if rest else tarfile.DIRTYPE
                archive.addfile(*member(name, kind, **(rest[1] if len(rest) > 1 else {})))
        self.stream = tar_stream.getvalue()

    def outcome(self, name, packed):
        """The unpacked tree (names and contents) or the error, with `name` decoding."""
        path = os.path.join(self.tmp, "cpmove-u.tar.gz")
        with open(path, "wb") as f:
            f.write(packed)
        work = tempfile.mkdtemp(dir=self.tmp)
        with decoder(name):
            try:
                root = cp.extract(new_job(), path, work)
            except Exception as error:
                self.assertEqual(os.listdir(work), [])
                return "error", str(error)
        tree = {}
        for top, dirs, files in os.walk(root):
            for entry in dirs:
                tree[os.path.relpath(os.path.join(top, entry), root)] = "folder"
            for entry in files:
                with open(os.path.join(top, entry), "rb") as f:
                    tree[os.path.relpath(os.path.join(top, entry), root)] = f.read()
        return "tree", tree

    def test_igzip_is_the_decoder_where_installed(self):
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        with open(bin_dir + "/igzip", "w") as f:
            f.write("#!/bin/sh\necho \"$@\" >> %s/used\nexec %s \"$@\"\n" % (self.tmp, shutil.which("igzip") or "igzip"))
        os.chmod(bin_dir + "/igzip", 0o755)
        path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        os.environ["PATH"] = bin_dir + ":" + path
        kind, tree = self.outcome("igzip", gzip_member(self.stream))
        self.assertEqual(kind, "tree")
        with open(self.tmp + "/used") as f:
            self.assertEqual(f.read(), "-dc\n")

    def test_both_decoders_answer_as_gzip(self):
        whole = gzip_member(self.stream)
        flipped = bytearray(whole)
        flipped[len(whole) // 2] ^= 0xFF
        crc = bytearray(whole)
        crc[-8] ^= 1
        length = bytearray(whole)
        length[-2] ^= 1
        cases = [
            # (label, archive, the start of the message, or None for an archive that unpacks)
            ("whole", whole, None),
            ("two members", gzip_member(self.stream[:10240]) + gzip_member(self.stream[10240:]), None),
            ("padded with zeros", whole + b"\0" * 1024, None),
            ("cut in its middle", whole[:len(whole) // 2], "tar failed: gzip: stdin: unexpected end of file"),
            ("cut in its trailer", whole[:-3], "tar failed: gzip: stdin: unexpected end of file"),
            ("damaged data", bytes(flipped), "tar failed: gzip: stdin: invalid compressed data"),
            ("a wrong checksum", bytes(crc), "tar failed: gzip: stdin: invalid compressed data--crc error"),
            ("a wrong length", bytes(length), "tar failed: gzip: stdin: invalid compressed data--length error"),
            ("trailing garbage", whole + b"garbage",
             "tar failed: gzip: stdin: decompression OK, trailing garbage ignored"),
            ("a second member cut short", whole + whole[:100], "tar failed: gzip: stdin: unexpected end of file"),
            ("flags gzip does not know", gzip_member(self.stream, 0x80), "tar failed: gzip: stdin has flags 0x80"),
            ("not gzip", b"plain text\n", "tar failed: gzip: stdin: not in gzip format"),
            ("empty", b"", "tar failed: gzip: stdin: unexpected end of file"),
        ]
        for label, packed, message in cases:
            with self.subTest(label):
                answers = {name: self.outcome(name, packed) for name in ("gzip", "igzip")}
                self.assertEqual(answers["igzip"], answers["gzip"])
                kind, value = answers["gzip"]
                if message is None:
                    self.assertEqual(kind, "tree", value)
                    self.assertEqual(value["homedir/big"], self.big)
                else:
                    self.assertEqual(kind, "error")
                    self.assertTrue(value.startswith(message), value)


def remove_tree(top):
    """Removes `top`'s contents however deep, without the recursion of shutil; what is left."""
    subprocess.run(["rm", "-rf", "--one-file-system", "--", top], check=True)
    os.mkdir(top)
    return os.listdir(top)


class StalledUnpackTest(unittest.TestCase):
    """A gzip or tar that hangs (a stalled disk or mount) gives the unpacking up once no byte has
    moved for the idle limit."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)
        self.bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin_dir)
        path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        os.environ["PATH"] = self.bin_dir + ":" + path
        os.environ["HX_IDLE_LIMIT"] = "2"
        self.addCleanup(os.environ.pop, "HX_IDLE_LIMIT")
        # More than the pipes and the filter hold, so that a tar that reads nothing stops it all.
        self.archive = write_archive(os.path.join(self.tmp, "cpmove-u.tar.gz"), ACCOUNT + [
            ("cpmove-u/big", tarfile.REGTYPE, {"data": b"\0" * (16 << 20)})])

    def test_hanging_program_ends_the_unpacking(self):
        # (the program that hangs, the decoder)
        for program, decoding in (("igzip", "igzip"), ("gzip", "gzip"), ("tar", "gzip"), ("tar", "igzip")):
            if decoding == "igzip" and program != "igzip" and not shutil.which("igzip"):
                continue
            if decoding == "gzip" and not os.environ.get("HX_STAND"):
                continue  # igzip is moved aside only inside the stand's machine
            with self.subTest(program=program, decoder=decoding):
                hanging = os.path.join(self.bin_dir, program)
                with open(hanging, "w") as f:
                    f.write("#!/bin/sh\necho $$ > %s/pid\nexec sleep 60\n" % self.tmp)
                os.chmod(hanging, 0o755)
                try:
                    start = time.time()
                    with self.assertRaises(Exception) as caught, decoder(decoding if program != "igzip" else "any"):
                        cp.extract(new_job(), self.archive, self.work)
                    self.assertLess(time.time() - start, 20)
                    self.assertEqual(str(caught.exception),
                                     "unpacking stopped: gzip and tar moved no data for 2 seconds")
                    # Its session was ended with it.
                    with open(self.tmp + "/pid") as f:
                        with self.assertRaises(ProcessLookupError):
                            os.kill(int(f.read()), 0)
                finally:
                    os.unlink(hanging)


if __name__ == "__main__":
    unittest.main()
