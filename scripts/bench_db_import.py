#!/usr/bin/env python3
"""Benchmark of the database import on a large dump.

Writes a dump in mysqldump's shape (several tables, multi-row INSERT lines of about 1 MB, text
with quotes and backslashes, binary columns), then times, in rounds that interleave the two:
  - Importer.do_databases on it (loader account, filter, pump) into a fresh database;
  - the raw client, mysql < dump as root, into another fresh database.
Each timed run starts once the server has written out what the run before it left. Prints the
best time of each over the rounds and their ratio (the aim: at most 1.0), the import's own CPU
(the pump's thread, in this process) in its best round, and the process's peak resident memory
after a dump of a quarter of the size and after the rounds on the full one: the pump holds one
line at a time, so the peak stays flat as the dump grows.

Runs inside the test stand (it needs the target's MariaDB, a job directory and the panel stand-ins):
  tests/stand/stand up /tmp/hxbench
  tests/stand/stand run /tmp/hxbench --python PY --plugin-dir build/plugin --source none -- \
      PY $PWD/scripts/bench_db_import.py [--mb 200] [--rounds 3]
"""
import argparse
import os
import random
import resource
import subprocess
import time

import hx_common as hc
import hx_import as hi

TABLES = ("orders", "customers", "products", "events")


def write_dump(path, megabytes, seed=11):
    rng = random.Random(seed)
    words = ["alpha", "O\\'Brien", "back\\\\slash", "caf\u00e9", "ORACLE", "sql_mode", "line\\nbreak", "x" * 40]
    target = megabytes * 1024 * 1024
    with open(path, "wb") as out:
        out.write(b"/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump (benchmark)\n"
                  b"/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
                  b"/*!40101 SET NAMES utf8mb4 */;\n"
                  b"/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n")
        for table in TABLES:
            out.write(("DROP TABLE IF EXISTS `%s`;\n/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
                       "/*!40101 SET character_set_client = utf8mb4 */;\nCREATE TABLE `%s` (\n"
                       "  `id` int(11) NOT NULL,\n  `name` varchar(200) DEFAULT NULL,\n  `note` text,\n"
                       "  `data` blob,\n  `price` decimal(10,2) DEFAULT NULL,\n  PRIMARY KEY (`id`)\n"
                       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;\n"
                       "/*!40101 SET character_set_client = @saved_cs_client */;\n"
                       "LOCK TABLES `%s` WRITE;\n/*!40000 ALTER TABLE `%s` DISABLE KEYS */;\n"
                       % (table, table, table, table)).encode())
            written, row_id = 0, 0
            while written < target // len(TABLES):
                rows = []
                for _ in range(2500):
                    row_id += 1
                    rows.append("(%d,'%s','%s',0x%s,%d.%02d)" % (
                        row_id, rng.choice(words), " ".join(rng.choice(words) for _ in range(20)),
                        os.urandom(24).hex(), rng.randrange(100000), rng.randrange(100)))
                line = ("INSERT INTO `%s` VALUES %s;\n" % (table, ",".join(rows))).encode()
                out.write(line)
                written += len(line)
            out.write(("/*!40000 ALTER TABLE `%s` ENABLE KEYS */;\nUNLOCK TABLES;\n" % table).encode())
        out.write(b"/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
                  b"/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;\n")
    return os.path.getsize(path)


def root_mysql(sql, stdin=None):
    """Runs `sql` as root (or loads `stdin` into the database named `sql`); the answer's words."""
    env = dict(os.environ, MYSQL_PWD=os.environ["HX_MYSQL_ROOT_PASSWORD"])
    argv = [hi.MYSQL, "-uroot", "--default-character-set=utf8mb4", "--max_allowed_packet=1G",
            "--batch", "--skip-column-names"]
    if stdin is None:
        return subprocess.check_output(argv + ["-e", sql], env=env, universal_newlines=True).split()
    subprocess.check_call(argv + [sql], env=env, stdin=stdin)
    return []


def settle():
    """Has the server write out what the previous round left in its buffer pool (flushing at full
    speed for the while), and the machine its dirty pages: each timed round starts from the same
    quiet server, whichever side ran before it."""
    kept = root_mysql("SELECT @@GLOBAL.innodb_max_dirty_pages_pct")[0]
    root_mysql("SET GLOBAL innodb_max_dirty_pages_pct = 0")
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if int(root_mysql("SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_pages_dirty'")[1]) < 64:
                break
            time.sleep(0.2)
    finally:
        root_mysql("SET GLOBAL innodb_max_dirty_pages_pct = %s" % kept)
    os.sync()


def time_raw(path, name):
    root_mysql("DROP DATABASE IF EXISTS `%s`; CREATE DATABASE `%s`" % (name, name))
    settle()
    started = time.monotonic()
    with open(path, "rb") as dump:
        root_mysql(name, stdin=dump)
    return time.monotonic() - started


def time_import(path, name):
    root_mysql("DROP DATABASE IF EXISTS `%s`" % name)
    hc.ensure_dirs()
    jid = hc.new_job("import", {})
    item = {"key": "d1", "name": name, "site": "bench.test", "dump": {"mode": "local", "file": path}}
    imp = hi.Importer(jid, {"source": "cpanel", "databases": [item], "db_users": []}, {"databases": ["d1"]}, {})
    settle()
    started, cpu = time.monotonic(), time.process_time()
    imp.do_databases(item)
    elapsed, cpu = time.monotonic() - started, time.process_time() - cpu
    assert imp.report["databases"] and imp.report["databases"][0]["tables"] == str(len(TABLES)), imp.report
    return elapsed, cpu


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default="/tmp")
    args = parser.parse_args()

    small = os.path.join(args.dir, "bench_small.sql")
    size = write_dump(small, max(args.mb // 4, 1))
    time_import(small, "bench_small")
    print("peak memory after a %.0f MB dump: %.1f MB" % (size / 1048576.0, peak_mb()))

    path = os.path.join(args.dir, "bench.sql")
    size = write_dump(path, args.mb)
    print("dump: %.0f MB" % (size / 1048576.0))
    raws, imports = [], []
    for number in range(args.rounds):
        raws.append(time_raw(path, "bench_raw"))
        imports.append(time_import(path, "bench_import"))
        print("round %d: mysql < dump %.2f s, do_databases %.2f s (its own CPU %.2f s)"
              % (number + 1, raws[-1], imports[-1][0], imports[-1][1]))
    print("peak memory after a %.0f MB dump: %.1f MB" % (size / 1048576.0, peak_mb()))
    raw, (imported, cpu) = min(raws), min(imports)
    print("mysql < dump:    %.2f s (best of %d)" % (raw, args.rounds))
    print("do_databases:    %.2f s (best of %d; its own CPU %.2f s)" % (imported, args.rounds, cpu))
    print("difference:      %+.2f s" % (imported - raw))
    print("ratio:           %.3f (aim: 1.0 or less)" % (imported / raw))


if __name__ == "__main__":
    main()
