#!/usr/bin/env python3
"""Benchmark of the importer's path rewriting on a WordPress-like site tree.

Builds about 20,000 files and 300 MB (PHP, JavaScript, CSS and other text files, with images
under wp-content/uploads), the old document root in about 2% of the text files, then times in
one run:
  - Importer.rewrite_paths over the tree;
  - the floor: reading once each file that rewrite_paths reads;
  - grep -lF plus sed -i over the same files, as an administrator would script it.
Each round rewrites in the opposite direction of the previous one, so every timed pass finds
the same number of files to change. Prints the best wall and CPU time of each and the two ratios
(CPU: this process's for the floor and the rewrite, grep's and sed's for them). The aims: at most
1.05x the floor and at most 0.5x grep+sed, in CPU time, which a loaded machine disturbs least.

Runs inside the test stand (it needs a job directory and the panel stand-ins):
  tests/stand/stand up /tmp/hxbench
  tests/stand/stand run /tmp/hxbench --python PY --plugin-dir build/plugin --source none -- \
      PY $PWD/scripts/bench_rewrite_paths.py [--root DIR] [--rounds N]
"""
import argparse
import os
import random
import resource
import shutil
import subprocess
import time

import hx_common as hc
import hx_import as hi

OLD = "/home/benchacct/public_html"
NEW = "/www/wwwroot/bench.test"
SKIPPED = {"node_modules", ".git", "vendor", "cache", "uploads", "storage"}
LIMIT = 2097152


def build_tree(root, seed=7):
    rng = random.Random(seed)
    shutil.rmtree(root, ignore_errors=True)
    filler = (b"<?php\n/** WordPress-like filler line for the benchmark tree. */\n"
              b"function hx_bench_%d($a, $b) { return $a . '/' . $b; }\n")
    total_bytes, files, text_files, marked = 0, 0, 0, 0
    layout = [("wp-admin", 1800, ".php"), ("wp-includes", 4200, ".php"), ("wp-includes/js", 1600, ".js"),
              ("wp-includes/css", 700, ".css"), ("wp-content/themes", 1500, ".php"),
              ("wp-content/plugins", 5200, ".php"), ("wp-content/plugins", 700, ".json"),
              ("wp-content/plugins", 500, ".txt"), ("wp-content/languages", 400, ".xml"),
              ("wp-content/uploads", 3400, ".jpg")]
    for base, count, ending in layout:
        for i in range(count):
            directory = os.path.join(root, base, "d%02d" % (i % 40), "s%d" % (i % 7))
            os.makedirs(directory, exist_ok=True)
            path = os.path.join(directory, "f%05d%s" % (i, ending))
            if ending == ".jpg":
                data = os.urandom(rng.randint(20000, 40000))
            else:
                size = rng.randint(2000, 24000)
                data = (filler % i) * (size // 120 + 1)
                data = data[:size]
                if ending in hi.TEXT_EXT:
                    text_files += 1
                    if rng.random() < 0.02:
                        cut = rng.randint(0, len(data))
                        data = data[:cut] + b"\ndefine('HX_ROOT', '" + OLD.encode() + b"/');\n" + data[cut:]
                        marked += 1
            with open(path, "wb") as f:
                f.write(data)
            files += 1
            total_bytes += len(data)
    with open(os.path.join(root, "wp-config.php"), "w") as f:
        f.write("<?php\ndefine('ABSPATH', '%s/');\n" % OLD)
    return files + 1, total_bytes, text_files + 1, marked + 1


def candidates(root):
    """The files rewrite_paths reads: text endings, outside skipped directories, not links."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in SKIPPED]
        for name in filenames:
            if name.endswith(tuple(hi.TEXT_EXT)):
                path = os.path.join(dirpath, name)
                if not os.path.islink(path) and os.path.getsize(path) <= LIMIT:
                    out.append(path)
    return out


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def read_floor(paths):
    start, start_cpu = time.perf_counter(), time.process_time()
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        while os.read(fd, 1 << 21):
            pass
        os.close(fd)
    return time.perf_counter() - start, time.process_time() - start_cpu


def time_rewrite(imp, root, old, new):
    start, start_cpu = time.perf_counter(), time.process_time()
    changed = imp.rewrite_paths(root, [(old, new)])
    return (time.perf_counter() - start, time.process_time() - start_cpu), changed


def time_grep_sed(list_file, old, new):
    script = ("xargs -0 grep -lFZ -- %s < %s | xargs -0 -r sed -i 's|%s|%s|g'"
              % (old, list_file, old, new))
    start, start_cpu = time.perf_counter(), children_cpu()
    subprocess.check_call(["sh", "-c", script])
    return time.perf_counter() - start, children_cpu() - start_cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default="/tmp/hx-bench-site")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    files, size, text_files, marked = build_tree(args.root)
    paths = candidates(args.root)
    list_file = args.root + ".list"
    with open(list_file, "wb") as f:
        f.write(b"\0".join(p.encode() for p in paths) + b"\0")
    print("tree: %d files, %.0f MB; %d text files, %d with the old path; %d files read by the rewrite (%.0f MB)"
          % (files, size / 1e6, text_files, marked, len(paths), sum(os.path.getsize(p) for p in paths) / 1e6))

    hc.ensure_dirs()
    imp = hi.Importer(hc.new_job("import", {}), {"source": "cpanel"}, {}, {})
    read_floor(paths)  # warm the page cache
    floor, rewrite, grep_sed = [], [], []
    direction = (OLD, NEW)
    for _ in range(args.rounds):
        floor.append(read_floor(paths))
        seconds, changed = time_rewrite(imp, args.root, *direction)
        rewrite.append(seconds)
        if changed != marked:
            raise SystemExit("rewrite changed %d files, expected %d" % (changed, marked))
        direction = direction[::-1]
        floor.append(read_floor(paths))
        grep_sed.append(time_grep_sed(list_file, *direction))
        direction = direction[::-1]
    best = {name: (min(v[0] for v in values), min(v[1] for v in values))
            for name, values in (("floor", floor), ("rewrite", rewrite), ("grep+sed", grep_sed))}
    for name, (seconds, cpu) in best.items():
        print("%-9s %.3f s, CPU %.3f s (best of %d)"
              % (name, seconds, cpu, args.rounds if name != "floor" else 2 * args.rounds))
    for other, aim in (("floor", 1.05), ("grep+sed", 0.5)):
        print("rewrite_paths / %-8s = %.3f, CPU %.3f  (aim: CPU <= %s)"
              % (other, best["rewrite"][0] / best[other][0], best["rewrite"][1] / best[other][1], aim))
    shutil.rmtree(args.root, ignore_errors=True)
    os.remove(list_file)


if __name__ == "__main__":
    main()
