#!/usr/bin/env python3
"""Benchmark of the plug-in's page on a large job, in headless Chromium.

The poll benchmark's manifest (scripts/bench_job_poll.py: 1,000 sites, each with its check, and
5,000 further items) is answered by the panel stand-in for `job`, and the page shown alone
beside its token; it times, in the page, from the answer's arrival to the view drawn:
  - the choice view (state scanned), drawn once per opening, over several openings, and its list
    of sites opened (a long list is drawn when first opened), layout included;
  - the polls of the same job while it runs (its log one line longer at each).
Prints the answer's size and the best and median of each. The aims: the choice view within
300 ms, a running poll within 100 ms.

Runs inside the test stand (it needs the stand's plug-in and Debian's Chromium):
  tests/stand/stand up /tmp/hxbench
  tests/stand/stand run /tmp/hxbench --python PY --plugin-dir build/plugin --source none -- \\
      PY $PWD/scripts/bench_page.py [--sites N] [--rounds N]
"""
import argparse
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
for path in (HERE, os.path.join(TESTS, "stand"), os.path.join(TESTS, "fixtures", "page"), TESTS):
    sys.path.insert(0, path)

import bench_job_poll  # noqa: E402
import browser as browser_module  # noqa: E402
import page_host  # noqa: E402

JOB = "20261218-000000-b3e7c1"


def public(manifest):
    """The manifest as the poll gives it: no secrets, each site checked."""
    for site in manifest["sites"]:
        site["ssl"] = {"not_after": site["ssl"]["not_after"], "expired": False}
        site["check"] = {"php": "82", "php_min": "74", "why": ["composer.json requires php >=7.4"],
                         "php_too_old": False, "missing": ["redis"], "recommended_missing": ["imagick"],
                         "redis_server_missing": site["needs"]["redis"], "installable": ["redis", "imagick"]}
    for user in manifest["db_users"]:
        user.pop("hash", None)
    for item in manifest["ftp"] + manifest["mailboxes"]:
        item.pop("hash", None)
    manifest.update({"php_installed": ["74", "82"], "mail_target": {"ok": True, "reason": ""},
                     "dns_target": {"ok": True, "reason": ""}, "server_ip": "203.0.113.7",
                     "zone_ip_guess": "192.0.2.10"})
    return manifest


def answer(manifest, state, lines):
    log = "".join("[10:%02d:%02d] Importing item %d\n" % (n // 60 % 60, n % 60, n) for n in range(lines))
    status = {"state": state, "kind": "cpanel_file", "created": 1797552000, "action": "import",
              "progress": min(lines, 100), "pid": 7, "current": "site%04d.example" % lines}
    return json.dumps({"status": True, "msg": "ok", "data": {
        "id": JOB, "status": status, "log": log, "ext_installing": False, "manifest": manifest, "report": None,
        "selection": None, "needs_password": False}})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sites", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    manifest = public(bench_job_poll.manifest(args.sites))
    items = sum(len(manifest[k]) for k in ("databases", "ftp", "cron", "mailboxes", "zones"))
    scanned = answer(manifest, "scanned", 20)
    host = page_host.PageHost().start()
    host.answers["get_info"] = json.dumps({"status": True, "msg": "ok", "data": {
        "pubkey": "", "files": [], "upload_dir": "/www/backup/harbex/uploads",
        "stack": {"nginx": True, "apache": False, "mysql": True, "ftp": True, "php": ["74", "82"]},
        "jobs": [{"id": JOB, "state": "scanned", "kind": "cpanel_file", "created": 1797552000}]}})
    browser = browser_module.Browser()
    ready = ("var a = document.querySelector('#harbex-page .hxp-app');"
             "return a && a.getAttribute('data-hx-ready') === arguments[0] &&"
             " document.querySelector('#harbex-page').getAttribute('data-hx-render-ms');")
    try:
        choice, opened = [], []
        host.answers["job"] = scanned
        for _ in range(args.rounds):
            browser.get(host.url + "bare")
            browser.wait("return document.querySelector('[data-hx=open]')")
            browser.click("[data-hx=open]")
            choice.append(float(browser.wait(ready, "choose scanned")))
            # The sites' list, drawn when it is first opened, with its layout.
            opened.append(browser.js(
                "var d = document.querySelector('[data-hx=kind-sites]'); var t = performance.now();"
                "return new Promise(function (done) { d.addEventListener('toggle', function () {"
                " document.body.offsetHeight; done(performance.now() - t); }, {once: true}); d.open = true; });"))
        polls = {"n": 20}

        def running(fields):
            polls["n"] += 1
            return answer(manifest, "running", polls["n"])
        host.answers["job"] = running
        browser.get(host.url + "bare")
        browser.wait("return document.querySelector('[data-hx=open]')")
        browser.click("[data-hx=open]")
        browser.wait(ready, "follow running")
        poll = []
        seen = browser.js("return document.querySelector('#harbex-page').getAttribute('data-hx-polls')")
        while len(poll) < args.rounds * 2:
            seen = browser.wait("var p = document.querySelector('#harbex-page').getAttribute('data-hx-polls');"
                                "return p !== arguments[0] && p;", seen, seconds=30)
            poll.append(float(browser.js("return document.querySelector('#harbex-page')"
                                         ".getAttribute('data-hx-render-ms')")))
    finally:
        browser.quit()
        host.stop()
    print("job answer:    %.1f MB, %d sites, %d further items" % (len(scanned) / 1048576.0, args.sites, items))
    print("choice view:   best %.0f ms, median %.0f ms (aim: 300 ms)" % (min(choice), statistics.median(choice)))
    print("sites opened:  best %.0f ms, median %.0f ms (%d rows with their checks)"
          % (min(opened), statistics.median(opened), args.sites))
    print("running poll:  best %.0f ms, median %.0f ms (aim: 100 ms)" % (min(poll), statistics.median(poll)))


if __name__ == "__main__":
    main()
