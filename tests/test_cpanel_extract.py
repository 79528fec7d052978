"""Unpacking a cpmove archive into the job's work directory and finding the account in it."""
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "cpanel"))

import hx_common as hc  # noqa: E402
import hx_cpanel as cp  # noqa: E402
import make_cpmove  # noqa: E402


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

    def test_account_root_and_log(self):
        archive = self.archive(ACCOUNT)
        self.assertEqual(cp.extract(self.jid, archive, self.work), self.work + "/cpmove-u")
        self.assertEqual(log_lines(self.jid), ["Extracting cpmove-u.tar.gz ..."])
        with open(self.work + "/cpmove-u/cp/u") as f:
            self.assertEqual(f.read(), "DNS=u.test\n")
        # No second slash when work already ends with one.
        work2 = os.path.join(self.tmp, "work2") + "/"
        os.mkdir(work2)
        self.assertEqual(cp.extract(self.jid, archive, work2), work2 + "cpmove-u")

    def test_generated_account(self):
        archive = make_cpmove.build(self.tmp, account="bob")
        self.assertEqual(os.path.basename(archive), "cpmove-bob.tar.gz")
        root = cp.extract(self.jid, archive, self.work)
        self.assertEqual(root, self.work + "/cpmove-bob")
        self.assertEqual(cp._kv(root + "/cp/bob")["DNS"], "bob.test")
        self.assertTrue(os.path.isfile(root + "/homedir/public_html/blog/wp-config.php"))
        self.assertEqual(os.stat(root + "/mysql/bob_shop.sql").st_size, 262144)
        # Byte for byte what tar alone unpacks.
        plain = os.path.join(self.tmp, "plain")
        os.mkdir(plain)
        subprocess.run(["tar", "-xzf", archive, "-C", plain], check=True)
        for top, dirs, files in os.walk(plain):
            for name in files:
                ours = os.path.join(self.work, os.path.relpath(os.path.join(top, name), plain))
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
                self.assertEqual(cp.extract(self.jid, archive, work), work + "/" + expected)

    def test_downloaded_archive_beside_the_tree(self):
        archive = self.archive(ACCOUNT)
        shutil.copy(archive, self.work + "/aaa.tar.gz")
        self.assertEqual(cp.extract(self.jid, self.work + "/aaa.tar.gz", self.work), self.work + "/cpmove-u")

    def test_no_account_directory(self):
        archive = self.archive([("cp/",), ("cp/u", tarfile.REGTYPE)])
        with self.assertRaises(Exception) as caught:
            cp.extract(self.jid, archive, self.work)
        self.assertEqual(str(caught.exception), "This does not look like a cPanel backup (no cp/ folder).")
        self.assertTrue(os.path.isdir(self.work + "/cp"))  # what was unpacked stays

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
                    self.assertEqual(cp.extract(jid, path, work), work + "/cpmove-u")
                    self.assertFalse(os.path.lexists(os.path.join(work, where)))
                    self.assertTrue(os.path.isfile(work + "/cpmove-u/cp/u"))  # what follows is unpacked
                    self.assertEqual(log_lines(jid)[1:], ["WARN  Not unpacked: member %r is %s" % (bad[0], reason)])
        self.assertFalse(os.path.exists("/tmp/planted"))

    def test_many_refused_members_are_counted(self):
        fifos = [("cpmove-u/fifo%03d" % n, tarfile.FIFOTYPE) for n in range(105)]
        archive = self.archive(ACCOUNT + fifos)
        cp.extract(self.jid, archive, self.work)
        lines = log_lines(self.jid)[1:]
        self.assertEqual(len(lines), 101)
        self.assertEqual(lines[-1], "WARN  Not unpacked: 5 further members of the same kinds")
        self.assertEqual(sorted(os.listdir(self.work + "/cpmove-u")), ["cp"])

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
                cp.extract(self.jid, path, work)
                with open(os.path.join(work, name), "rb") as f:
                    self.assertEqual(f.read(), b"x" * 1000)
                self.assertTrue(os.path.isfile(work + "/cpmove-u/after"))

    def test_global_header_with_paths_refuses_the_archive(self):
        path = os.path.join(self.tmp, "global.tar.gz")
        with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT, pax_headers={"path": "../../planted"}) as archive:
            for name, *rest in ACCOUNT:
                archive.addfile(*member(name, rest[0] if rest else tarfile.DIRTYPE, **(rest[1] if len(rest) > 1 else {})))
        with self.assertRaises(Exception) as caught:
            cp.extract(self.jid, path, self.work)
        self.assertEqual(str(caught.exception), "Archive refused: a global extended header names paths.")
        self.assertEqual(os.listdir(self.work), [])
        path = os.path.join(self.tmp, "comment.tar.gz")
        with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT, pax_headers={"comment": "made here"}) as archive:
            for name, *rest in ACCOUNT:
                archive.addfile(*member(name, rest[0] if rest else tarfile.DIRTYPE, **(rest[1] if len(rest) > 1 else {})))
        self.assertEqual(cp.extract(self.jid, path, self.work), self.work + "/cpmove-u")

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
        self.assertEqual(str(caught.exception), "Archive refused: a damaged header in the archive.")
        self.assertFalse(os.path.lexists(self.work + "/cpmove-u/null"))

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


if __name__ == "__main__":
    unittest.main()
