#!/usr/bin/env python3
"""Benchmark of the job poll on a large manifest.

Makes a scanned job whose manifest has 1,000 sites (each with its needs, certificate and file
record), 1,000 databases with their users, 1,000 FTP accounts, 2,000 mailboxes and 1,000 zones of
eight records, then times in one run:
  - Api.job for that job, as aaPanel's plug-in host calls it (the public copy, every site's
    check against this server, the mail and DNS readiness and the address guess);
  - the floor: json.load of the same manifest.json in plain Python.
Prints the best time of each over the rounds, wall and CPU, and their ratios. The aim: at most
1.25x the floor in CPU time (which a loaded machine disturbs least).

Runs inside the test stand (it needs the job store and the panel stand-ins):
  tests/stand/stand up /tmp/hxbench
  tests/stand/stand run /tmp/hxbench --python PY --plugin-dir build/plugin --source none -- \\
      PY $PWD/scripts/bench_job_poll.py [--sites N] [--rounds N]
"""
import argparse
import gc
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import hx_common as hc  # noqa: E402
from fixtures.aapanel_host import Host  # noqa: E402

# About the size of a 2048-bit key or certificate in PEM.
PEM = "-----BEGIN CERTIFICATE-----\n" + ("MIIBbenchmarkcertificatebody0123456789abcdefghijklmnopqrstu" + "\n") * 28 + "-----END CERTIFICATE-----\n"


def manifest(sites):
    m = {"source": "cpanel", "label": "cPanel backup of bench", "account": "bench", "home": "/home/bench",
         "sites": [], "databases": [], "db_users": [], "ftp": [], "cron": [], "mail": [], "dns": [],
         "warnings": ["a warning for the benchmark"] * 20, "mailboxes": [], "zones": []}
    for i in range(sites):
        domain = "site%04d.example" % i
        m["sites"].append({
            "key": "s%d" % (i + 1), "domain": domain, "aliases": ["www." + domain, "alias%d.example" % i],
            "php": ["74", "80"][i % 2], "php_src": "ea-php%s" % ["74", "80"][i % 2],
            "files": {"mode": "local", "src": "/www/backup/harbex/jobs/x/work/cpmove-bench/homedir/" + domain,
                      "exclude": [".cache", "tmp"]},
            "docroot_src": "/home/bench/" + domain, "run_path": "/",
            "ssl": {"key": PEM, "cert": PEM, "chain": PEM, "not_after": "2027-01-01", "expired": False},
            "app": ["wordpress", "laravel", ""][i % 3], "has_htaccess": True, "size_mb": i,
            "needs": {"php_min": "74", "exts": ["curl", "gd", "mbstring", "redis"], "redis": i % 5 == 0,
                      "why": ["composer.json requires php >=7.4", "wp-config.php"], "recommended": ["imagick"]}})
        m["databases"].append({"key": "d%d" % (i + 1), "name": "bench_db%d" % i, "site": domain,
                               "dump": "/w/mysql/bench_db%d.sql" % i, "size_mb": 3})
        m["db_users"].append({"user": "bench_u%d" % i, "hash": "*" + "A1" * 20, "plugin": "mysql_native_password",
                              "dbs": ["bench_db%d" % i]})
        m["ftp"].append({"key": "f%d" % (i + 1), "user": "ftp%d" % i, "hash": "$6$salt$" + "x" * 86,
                         "site": domain, "subdir": ""})
        m["cron"].append({"key": "c%d" % (i + 1), "schedule": "*/5 * * * *",
                          "command": "php /home/bench/%s/cron.php" % domain, "site": domain})
        m["dns"].append(domain)
        m["zones"].append({"key": "z%d" % (i + 1), "domain": domain, "records": [
            {"name": name, "type": kind, "ttl": 14400, "priority": prio, "value": value}
            for name, kind, prio, value in [
                ("@", "A", None, "192.0.2.10"), ("www", "A", None, "192.0.2.10"), ("mail", "A", None, "192.0.2.11"),
                ("@", "MX", 0, "mail." + domain), ("@", "TXT", None, "v=spf1 +a +mx ip4:192.0.2.10 ~all"),
                ("ftp", "CNAME", None, domain), ("@", "NS", None, "ns1.example"), ("@", "AAAA", None, "2001:db8::1")]]})
        for user in ("info", "admin"):
            address = "%s@%s" % (user, domain)
            m["mail"].append(address)
            m["mailboxes"].append({"key": "m%d" % (len(m["mailboxes"]) + 1), "address": address, "user": user,
                                   "domain": domain, "quota_mb": 1024, "size_mb": 12,
                                   "src": "/w/mail/%s/%s" % (domain, user), "mode": "local",
                                   "hash": "{SHA512-CRYPT}$6$" + "y" * 86, "password": ""})
    return m


def best_of(rounds, *actions):
    """The best wall and CPU time of each action; the rounds alternate, so that both see the same
    load, on one processor, each after a full collection, so that neither pays for the other's
    garbage."""
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[-1]})
    times = [([], []) for _ in actions]
    for _ in range(rounds):
        for action, (wall, cpu) in zip(actions, times):
            gc.collect()
            start, start_cpu = time.perf_counter(), time.process_time()
            action()
            cpu.append(time.process_time() - start_cpu)
            wall.append(time.perf_counter() - start)
    return [(min(wall), min(cpu)) for wall, cpu in times]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sites", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()

    jid = hc.new_job("cpanel_file", {"source": "cpanel_file", "file": "/x.tar.gz"})
    hc.set_status(jid, state="scanned")
    path = hc.job_dir(jid) + "/manifest.json"
    hc.write_json(path, manifest(args.sites), secret=True)
    host = Host()
    answer = host.call("job", id=jid)
    assert answer["status"] and len(answer["data"]["manifest"]["sites"]) == args.sites, answer.get("msg")

    # What aaPanel's host runs for the request, without its JSON answer.
    plugin = host.module.harbex_main()
    from fixtures.aapanel_host import Request
    get = Request(action="a", name="harbex", s="job", id=jid)

    def floor():
        with open(path) as f:
            json.load(f)
    (poll, poll_cpu), (load, load_cpu) = best_of(args.rounds, lambda: plugin.job(get), floor)
    print("manifest.json: %.1f MB, %d sites" % (os.path.getsize(path) / 1048576.0, args.sites))
    print("job poll:      %.1f ms (CPU %.1f ms)" % (poll * 1000, poll_cpu * 1000))
    print("json.load:     %.1f ms (CPU %.1f ms, the floor)" % (load * 1000, load_cpu * 1000))
    print("ratio:         %.2fx (CPU %.2fx; aim: CPU <= 1.25x)" % (poll / load, poll_cpu / load_cpu))


if __name__ == "__main__":
    main()
