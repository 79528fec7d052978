"""Archives that extract refuses whole: headers that GNU tar reads otherwise than a plain reading
would (so that a member could slip past the header filter), and truncated archives. Each is
refused with a message naming where, and leaves nothing unpacked."""
import gzip
import os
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

BLOCK = 512
END = b"\0" * (2 * BLOCK)


def pad(data):
    return data + b"\0" * (-len(data) % BLOCK)


def header(name, kind=b"0", size=0, size_field=None, patch=None, gnu=False, base256_checksum=False):
    """One tar header block made by hand; `patch` writes bytes at offsets before the checksum."""
    info = tarfile.TarInfo(name)
    info.mode = 0o644
    raw = bytearray(info.tobuf(tarfile.GNU_FORMAT if gnu else tarfile.USTAR_FORMAT, "utf-8", "surrogateescape"))
    raw[156:157] = kind
    raw[124:136] = size_field if size_field is not None else b"%011o\0" % size
    for offset, value in (patch or {}).items():
        raw[offset:offset + len(value)] = value
    raw[148:156] = b" " * 8
    raw[148:156] = b"\x80" + sum(raw).to_bytes(7, "big") if base256_checksum else b"%06o\0 " % sum(raw)
    return bytes(raw)


def record(key, value):
    """One pax record, its length counting itself."""
    body = b" " + key + b"=" + value + b"\n"
    length = len(body) + 1
    while len(b"%d" % length) + len(body) != length:
        length += 1
    return b"%d" % length + body


def extended(records, kind=b"x"):
    data = b"".join(records)
    return header("PaxHeader", kind, len(data)) + pad(data)


def regular(name, size=0, data=b"", **options):
    return header(name, b"0", size or len(data), **options) + pad(data)


ACCOUNT = header("cpmove-u/", b"5") + header("cpmove-u/cp/", b"5") + regular("cpmove-u/cp/u", data=b"DNS=u.test\n")
PLANTED = header("cpmove-u/planted", b"6")  # a FIFO
AFTER = "(after member 'cpmove-u/cp/u')"

# (label, what follows the account, the message after "Archive refused: ", whether tar alone
# unpacks a FIFO that a plain reading of the sizes takes for member data).
SHAPES = [
    ("two extended headers before one member",
     extended([record(b"size", b"1024")]) + extended([record(b"comment", b"x")]) + regular("cpmove-u/f") + PLANTED,
     "two extended headers before one member " + AFTER, True),
    ("a Solaris extended header",
     extended([record(b"size", b"0")], b"X") + regular("cpmove-u/f", 1024) + PLANTED,
     "a Solaris extended header, type X " + AFTER, True),
    ("a global header with a size",
     extended([record(b"size", b"0")], b"g") + regular("cpmove-u/f", 1024) + PLANTED,
     "a global extended header that sets size for every member " + AFTER, True),
    ("a global header with a link path",
     extended([record(b"linkpath", b"/etc")], b"g") + regular("cpmove-u/f"),
     "a global extended header that sets linkpath for every member " + AFTER, False),
    ("an old GNU sparse member",
     header("cpmove-u/s", b"S", 1024, patch={386: b"%011o\0" % 0, 398: b"%011o\0" % 1024, 483: b"%011o\0" % 1024},
            gnu=True) + pad(b"s" * 1024),
     "member 'cpmove-u/s' is a sparse file", False),
    ("a pax sparse member",
     extended([record(b"GNU.sparse.major", b"1"), record(b"GNU.sparse.minor", b"0")]) + regular("cpmove-u/f", 512),
     "member 'cpmove-u/f' is a sparse file", False),
    ("a pax size with a letter after the digits",
     extended([record(b"size", b"1024x")]) + regular("cpmove-u/f") + PLANTED,
     "an extended header with the size '1024x' " + AFTER, True),
    ("a pax size with a plus sign",
     extended([record(b"size", b"+1024")]) + regular("cpmove-u/f") + PLANTED,
     "an extended header with the size '+1024' " + AFTER, True),
    ("a pax size of 2^63",
     extended([record(b"size", b"%d" % 2 ** 63)]) + regular("cpmove-u/f") + PLANTED,
     "an extended header with the size '9223372036854775808' " + AFTER, True),
    ("a header size of 2^63 in base-256",
     regular("cpmove-u/f", size_field=b"\x80" + (2 ** 63).to_bytes(11, "big")) + PLANTED,
     "member 'cpmove-u/f' has a size that tar cannot read", True),
    ("a checksum in base-256",
     header("cpmove-u/f", size=1024, base256_checksum=True) + PLANTED + regular("cpmove-u/g"),
     "a damaged header " + AFTER, True),
    ("a header size of blanks",
     regular("cpmove-u/f", size_field=b" " * 12) + PLANTED,
     "member 'cpmove-u/f' has a size that tar cannot read", False),
    ("two blanks after a record's length",
     extended([b"11  size=0\n"]) + regular("cpmove-u/f", 1024) + PLANTED,
     "a damaged extended header " + AFTER, True),
    ("a NUL in a keyword",
     extended([record(b"size\0z", b"0")]) + regular("cpmove-u/f", 1024) + PLANTED,
     "a damaged extended header " + AFTER, False),
    ("a NUL in a path",
     extended([record(b"path", b"cpmove-u/..\0x")]) + regular("cpmove-u/f"),
     "a damaged extended header " + AFTER, False),
    ("a file named as a folder, with data",
     regular("cpmove-u/d/", 1024) + PLANTED,
     "member 'cpmove-u/d/' is a folder with data", True),
]

