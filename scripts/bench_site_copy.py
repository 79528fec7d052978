#!/usr/bin/env python3
"""Benchmark of a site copy from a source: Remote.rsync_from, whose ssh runs behind the copy relay,
against the same rsync with ssh as its remote shell directly; and a site's copy as it is made in an
import (read as the site's user there, received here by the unprivileged receiver) against the same.

Makes a site of about 1 GB on the stand's source (by default), owned by a user of its own: one big
file of half the size and many small files for the rest. Then, in turns, copies it each way into a
fresh folder, as a job's command (behind the child guard), and prints the best time of each and
their ratios to the direct copy, plain and with the options that the plug-in's received copies
add (--sparse, which keeps runs of zeros unwritten, and -H, which keeps hard links). The first
received copy is compared with the source file by file. With --file-kb 5 a GB holds about
100,000 small files.

Runs inside the test stand, with its source:
  tests/stand/stand up /tmp/hxbench
  tests/stand/stand run /tmp/hxbench --python PY --plugin-dir build/plugin -- \
      PY $PWD/scripts/bench_site_copy.py [--gb 1.0] [--rounds 3] [--file-kb 25]
"""
import argparse
import hashlib
import os
import shutil
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "stand"))

import hx_common as hc  # noqa: E402
import standlib  # noqa: E402
from fixtures.processes import job_lock_path  # noqa: E402

WEBSPACE = "/var/www/vhosts/bench.example"
SITE = WEBSPACE + "/httpdocs"
USER = "benchuser"


def make_site(gb, file_bytes):
    size = int(gb * (1 << 30))
    # The small files in one go: split cuts one stream into as many files as it takes.
    code, _, err = standlib.source_sh(
        "set -e; rm -rf {s}; mkdir -p {s}/files; head -c {big} /dev/urandom > {s}/big.bin; "
        "head -c {rest} /dev/urandom | split -b {each} -a 6 --additional-suffix=.php - {s}/files/f"
        .format(s=SITE, big=size // 2, rest=size - size // 2, each=file_bytes), timeout=3600)
    if code == 0:
        code, _, err = standlib.source_sh(
            "{ userdel -f %s 2>/dev/null; true; } && useradd -M -d %s -s /bin/false %s && chown -R %s: %s"
            % (USER, WEBSPACE, USER, USER, WEBSPACE))
    if code != 0:
        raise SystemExit(err)


def tree(top):
    """Each file's relative name, mode, size and digest, and each folder's name and mode."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            entry = (stat.S_IMODE(st.st_mode), st.st_size)
            if stat.S_ISREG(st.st_mode):
                digest = hashlib.md5()
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        digest.update(block)
                entry += (digest.hexdigest(),)
            found[os.path.relpath(path, top)] = entry
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gb", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--file-kb", type=float, default=25, help="size of each small file (5 makes 100,000 a GB)")
    args = parser.parse_args()
    standlib.install_source_key(hc.pubkey())
    make_site(args.gb, int(args.file_kb * 1000))
    source_tree = tree(standlib.source_path(SITE))
    print("site: %d files and folders" % len(source_tree))
    lock = job_lock_path()
    os.environ["HX_JOB_LOCK_FD"] = str(os.open(lock, os.O_RDWR | os.O_CREAT, 0o600))
    src = standlib.source()
    remote = hc.Remote(src.host, src.port)
    # "sparse" is the direct copy told to keep runs of zeros unwritten too, as the plug-in's are;
    # "options" keeps hard links as well, as a received copy does.
    ways = ("relay", "received", "direct", "sparse", "options")
    best = dict.fromkeys(ways)
    for _ in range(args.rounds):
        for way in ways:
            parent = tempfile.mkdtemp(dir="/www/wwwroot")
            dst = parent + "/files"
            if way != "received":
                os.mkdir(dst)
            # Each copy starts with nothing of the one before it left to write out.
            os.sync()
            start = time.time()
            if way == "relay":
                code, _, err = remote.rsync_from(SITE + "/", dst + "/", timeout=3600)
            elif way == "received":
                code, _, err = remote.rsync_from(SITE + "/", dst + "/", timeout=3600, as_user=USER, webspace=WEBSPACE)
            else:
                argv = ["rsync", "-a", "--no-owner", "--no-group", "--no-devices", "--no-specials",
                        "--chmod=o-w,ug-s", "--partial", "--timeout=600", "-s", "-e",
                        "ssh " + " ".join(remote._ssh_opts()), "--", "root@%s:%s/" % (src.host, SITE), dst + "/"]
                if way in ("sparse", "options"):
                    argv.insert(1, "--sparse")
                if way == "options":
                    argv.insert(1, "-H")
                code, _, err = hc.sh(argv, timeout=3600)
            took = time.time() - start
            if code != 0:
                raise SystemExit("%s copy failed: %s" % (way, err))
            # The first received copy is compared with the source, file by file (the mode aside,
            # which the copy narrows by --chmod).
            if way == "received" and best[way] is None:
                def without_mode(found):
                    return {name: entry[1:] for name, entry in found.items()}
                if without_mode(tree(dst)) != without_mode(source_tree):
                    raise SystemExit("the received copy differs from the source")
            shutil.rmtree(parent)
            best[way] = took if best[way] is None else min(best[way], took)
    print("site of %.1f GB: relay %.2f s, received %.2f s, direct %.2f s, direct with --sparse %.2f s, direct with "
          "--sparse -H %.2f s; ratios to direct %.3f and %.3f, to direct with --sparse %.3f (relay), to direct with "
          "--sparse -H %.3f (received)"
          % (args.gb, best["relay"], best["received"], best["direct"], best["sparse"], best["options"],
             best["relay"] / best["direct"], best["received"] / best["direct"],
             best["relay"] / best["sparse"], best["received"] / best["options"]))


if __name__ == "__main__":
    main()
