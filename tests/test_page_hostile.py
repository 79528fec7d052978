"""The page against texts a customer wrote: every view of a job whose domains, aliases, document
roots, log lines, cron commands, database and mailbox names, DNS TXT values, warnings, errors,
refusals and connect answers hold markup, javascript: URLs, U+202E and terminal escapes shows them
literally and runs nothing of them; the same test fails against a copy of the page with one
innerHTML put back. First the panel stand-in answers for the plug-in, so that each view is met
with such texts wherever they can stand; then a hostile cpmove archive and a hostile Plesk source
go through the real scans (and the archive's import)."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "page"))

from page_case import PageCase  # noqa: E402

# Each one would run script, make an element or turn text around if it reached markup.
HOSTILE = [
    '"><img src=x onerror="window.__hx_flag=1;alert(1)">',
    "</script><svg onload=window.__hx_flag=2>",
    "javascript:window.__hx_flag=3",
    "abc\u202edcba",
    "\x1b[31mred\x1b[0m\x07",
]
EVIL = " ".join(HOSTILE)
SHOWN = [  # how the page shows each: control characters as marks
    '"><img src=x onerror="window.__hx_flag=1;alert(1)">',
    "</script><svg onload=window.__hx_flag=2>",
    "javascript:window.__hx_flag=3",
    "abc\\u202Edcba",
    "\\x1B[31mred\\x1B[0m\\x07",
]
JOB = "20261218-000000-abcdef"


def evil(name):
    return name + " " + EVIL


def manifest():
    check = {"php": "82", "php_min": "", "why": [evil("why")], "php_too_old": False, "missing": [evil("ext")],
             "recommended_missing": [], "redis_server_missing": False, "installable": []}
    return {
        "source": "cpanel", "label": evil("label"), "account": "acme", "home": "/home/acme",
        "sites": [{"key": "s1", "domain": evil("site"), "aliases": [evil("alias")], "php": "81",
                   "docroot_src": evil("/home/acme/docroot"), "app": evil("app"), "size_mb": 1, "check": check}],
        "databases": [{"key": "d1", "name": evil("db"), "site": evil("site"), "size_mb": 0.5}],
        "ftp": [{"key": "f1", "user": evil("ftp"), "site": evil("site"), "subdir": evil("sub")}],
        "cron": [{"key": "c1", "schedule": "* * * * *", "command": evil("cron"), "site": evil("site")}],
        "mailboxes": [{"key": "m1", "address": evil("box"), "quota_mb": 10, "size_mb": 1}],
        "zones": [{"key": "z1", "domain": evil("zone"), "records": [
            {"name": "@", "type": "TXT", "ttl": 300, "priority": None, "value": evil("txt")}]}],
        "warnings": [evil("warning")], "php_installed": ["82"],
        "mail_target": {"ok": False, "reason": evil("mail reason")},
        "dns_target": {"ok": False, "reason": evil("dns reason")},
        "server_ip": evil("ip"), "zone_ip_guess": evil("guess"),
    }


LOG = ("[10:00:00] Copying " + evil("/home/acme/public_html/file") + "\n"
       "[10:00:01] WARN  " + evil("warn line") + "\n"
       "[10:00:02] ERROR " + evil("error line") + "\ntrace " + evil("trace") + "\n")


def job_answer(state):
    status = {"state": state, "kind": "cpanel_file", "created": 1797552000, "action": "import", "progress": 40,
              "pid": 7, "current": evil("current"), "error": evil("status error") if state == "failed" else ""}
    report = None
    if state in ("done", "failed"):
        report = {"sites": [{"domain": evil("site"), "path": evil("/www/wwwroot/x"), "php": "82",
                             "aliases": [evil("alias")]}],
                  "databases": [{"name": evil("db"), "tables": "2", "users": [evil("user")]}],
                  "ftp": [{"user": evil("ftp"), "path": evil("/www/wwwroot/x")}],
                  "cron": [{"schedule": "* * * * *", "command": evil("cron")}],
                  "mail": [{"address": evil("box"), "password": "new"}],
                  "zones": [{"domain": evil("zone"), "records": 1}],
                  "errors": 1, "warnings": 1,
                  "passwords": [{"type": "mysql", "user": evil("user"), "password": evil("secret")}]}
    data = {"id": JOB, "status": status, "log": LOG, "ext_installing": False, "manifest": manifest(),
            "report": report, "selection": {"sites": ["s1"], "databases": ["d1"], "ftp": ["f1"], "cron": ["c1"],
                                            "mailboxes": ["m1"], "zones": ["z1"]},
            "needs_password": False,
            "items": [{"key": "s1", "state": "failed", "message": evil("item message")}]}
    return json.dumps({"status": True, "msg": "ok", "data": data})


def info_answer():
    return json.dumps({"status": True, "msg": "ok", "data": {
        "pubkey": evil("ssh-ed25519"), "files": [{"path": evil("/www/backup/cpmove-x.tar.gz"), "size_mb": 1.0}],
        "upload_dir": "/www/backup/harbex/uploads", "stack": {"nginx": True, "apache": False, "mysql": True,
                                                               "ftp": True, "php": ["82"]},
        "jobs": [{"id": JOB, "state": "scanned", "kind": "cpanel_file", "created": 1797552000, "label": evil("job label"),
                  "warnings": 1, "errors": 0}]}})


def refusal(fields):
    return json.dumps({"status": False, "msg": evil("refusal")})


def connect_answer(fields):
    return json.dumps({"status": True, "msg": "ok", "data": {
        "panel": "cpanel", "hostname": evil("host name"),
        "accounts": [{"user": evil("account"), "domain": evil("domain"), "size_mb": 1}]}})


class HostilePage(PageCase):
    def setUp(self):
        PageCase.setUp(self)
        self.host.answers.update({"get_info": info_answer(), "start_import": refusal, "connect": connect_answer,
                                  "start_scan": refusal, "check_target": refusal, "delete_job": refusal})

    def tearDown(self):
        self.host.answers.clear()
        PageCase.tearDown(self)

    def views(self):
        """Every view, each with the hostile texts where the job puts them; yields its name."""
        self.open()
        yield "start"
        self.click("[data-hx=delete]")
        self.click("[data-hx=confirm-delete]")
        self.browser.wait("return document.querySelector('[data-hx=confirm] [data-hx=msg]').textContent")
        yield "start-refused"
        self.click("[data-hx=new]")
        self.ready("new")
        self.click("[data-hx=kind-cpanel_ssh]")
        self.browser.type("[data-hx=host]", "127.0.0.1")
        self.click("[data-hx=connect]")
        self.browser.wait("return document.querySelector('[data-hx=found] [data-hx=hostname]')")
        self.click("[data-hx=scan]")
        self.browser.wait("return document.querySelector('[data-hx=found] [data-hx=msg]').textContent")
        yield "new"
        for state, view in (("scanned", "choose"), ("running", "follow"), ("failed", "report"), ("done", "report")):
            self.host.answers["job"] = job_answer(state)
            self.open()
            self.click("[data-hx=open]")
            self.ready(view + " " + state)
            if view == "choose":
                self.click("[data-hx=start-import]")
                self.browser.wait("return document.querySelector('[data-hx=start-import] + [data-hx=msg]')"
                                  ".textContent")
                # The records of the zone are shown when opened.
                self.click("[data-hx=records] summary")
            if view == "report":
                self.click("[data-hx=log-section] summary")
            yield view + "-" + state

    def assert_nothing_ran(self, where):
        ran = self.browser.js(
            "var made = document.querySelectorAll('#harbex-page img, #harbex-page svg, #harbex-page a,"
            " #harbex-page iframe, #harbex-page [onerror], #harbex-page [onload], #harbex-page [href], #harbex-page [src]');"
            "var scripts = document.querySelectorAll('#harbex-page script').length;"
            "return {flag: window.__hx_flag || 0, made: made.length + Math.max(0, scripts - 1)};")
        self.assertEqual(ran, {"flag": 0, "made": 0}, where)
        # alert() would have left a dialog open, which the next request would meet.
        self.assertEqual(self.browser.js("return 1"), 1, where)

    def test_hostile_texts_stay_text_in_every_view(self):
        seen = set()
        for view in self.views():
            with self.subTest(view=view):
                self.assert_nothing_ran(view)
                page = self.browser.js("return document.querySelector('#harbex-page .hxp-app').textContent")
                for shown in SHOWN:
                    self.assertIn(shown, page, view)
                self.assertNotIn("\u202e", page)
                self.assertNotIn("\x1b", page)
                seen.add(view)
                self.shot(view)
        self.assertEqual(len(seen), 7, seen)
        # The log keeps its lines, and the trace its line under the error.
        log = self.text("[data-hx=log]")[0]
        self.assertIn("\ntrace ", log)

    def test_one_innerHTML_makes_the_test_fail(self):
        # The log's lines written as markup: the test above must see it.
        text = self.host.page_text()
        broken = text.replace('part.appendChild(el("span", { className: level ?',
                              'var hx = el("span"); hx.innerHTML = line; part.appendChild(hx); (el("span", { className: level ?', 1)
        self.assertNotEqual(broken, text)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for name in os.listdir(self.host.plugin_dir):
            if name != "index.html" and not os.path.isdir(os.path.join(self.host.plugin_dir, name)):
                os.symlink(os.path.join(self.host.plugin_dir, name), os.path.join(folder, name))
        with open(os.path.join(folder, "index.html"), "w", encoding="utf-8") as f:
            f.write(broken)
        original = self.host.plugin_dir
        self.host.plugin_dir = folder
        self.addCleanup(setattr, self.host, "plugin_dir", original)
        self.host.answers["job"] = job_answer("running")
        self.open()
        self.click("[data-hx=open]")
        with self.assertRaises(AssertionError):
            # Its script runs: a flag is set, an element made, or a dialog stops the browser.
            self.ready("follow running")
            self.assert_nothing_ran("the page with one innerHTML")
        # Each request meets (and dismisses) one dialog the broken page opened.
        for _ in range(10):
            try:
                self.browser.get("about:blank")
                break
            except AssertionError:
                pass
        self.console_seen = len(self.browser.console_messages())


if __name__ == "__main__":
    unittest.main()


class HostileArchive(PageCase):
    """A cpmove archive whose parked domain, file name, database name, cron command and DNS TXT
    value hold markup, a javascript: URL, U+202E and a terminal escape, scanned through the page
    and its site and cron job imported: whatever of them the scan and the import hand the page is shown
    literally, and none of it runs."""

    @classmethod
    def setUpClass(cls):
        PageCase.setUpClass()
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "worker"))
        import worker_stand
        worker_stand.use_flask(True)   # the import's panel substitute, as aaPanel's interpreter has it

    def archive(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "cpanel"))
        import make_cpmove
        d = "evil.test"
        zone = make_cpmove.default_zone(d) + '%s. 300 IN TXT "<svg onload=window.__hx_flag=5> javascript:alert(1)"\n' % d
        cron = ("MAILTO=\"\"\n0 3 * * * php /home/evil/public_html/run.php '</script><svg onload=window.__hx_flag=2>'"
                " javascript:window.__hx_flag=3 abc\u202edcba \x1b[31mred\n")
        os.makedirs("/www/backup", exist_ok=True)
        return make_cpmove.build(
            "/www/backup", "evil", d,
            main={"main_domain": d, "addon_domains": {}, "sub_domains": [],
                  "parked_domains": ['"><img src=x onerror=window.__hx_flag=1>.test']},
            userdata={"shop." + d: None, "blog." + d: None},
            files={'public_html/"><img src=x onerror=window.__hx_flag=4>.php': "<?php echo 1;\n"},
            databases={'evil_"><img src=x onerror=window.__hx_flag=6>': "-- empty\n"},
            cron={"evil": cron}, zones={d: zone})

    def shown(self, data):
        return shown_in(data)

    def check(self, expected, view):
        check_shown(self, expected, view)


    def test_hostile_archive(self):
        path = self.archive()
        self.open()
        self.click("[data-hx=new]")
        self.ready("new")
        index = self.browser.js(
            "var rows = document.querySelectorAll('[data-hx=archive]');"
            "for (var i = 0; i < rows.length; i++) { if (rows[i].textContent.indexOf(arguments[0]) === 0) return i; }"
            "return -1;", path)
        self.click("[data-hx=archive]:nth-of-type(%d) input" % (index + 1))
        self.click("[data-hx=scan-archive]")
        state = self.browser.wait("var r = document.querySelector('#harbex-page .hxp-app').getAttribute('data-hx-ready');"
                                  "return (r === 'choose scanned' || r === 'follow scan_failed') && r;", seconds=300)
        jid = self.text("[data-hx=job-id]")[0]
        data = self.host.host.call("job", id=jid)["data"]
        expected = self.shown(data)
        self.assertGreaterEqual(len(expected), 3, data["log"])
        views = [state]
        if state == "choose scanned":
            self.click("[data-hx=log-section] summary")
            self.check(expected, state)
            self.shot("choose")
            self.click("[data-hx=no-kinds]")
            self.click("[data-hx=row-sites] [data-hx=item]")
            self.click("[data-hx=row-cron] [data-hx=item]")
            self.click("[data-hx=start-import]")
            state = self.browser.wait("var r = document.querySelector('#harbex-page .hxp-app').getAttribute('data-hx-ready');"
                                      "return r && r.indexOf('report ') === 0 && r;", seconds=300)
            data = self.host.host.call("job", id=jid)["data"]
            self.assertEqual(state, "report done", data["log"])
            # The report view shows the report and the log, not the manifest.
            expected = self.shown({"report": data["report"], "log": data["log"], "status": data["status"]})
            self.assertIn("</script><svg onload=window.__hx_flag=2>", expected, (data["report"], data["log"]))
            views.append(state)
        self.click("[data-hx=log-section] summary")
        self.check(expected, state)
        self.shot(state.split()[0])


def shown_in(data):
    """The hostile fragments that a job's answer holds, as the page must show them."""
    text = json.dumps(data, ensure_ascii=False)
    return [shown for raw, shown in zip(HOSTILE, SHOWN) if raw in text] + \
        [s for s in ("<svg onload=window.__hx_flag=5>", "onerror=window.__hx_flag=4>",
                     "</script><svg onload=window.__hx_flag=2>") if s in text]


