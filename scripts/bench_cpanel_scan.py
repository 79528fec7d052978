#!/usr/bin/env python3
"""Benchmark of a cPanel scan's reading of an archive: extract plus parse against tar alone.

Generates a cpmove account of about 1 GB (by default): many small site files over several
sites, a few big database dumps and a mail tree, packed with tar and gzip by the fixture
generator. Then, in one run, times:
  - tar -xzf of the archive into an empty directory (the floor);
  - hx_cpanel.extract plus hx_cpanel.parse of the same archive into another empty directory.
Prints both times (wall, and CPU of this process and its children), their ratio, the decoder
the extract used, and the peak memory of this process and of its children. The aims, in wall
time: at most 0.6x tar -xzf where igzip is installed, at most 1.05x with gzip alone.

Runs inside the test stand (it needs a job directory):
  tests/stand/stand up /tmp/hxbench
  tests/stand/stand run /tmp/hxbench --python PY --plugin-dir build/plugin --source none -- \
      PY $PWD/scripts/bench_cpanel_scan.py [--dir DIR] [--gb 1.0] [--rounds N]
"""
import argparse
import base64
import os
import random
import resource
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "cpanel"))

import hx_common as hc  # noqa: E402
import hx_cpanel as cp  # noqa: E402
import make_cpmove  # noqa: E402


def text_blob(rng, size):
    """Text that gzip packs about as well as real site files and dumps (roughly 3:1)."""
    words = [base64.b32encode(rng.getrandbits(40).to_bytes(5, "big")).decode().lower() for _ in range(2000)]
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
        out.append(line)
        length += len(line)
    return "".join(out)[:size]


def account_options(gb, seed=11):
    rng = random.Random(seed)
    total = int(gb * 1024 ** 3)
    files = {}
    small = text_blob(rng, 64 * 1024)
    sites = ["public_html", "shop.test", "public_html/blog", "public_html/forum", "app/public"]
    site_bytes = total * 35 // 100
    count, written = 0, 0
    while written < site_bytes:
        site = sites[count % len(sites)]
        size = rng.choice((2, 6, 12, 24, 48)) * 1024
        offset = rng.randrange(0, len(small) - size)
        files["%s/dir%03d/file%05d.php" % (site, count % 300, count)] = small[offset:offset + size]
        written += size
        count += 1
    files["app/artisan"] = "#!/usr/bin/env php\n"
    dump = text_blob(rng, 4 * 1024 * 1024)
    dumps = {}
    dump_bytes = total * 45 // 100
    for n in range(3):
        dumps["bench_db%d" % n] = (dump * (dump_bytes // 3 // len(dump) + 1))[:dump_bytes // 3]
    mail_bytes = total * 20 // 100
    message = "From: a@example.org\nTo: info@bench.test\nSubject: hello\n\n" + small[:16 * 1024]
    for n in range(mail_bytes // len(message)):
        box = ("info", "sales", "orders")[n % 3]
        files["mail/bench.test/%s/cur/17000%06d.M1P1.host:2,S" % (box, n)] = message
    main = {"main_domain": "bench.test", "addon_domains": {"shop.test": "shop.bench.test"},
            "sub_domains": ["shop.bench.test", "blog.bench.test", "forum.bench.test", "app.bench.test"]}
    userdata = {"bench.test": {"documentroot": "/home/bench/public_html", "phpversion": "ea-php82"},
                "shop.bench.test": {"documentroot": "/home/bench/shop.test"},
                "blog.bench.test": {"documentroot": "/home/bench/public_html/blog"},
                "forum.bench.test": {"documentroot": "/home/bench/public_html/forum"},
                "app.bench.test": {"documentroot": "/home/bench/app/public"}}
    return dict(account="bench", domain="bench.test", main=main, userdata=userdata, files=files,
                default_files=False, databases=dumps, mail={"bench.test": ["info", "sales", "orders"]})


def all_cpu():
    """CPU seconds of this process and of its children that have ended."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    subprocess.run(["sync"])
    return path


def measure(args, archive):
    hc.ensure_dirs()
    jid = hc.new_job("scan", {})
    tar_times, scan_times, tar_cpu, scan_cpu = [], [], [], []
    for _ in range(args.rounds):
        work = fresh(os.path.join(args.dir, "tar"))
        started, cpu = time.time(), all_cpu()
        subprocess.run(["tar", "-xzf", archive, "-C", work], check=True)
        tar_times.append(time.time() - started)
        tar_cpu.append(all_cpu() - cpu)
        shutil.rmtree(work)

        work = fresh(os.path.join(args.dir, "scan"))
        started, cpu = time.time(), all_cpu()
        manifest = cp.parse(jid, cp.extract(jid, archive, work))
        scan_times.append(time.time() - started)
        scan_cpu.append(all_cpu() - cpu)
        shutil.rmtree(work)
    unpacked = sum(s["size_mb"] for s in manifest["sites"]) + sum(d["size_mb"] for d in manifest["databases"])
    print("account: %d sites, %d databases, %d mailboxes, about %.0f MB of sites and dumps"
          % (len(manifest["sites"]), len(manifest["databases"]), len(manifest["mailboxes"]), unpacked))
    tar_best, scan_best = min(tar_times), min(scan_times)
    decoder = "igzip" if shutil.which("igzip") else "gzip"
    print("tar -xzf alone:    %.2f s (CPU %.2f s)" % (tar_best, min(tar_cpu)))
    print("extract + parse:   %.2f s (CPU %.2f s), decoded by %s" % (scan_best, min(scan_cpu), decoder))
    print("ratio:             %.2f (CPU %.2f; aim: <= %s)"
          % (scan_best / tar_best, min(scan_cpu) / min(tar_cpu), "0.6" if decoder == "igzip" else "1.05"))
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    print("peak memory:       %.0f MB this process, %.0f MB the largest child" % (own, children))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", default="/tmp/hx-bench-cpanel")
    parser.add_argument("--gb", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--step", choices=("all", "generate", "measure"), default="all")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    archive = os.path.join(args.dir, "cpmove-bench.tar.gz")
    if args.step == "generate":
        started = time.time()
        make_cpmove.build(args.dir, **account_options(args.gb))
        print("generated %s (%.0f MB packed) in %.0f s" % (archive, os.path.getsize(archive) / 1048576.0,
                                                          time.time() - started))
    elif args.step == "measure":
        measure(args, archive)
    else:
        # Each step in a process of its own, so that the peak memory is that of the scan alone.
        common = [sys.executable, os.path.abspath(__file__), "--dir", args.dir, "--gb", str(args.gb),
                  "--rounds", str(args.rounds)]
        if not os.path.exists(archive):
            subprocess.run(common + ["--step", "generate"], check=True)
        subprocess.run(common + ["--step", "measure"], check=True)


if __name__ == "__main__":
    main()