TRUNCATED = [
    ("inside a header", ACCOUNT + header("cpmove-u/f")[:300],
     "archive truncated: it ends inside a header " + AFTER),
    ("with an extended header held", ACCOUNT + extended([record(b"path", b"cpmove-u/long")]),
     "archive truncated: it ends with extended headers that belong to no member " + AFTER),
    ("with a long name held",
     ACCOUNT + header("././@LongLink", b"L", 10) + pad(b"cpmove-u/l"),
     "archive truncated: it ends with extended headers that belong to no member " + AFTER),
    ("with extended headers before the end block", ACCOUNT + extended([record(b"path", b"x")]) + END,
     "archive truncated: extended headers that belong to no member " + AFTER),
    ("at a member without the end block", ACCOUNT,
     "archive truncated: it ends without the end-of-archive block " + AFTER),
]


def special_files(top):
    found = []
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            mode = os.lstat(os.path.join(folder, name)).st_mode
            if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode) or stat.S_ISLNK(mode)):
                found.append(os.path.join(folder, name))
    return found


class RefusedArchiveTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        hc.ensure_dirs()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def refused(self, data):
        """extract's error for the tar stream `data`, after checking it left nothing behind."""
        path = os.path.join(self.tmp, "cpmove-u.tar.gz")
        with gzip.open(path, "wb") as f:
            f.write(data)
        work = tempfile.mkdtemp(dir=self.tmp)
        jid = hc.new_job("scan", {})
        with self.assertRaises(Exception) as caught:
            cp.extract(jid, path, work)
        self.assertEqual(os.listdir(work), [])
        self.assertEqual(special_files(self.tmp), [])
        return str(caught.exception)

    def test_headers_tar_reads_otherwise(self):
        for label, shape, message, hides in SHAPES:
            with self.subTest(label):
                data = ACCOUNT + shape + regular("cpmove-u/later", data=b"later") + END
                if hides:
                    # What is at stake: tar alone unpacks a FIFO that a plain reading misses.
                    plain = tempfile.mkdtemp(dir=self.tmp)
                    subprocess.run(["tar", "-xf", "-", "-C", plain], input=data, capture_output=True)
                    self.assertTrue(stat.S_ISFIFO(os.lstat(plain + "/cpmove-u/planted").st_mode))
                    shutil.rmtree(plain)
                self.assertEqual(self.refused(data), "Archive refused: " + message + ".")

    def test_truncated_archives(self):
        for label, data, message in TRUNCATED:
            with self.subTest(label):
                self.assertEqual(self.refused(data), "Archive refused: " + message + ".")

    def test_cut_generated_archive(self):
        # A whole gzip stream of an account cut short: at a member's header, in its header, and in
        # its data (where tar itself fails).
        archive = make_cpmove.build(self.tmp, account="bob")
        with gzip.open(archive) as f:
            whole = f.read()
        with tarfile.open(archive) as f:
            member = [m for m in f.getmembers() if m.name.endswith("/cp/bob")][0]
        cases = [(member.offset, "Archive refused: archive truncated: it ends without the end-of-archive block"),
                 (member.offset + 100, "Archive refused: archive truncated: it ends inside a header"),
                 (member.offset_data + 1, "tar failed: tar: Unexpected EOF in archive")]
        for cut, message in cases:
            with self.subTest(cut=cut):
                error = self.refused(whole[:cut])
                self.assertTrue(error.startswith(message), error)

    def test_well_formed_extended_headers_pass(self):
        # One extended header per member, a global one with neither path nor size, long links.
        data = (extended([record(b"comment", b"made here")], b"g") + ACCOUNT
                + extended([record(b"path", b"cpmove-u/" + b"p" * 150), record(b"size", b"5")])
                + regular("cpmove-u/short", 512) + pad(b"hello")
                + header("././@LongLink", b"K", 159) + pad(b"cpmove-u/" + b"p" * 150)
                + header("cpmove-u/hl", b"1") + END)
        path = os.path.join(self.tmp, "good.tar.gz")
        with gzip.open(path, "wb") as f:
            f.write(data)
        work = tempfile.mkdtemp(dir=self.tmp)
        root = cp.extract(hc.new_job("scan", {}), path, work)
        with open(root + "/" + "p" * 150, "rb") as f:
            self.assertEqual(f.read(), b"hello")
        self.assertTrue(os.path.samefile(root + "/hl", root + "/" + "p" * 150))


if __name__ == "__main__":
    unittest.main()