def check_shown(case, expected, view):
    HostilePage.assert_nothing_ran(case, view)
    page = case.browser.js("return document.querySelector('#harbex-page .hxp-app').textContent")
    for shown in expected:
        case.assertIn(shown, page, view)
    case.assertNotIn("\u202e", page)
    case.assertNotIn("\x1b", page)


class HostilePlesk(PageCase):
    """A Plesk source whose domain alias, DNS TXT value and cron command hold markup, U+202E and a
    terminal escape, connected and scanned through the page: what the scan hands the page is
    shown literally, and none of it runs."""

    def test_hostile_plesk_source(self):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "e2e"))
        import accounts
        import hx_common
        import standlib
        account = accounts.PleskServer().make()
        self.addCleanup(account.stop)
        alias = '"><img src=x onerror=window.__hx_flag=1>.example'
        txt = "</script><svg onload=window.__hx_flag=2> javascript:window.__hx_flag=3"  # psa holds latin1
        cron = ("php /var/www/vhosts/acme.example/httpdocs/cron.php 'onerror=window.__hx_flag=4>' abc\u202edcba"
                " javascript:window.__hx_flag=3")
        account.plesk.sql("INSERT INTO domain_aliases VALUES (2, 1, %s, 'true');\n"
                          "INSERT INTO dns_recs VALUES (9, 1, 'TXT', 'acme.example.', %s, NULL, NULL);\n"
                          % (accounts.sql_text(alias), accounts.sql_text(txt)))
        account.plesk.crontab("acmeuser", 'MAILTO=""\n0 3 * * * %s\n' % cron)
        standlib.install_source_key(hx_common.pubkey())
        source = standlib.source()
        self.open()
        self.click("[data-hx=new]")
        self.ready("new")
        self.click("[data-hx=kind-plesk_ssh]")
        self.browser.type("[data-hx=host]", source.host)
        self.browser.type("[data-hx=port]", str(source.port))
        self.click("[data-hx=connect]")
        self.browser.wait("return document.querySelector('[data-hx=found] [data-hx=scan]')", seconds=120)
        self.click("[data-hx=found] [data-hx=scan]")
        state = self.browser.wait("var r = document.querySelector('#harbex-page .hxp-app').getAttribute('data-hx-ready');"
                                  "return (r === 'choose scanned' || r === 'follow scan_failed') && r;", seconds=300)
        jid = self.text("[data-hx=job-id]")[0]
        data = self.host.host.call("job", id=jid)["data"]
        expected = shown_in(data)
        self.assertGreaterEqual(len(expected), 3, (data["log"], data["manifest"]))
        self.click("[data-hx=log-section] summary")
        self.click("[data-hx=records] summary")
        check_shown(self, expected, state)
        self.shot(state.split()[0])
