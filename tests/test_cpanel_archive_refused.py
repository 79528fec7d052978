"""Archives that extract refuses whole: headers that GNU tar reads otherwise than a plain reading
would (so that a member could slip past the header filter), members that tar would unpack
through a link it made of an earlier member, and truncated archives. Each is refused with a
message naming where, and leaves nothing unpacked."""
import gzip
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest

import standlib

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


def link(name, target, kind=b"2"):
    return header(name, kind, patch={157: target.encode()})


def long_name(kind, name):
    return header("././@LongLink", kind, len(name) + 1, gnu=True) + pad(name + b"\0")


ACCOUNT = header("cpmove-u/", b"5") + header("cpmove-u/cp/", b"5") + regular("cpmove-u/cp/u", data=b"DNS=u.test\n")
PLANTED = header("cpmove-u/planted", b"6")  # a FIFO
DEVICE = header("cpmove-u/null", b"3", patch={329: b"%07o\0" % 1, 337: b"%07o\0" % 3})
AFTER = "(after member 'cpmove-u/cp/u')"
HELD_THEN_GLOBAL = "a global extended header between a member's own extended header or long name and the member "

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
    # Passed on at the global header, the held header would reach tar before the device that is
    # left out, and tar would take it for the next member's: a size of 0 for a member whose data
    # holds a FIFO's header.
    ("an extended header, a global one, a device",
     extended([record(b"size", b"0")]) + extended([record(b"comment", b"c")], b"g") + DEVICE
     + regular("cpmove-u/cover", data=PLANTED + header("cpmove-u/after")),
     HELD_THEN_GLOBAL + AFTER, False),
    ("a long name, a global header, a device",
     long_name(b"L", b"cpmove-u/long") + extended([record(b"comment", b"c")], b"g") + DEVICE,
     HELD_THEN_GLOBAL + AFTER, False),
    ("a long link name, a global header, a hard link",
     long_name(b"K", b"cpmove-u/cp/u") + extended([record(b"comment", b"c")], b"g") + link("cpmove-u/h", "x", b"1"),
     HELD_THEN_GLOBAL + AFTER, False),
    ("two long names before one member",
     long_name(b"L", b"cpmove-u/a") + long_name(b"L", b"cpmove-u/b") + regular("cpmove-u/f"),
     "two long names before one member " + AFTER, False),
    ("two long link names before one member",
     long_name(b"K", b"cpmove-u/cp/u") + long_name(b"K", b"cpmove-u/cp") + link("cpmove-u/h", "x", b"1"),
     "two long link names before one member " + AFTER, False),
]

