"""The plug-in's page in a real browser, clicked through as an administrator does: a cPanel
archive chosen, scanned, everything imported, the report the page shows equal to the API's; an
import started meanwhile refused beside the button; the page closed during an import and opened
again following it to its end; the job deleted from the list; a bad archive's scan failing in
words, in the page alone without the panel's helpers; and a POST without the panel's token
refused, after which the page says the session ended. Every POST of the page carries the token."""
import http.cookiejar
import json
import os
import sys
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
for path in (os.path.join(HERE, "fixtures", "page"), os.path.join(HERE, "fixtures", "e2e")):
    sys.path.insert(0, path)

from page_case import TargetPageCase  # noqa: E402
import accounts  # noqa: E402
import gates  # noqa: E402
import road  # noqa: E402

UPLOADS = "/www/backup/harbex/uploads"
WORDS = {"sites": "domain", "databases": "name", "ftp": "user", "cron": "command", "mail": "address", "zones": "domain"}


class PageRoad(TargetPageCase):
    def choose_archive(self, path):
        self.click("[data-hx=new]")
        self.ready("new")
        index = self.browser.js(
            "var rows = document.querySelectorAll('[data-hx=archive]');"
            "for (var i = 0; i < rows.length; i++) { if (rows[i].textContent.indexOf(arguments[0]) === 0) return i; }"
            "return -1;", path)
        self.assertGreaterEqual(index, 0, "the page does not offer " + path)
        self.click("[data-hx=archive]:nth-of-type(%d) input" % (index + 1))

    def job_id(self):
        return self.text("[data-hx=job-id]")[0]

    def test_archive_road(self):
        account = accounts.cpanel_archive()
        gates.install()
        self.open()
        self.shot("start")
        self.choose_archive(account.archive)
        self.shot("new")
        self.click("[data-hx=scan-archive]")
        self.ready("choose scanned", seconds=300)
        jid = self.job_id()
        self.shot("choose")
        self.assertEqual(self.browser.js("return document.querySelector('[data-hx=dns-from]').value"), account.old_ip)
        self.browser.type("[data-hx=dns-to]", account.new_ip)
        manifest = self.host.host.call("job", id=jid)["data"]["manifest"]
        total = sum(len(manifest[kind]) for kind in ("sites", "databases", "ftp", "cron", "mailboxes", "zones"))
        self.assertTrue(self.text("[data-hx=total]")[0].startswith("%d items chosen" % total))

        # An import started meanwhile (held in its first site copy): the page's is refused beside its button.
        gates.arm("site", "hold")
        started = self.host.host.call("start_import", id=jid, selection=json.dumps(road.Migration(account).selection(manifest)))
        self.assertTrue(started["status"], started)
        gates.held("site")
        self.click("[data-hx=start-import]")
        refused = self.browser.wait("return document.querySelector('[data-hx=start-import] + [data-hx=msg]').textContent")
        self.assertEqual(refused, "This job is already running")
        self.shot("refused")

        # The page closed and opened again: the job's row opens it where it is, and it is followed to its end.
        self.open()
        self.click("[data-hx-job='%s'] [data-hx=open]" % jid)
        self.ready("follow running")
        self.shot("follow")
        gates.release("site")
        self.ready("report done", seconds=600)
        self.shot("report")

        # The page's report is the API's.
        report = self.host.host.call("job", id=jid)["data"]["report"]
        for kind, word in WORDS.items():
            with self.subTest(kind=kind):
                rows = self.text("[data-hx=report-%s] [data-hx=report-item]" % kind)
                self.assertEqual(len(rows), len(report[kind]))
                for row, item in zip(rows, report[kind]):
                    self.assertIn(item[word], row)
        shown = self.text("[data-hx=password-row]")
        self.assertEqual(len(shown), len(report["passwords"]))
        for row, entry in zip(shown, report["passwords"]):
            self.assertIn(entry["user"], row)
            self.assertIn(entry["password"], row)

        # Deleted from the list, after the question that names it.
        self.open()
        self.click("[data-hx-job='%s'] [data-hx=delete]" % jid)
        question = self.text("[data-hx-job='%s'] [data-hx=confirm]" % jid)[0]
        self.assertIn(jid, question)
        self.assertIn("cpmove-acme.tar.gz", question)
        self.click("[data-hx-job='%s'] [data-hx=confirm-delete]" % jid)
        self.browser.wait("return !document.querySelector(\"[data-hx-job='%s']\") &&"
                          " document.querySelector('[data-hx-ready=start]')" % jid)
        self.assertNotIn(jid, [j["id"] for j in self.host.host.call("get_info")["data"]["jobs"]])
        self.assertTrue(self.host.posts and all(ok for method, ok in self.host.posts), self.host.posts)

    def test_bad_archive_and_ended_session(self):
        os.makedirs(UPLOADS, exist_ok=True)
        bad = os.path.join(UPLOADS, "cpmove-broken.tar.gz")
        with open(bad, "wb") as f:
            f.write(b"this is not a gzip archive\n" * 10)
        # The page alone beside the token, without the panel's jQuery, layer or bt.
        self.open("bare")
        self.assertEqual(self.browser.js("return [typeof jQuery, typeof layer, typeof bt].join()"),
                         "undefined,undefined,undefined")
        self.choose_archive(bad)
        self.click("[data-hx=scan-archive]")
        self.ready("follow scan_failed", seconds=300)
        self.shot("scan-failed")
        error = self.host.host.call("job", id=self.job_id())["data"]["status"]["error"]
        self.assertTrue(error)
        self.assertIn(error, self.text("[data-hx=job-error]")[0])

        # A POST without the token, in the panel's session: the panel's own refusal.
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        opener.open(self.host.url).read()
        with self.assertRaises(urllib.error.HTTPError) as refused:
            opener.open(urllib.request.Request(self.host.url + "plugin?action=a&name=harbex&s=get_info", data=b""))
        self.assertEqual(refused.exception.code, 403)
        # The page's token no longer holds: its next call says so, once, and nothing else.
        self.host.rotate_token(sessions=False)
        self.refusals_expected = True
        self.click("[data-hx=back]")
        banner = self.browser.wait("var b = document.querySelector('#harbex-page .hxp-banner');"
                                   "return !b.hidden && b.textContent;")
        self.assertEqual(banner, "The panel session has ended: log in to aaPanel again")
        self.shot("session-ended")
        # And an ended session (no cookie) the same way.
        self.open()
        self.host.rotate_token()
        self.click("[data-hx=new]")
        banner = self.browser.wait("var b = document.querySelector('#harbex-page .hxp-banner');"
                                   "return !b.hidden && b.textContent;")
        self.assertEqual(banner, "The panel session has ended: log in to aaPanel again")


if __name__ == "__main__":
    unittest.main()