# Names and link targets of PATH_MAX bytes or more, which tar cannot make: (label, members after
# the account, the message after "Archive refused: ").
PATH_MAX = 4096
TOO_LONG = b"cpmove-u/" + b"a/" * (PATH_MAX // 2)
NAMES_TAR_CANNOT_MAKE = [
    ("a long name", long_name(b"L", TOO_LONG[:PATH_MAX]) + regular("cpmove-u/f"),
     "a member name of 4096 bytes or more " + AFTER),
    ("a long link name", long_name(b"K", TOO_LONG) + link("cpmove-u/l", "x"),
     "a link target of 4096 bytes or more " + AFTER),
    ("a pax path", extended([record(b"path", TOO_LONG * 2)]) + regular("cpmove-u/f"),
     "a member name of 4096 bytes or more " + AFTER),
    ("a pax link path", extended([record(b"linkpath", TOO_LONG)]) + link("cpmove-u/l", "x"),
     "a link target of 4096 bytes or more " + AFTER),
]

# (label, members after the account, the message after "Archive refused: ").
BELOW_LINKS = [
    ("a file below a symbolic link",
     link("cpmove-u/l", "cp") + regular("cpmove-u/l/x"),
     "member 'cpmove-u/l/x' lies below the link member 'cpmove-u/l'"),
    ("the same, spelled with empty and dot components",
     link("cpmove-u/l", "cp") + regular("cpmove-u//l/./x"),
     "member 'cpmove-u//l/./x' lies below the link member 'cpmove-u//l'"),
    ("a folder below a hard link to a symbolic link",
     link("cpmove-u/s", "cp") + link("cpmove-u/h", "cpmove-u/s", b"1") + header("cpmove-u/h/x/", b"5"),
     "member 'cpmove-u/h/x/' lies below the link member 'cpmove-u/h'"),
    ("a hard link to that hard link",
     link("cpmove-u/s", "cp") + link("cpmove-u/h", "cpmove-u//s", b"1") + link("cpmove-u/i", "cpmove-u/./h", b"1")
     + regular("cpmove-u/i/x"),
     "member 'cpmove-u/i/x' lies below the link member 'cpmove-u/i'"),
    ("a link below a link",
     link("cpmove-u/l", "cp") + link("cpmove-u/l/m", "u"),
     "member 'cpmove-u/l/m' lies below the link member 'cpmove-u/l'"),
    ("a device below a link, with a long name",
     link("cpmove-u/l", "cp") + long_name(b"L", b"cpmove-u/l/" + b"n" * 120) + DEVICE,
     "member 'cpmove-u/l/%s' lies below the link member 'cpmove-u/l'" % ("n" * 120)),
    ("a hard link whose target lies below a link",
     link("cpmove-u/s", "/etc") + link("cpmove-u/h", "cpmove-u/s/passwd", b"1"),
     "the target 'cpmove-u/s/passwd' of the hard link 'cpmove-u/h' lies below the link member 'cpmove-u/s'"),
]


def fast_headers(members):
    """ustar header blocks for (name, type, link target) of empty members, made without tarfile,
    which would take minutes for millions of them."""
    end = b"ustar\x0000" + b"\0" * 247
    starts = {mode: b"\0" * 100 + mode + b"0000000\0" * 2 + b"00000000000\0" * 2 for mode in (b"0000644\0", b"0000755\0")}
    bases = {mode: sum(start) + sum(end) + sum(b" " * 8) for mode, start in starts.items()}
    blocks = []
    for name, kind, target in members:
        mode = b"0000755\0" if kind == b"5" else b"0000644\0"
        checksum = b"%06o\0 " % (bases[mode] + sum(name) + kind[0] + sum(target))
        blocks.append(name + starts[mode][len(name):] + checksum + kind + target + b"\0" * (100 - len(target)) + end)
    return b"".join(blocks)


def deep_links_archive(path, levels=2000, links=11):
    """GNU tar opens each name through the links it has just made: every link below reaches a
    further `levels` folders down, some 22,000 in all from an archive of a few hundred bytes."""
    segment = "/".join(["d"] * levels)
    members = [tarfile.TarInfo("cpmove-u/cp"), tarfile.TarInfo("cpmove-u/t/" + segment)]
    for number in range(1, links + 1):
        symlink = tarfile.TarInfo("cpmove-u/t/l%d" % number)
        symlink.type = tarfile.SYMTYPE
        symlink.linkname = segment if number == 1 else "l%d/%s" % (number - 1, segment)
        below = tarfile.TarInfo("cpmove-u/t/l%d/%s" % (number, segment))
        members += [symlink, below]
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for info in members:
            if info.type == tarfile.REGTYPE:
                info.type = tarfile.DIRTYPE
            info.mode = 0o755
            archive.addfile(info)
    return path


# Unpacks the archive in a child of its own and prints, as JSON, the error, the CPU seconds of
# that process alone (gzip and tar are children) and the growth of its peak memory (VmHWM, which
# starts anew at exec, where ru_maxrss keeps the parent's peak).
EXTRACT_CHILD = r"""
import json, sys, time
import hx_common as hc, hx_cpanel as cp

def peak_kb():
    with open("/proc/self/status") as f:
        return int(f.read().split("VmHWM:")[1].split()[0])

hc.ensure_dirs()
jid = hc.new_job("scan", {})
before = peak_kb()
start = time.process_time()
try:
    cp.extract(jid, sys.argv[1], sys.argv[2])
    error = None
except Exception as caught:
    error = str(caught)
print(json.dumps({"seconds": time.process_time() - start, "error": error, "grown_mb": (peak_kb() - before) / 1024}))
"""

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

    def gzipped(self, data):
        """The tar stream `data` as a cpmove archive."""
        path = os.path.join(self.tmp, "cpmove-u.tar.gz")
        with gzip.open(path, "wb", compresslevel=6) as f:
            f.write(data)
        return path

    def refused(self, data):
        """extract's error for the tar stream `data`, after checking it left nothing behind."""
        path = self.gzipped(data)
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

    def test_members_below_links(self):
        for label, shape, message in BELOW_LINKS:
            with self.subTest(label):
                data = ACCOUNT + shape + regular("cpmove-u/later", data=b"later") + END
                self.assertEqual(self.refused(data), "Archive refused: " + message + ".")

    def test_links_beside_members_pass(self):
        # A name that only begins as a link's does, a link replaced by nothing below it, a hard
        # link to a link.
        data = (ACCOUNT + link("cpmove-u/l", "cp") + regular("cpmove-u/lx/f", data=b"f")
                + link("cpmove-u/h", "cpmove-u/l", b"1") + regular("cpmove-u/cp/g", data=b"g") + END)
        path = os.path.join(self.tmp, "links.tar.gz")
        with gzip.open(path, "wb") as f:
            f.write(data)
        root = cp.extract(hc.new_job("scan", {}), path, tempfile.mkdtemp(dir=self.tmp))
        self.assertEqual(os.readlink(root + "/l"), "cp")
        self.assertEqual(os.readlink(root + "/h"), "cp")
        with open(root + "/lx/f") as f:
            self.assertEqual(f.read(), "f")

    def test_refused_before_tar_reads_a_byte(self):
        # The pax header, a global one and a device at the very start: tar, a stand-in that keeps
        # what it reads, is given nothing of them.
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        kept = os.path.join(self.tmp, "tar-input")
        with open(bin_dir + "/tar", "w") as f:
            f.write("#!/bin/sh\ncat > %s\n" % kept)
        os.chmod(bin_dir + "/tar", 0o755)
        path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        os.environ["PATH"] = bin_dir + ":" + path
        data = (extended([record(b"size", b"0")]) + extended([record(b"comment", b"c")], b"g") + DEVICE
                + regular("cpmove-u/cover", data=PLANTED + header("cpmove-u/after")) + ACCOUNT + END)
        self.assertEqual(self.refused(data), "Archive refused: " + HELD_THEN_GLOBAL + "(at the start of the archive).")
        # Stopped before it even began to read, or given nothing.
        if os.path.exists(kept):
            self.assertEqual(os.path.getsize(kept), 0)

    def test_deep_links_archive_is_refused_quickly(self):
        archive = deep_links_archive(os.path.join(self.tmp, "cpmove-u.tar.gz"))
        self.assertLess(os.path.getsize(archive), 2048)
        self.assertRegex(self.measured_extract(archive, 10) or "",
                         r"^Archive refused: member 'cpmove-u/t/l1/d/d/(d/)*d/?' lies below the link member "
                         r"'cpmove-u/t/l1'\.$")

    def test_names_tar_cannot_make(self):
        for label, shape, message in NAMES_TAR_CANNOT_MAKE:
            with self.subTest(label):
                data = ACCOUNT + shape + regular("cpmove-u/later", data=b"later") + END
                self.assertEqual(self.refused(data), "Archive refused: " + message + ".")
        # One byte shorter, a long name is made.
        name = b"cpmove-u/" + (b"d" * 200 + b"/") * 20
        name += b"f" * (PATH_MAX - 1 - len(name))
        archive = self.gzipped(ACCOUNT + long_name(b"L", name) + regular("cpmove-u/f", data=b"made") + END)
        root = cp.extract(hc.new_job("scan", {}), archive, tempfile.mkdtemp(dir=self.tmp))
        folder = os.open(os.path.dirname(root), os.O_RDONLY)
        self.addCleanup(os.close, folder)
        with open(os.open(name, os.O_RDONLY, dir_fd=folder), "rb") as f:
            self.assertEqual(f.read(), b"made")

    def measured_extract(self, archive, seconds):
        """extract's error for `archive`, in a child of its own that must take less than `seconds`
        of its own CPU and 200 MB of its memory, and leave nothing unpacked."""
        work = tempfile.mkdtemp(dir=self.tmp)

        def measure():
            done = subprocess.run([sys.executable, "-c", EXTRACT_CHILD, archive, work], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=600)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
            result = json.loads(done.stdout)
            return result["seconds"], result

        used, result = standlib.least_time(measure, seconds)
        self.assertLess(used, seconds)
        self.assertLess(result["grown_mb"], 200)
        self.assertEqual(os.listdir(work), [])
        return result["error"]

    def test_huge_link_names_are_refused_at_once(self):
        # Four symbolic links whose GNU long names are 15 MiB of "a/a/a/...".
        name = b"cpmove-u/" + b"a/" * (15 << 19)
        archive = self.gzipped(ACCOUNT + b"".join(long_name(b"L", name + b"%d" % n) + link("cpmove-u/l", "x")
                                                  for n in range(4)) + END)
        self.assertLess(os.path.getsize(archive), 100 << 10)
        self.assertEqual(self.measured_extract(archive, 5),
                         "Archive refused: a member name of 4096 bytes or more " + AFTER + ".")

    def test_links_are_bounded_in_all(self):
        # Symbolic links of names just below PATH_MAX, each of its own: with what each costs to
        # keep track of (its name, 96 bytes of bookkeeping and 16 of its name's own block) they
        # pass 128 MiB at the 32,625th.
        count = (128 << 20) // (4002 + 112) + 1
        links = [long_name(b"L", b"cpmove-u/%06d-" % n + b"n" * 3986) + link("cpmove-u/l", "x") for n in range(count)]
        self.assertRegex(self.measured_extract(self.gzipped(ACCOUNT + b"".join(links) + END), 30) or "",
                         r"^Archive refused: its links take more than 128 MiB of memory to keep track of "
                         r"\(at member 'cpmove-u/%06d-n{3986}'\)\.$" % (count - 1))

    def test_millions_of_short_link_names(self):
        # Four million six-byte names, each a link: hard links to one symbolic link, which are
        # symbolic links themselves (on disk they cost a folder entry alone). Kept track of, each
        # costs 102 bytes, not its 6: the record is refused at the 1,315,859th, within the worker's
        # 200 MB.
        count = 4 * 10 ** 6
        path = os.path.join(self.tmp, "cpmove-u.tar.gz")
        with open(path, "wb") as out:
            gzip_process = subprocess.Popen(["gzip", "-1"], stdin=subprocess.PIPE, stdout=out)
            gzip_process.stdin.write(ACCOUNT + link("cpmove-u/s", "cp"))
            for first in range(0, count, 100000):
                gzip_process.stdin.write(fast_headers((b"%06x" % n, b"1", b"cpmove-u/s")
                                                      for n in range(first, first + 100000)))
            gzip_process.stdin.write(END)
            gzip_process.stdin.close()
            self.assertEqual(gzip_process.wait(), 0)
        self.assertEqual(self.measured_extract(path, 60),
                         "Archive refused: its links take more than 128 MiB of memory to keep track of (at member "
                         "'%06x')." % (((128 << 20) - len("cpmove-u/s") - 96) // 102))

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
