"""The plug-in's page with the sources over SSH, clicked through in a real browser: a cPanel
server (Connect lists its accounts, one is scanned and imported), then a Plesk server with password
login whose scan takes a chosen subset of its domains; its second import asks for the password
again, which reaches no place but its field."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
for path in (os.path.join(HERE, "fixtures", "page"), os.path.join(HERE, "fixtures", "e2e")):
    sys.path.insert(0, path)

from page_case import TargetPageCase  # noqa: E402
import accounts  # noqa: E402
import standlib  # noqa: E402

OTHER = "other.example"


class PleskTwoDomains(accounts.PleskServer):
    """The end-to-end Plesk account beside a second subscription, which the scan leaves out."""

    def make(self):
        accounts.PleskServer.make(self)
        self.plesk.sql("""
            INSERT INTO domains (id, name, htype, webspace_id, dns_zone_id) VALUES (2, '{d}', 'vrt_hst', 0, NULL);
            INSERT INTO hosting VALUES (2, '/var/www/vhosts/{d}/httpdocs', 'plesk-php82-fpm', NULL, 2);
            INSERT INTO sys_users VALUES (2, 'otheruser', '/var/www/vhosts/{d}');
        """.format(d=OTHER))
        return self


class PageSources(TargetPageCase):
    def connect(self, kind, password):
        source = standlib.source()
        self.open()
        self.click("[data-hx=new]")
        self.ready("new")
        self.click("[data-hx=kind-%s]" % kind)
        self.browser.type("[data-hx=host]", source.host)
        self.browser.type("[data-hx=port]", str(source.port))
        self.browser.type("[data-hx=password]", password)
        self.click("[data-hx=connect]")
        self.browser.wait("return document.querySelector('[data-hx=found] [data-hx=hostname]')", seconds=120)
        self.assertEqual(self.text("[data-hx=found] [data-hx=hostname]"), [source.hostname])

    def imported(self):
        self.click("[data-hx=start-import]")
        self.ready("report done", seconds=600)
        jid = self.text("[data-hx=job-id]")[0]
        return jid, self.host.host.call("job", id=jid)["data"]

    def test_1_cpanel_server(self):
        account = accounts.cpanel_server()
        try:
            self.connect("cpanel_ssh", standlib.source().password)
            self.assertEqual(self.text("[data-hx=found] [data-hx=panel]"), ["cPanel"])
            self.assertIn(account.account, self.text("[data-hx=accounts] tbody")[0])
            self.shot("connected")
            self.click("[data-hx=found] [data-hx=scan]")
            # Emptied once sent (or gone with its view).
            self.browser.wait("var f = document.querySelector('[data-hx=password]'); return !f || f.value === '';")
            self.ready("choose scanned", seconds=300)
            jid, data = self.imported()
            report = data["report"]
            self.assertEqual(len(self.text("[data-hx=report-sites] [data-hx=report-item]")), len(report["sites"]))
            self.assertEqual(sorted(site["domain"] for site in report["sites"]),
                             sorted(site["domain"] for site in data["manifest"]["sites"]))
            self.assertIn(account.domain, [site["domain"] for site in report["sites"]])
        finally:
            # The next source is a Plesk server: this one's cPanel goes.
            standlib.source_sh("rm -rf /usr/local/cpanel /var/cpanel /scripts/pkgacct")

    def test_2_plesk_subset_and_password(self):
        account = PleskTwoDomains().make()
        self.addCleanup(account.stop)
        password = standlib.source().password
        self.connect("plesk_ssh", password)
        self.assertEqual(self.text("[data-hx=found] [data-hx=panel]"), ["Plesk"])
        domains = self.text("[data-hx=domains] tbody tr")
        self.assertEqual(len(domains), 2, domains)
        self.click("[data-hx=all-domains]")
        self.click("[data-hx=domains] tbody tr:nth-of-type(%d) [data-hx=domain]"
                   % ([accounts.PLESK_DOMAIN in row for row in domains].index(True) + 1))
        self.shot("domains")
        self.click("[data-hx=found] [data-hx=scan]")
        self.ready("choose scanned", seconds=300)
        jid = self.text("[data-hx=job-id]")[0]
        manifest = self.host.host.call("job", id=jid)["data"]["manifest"]
        self.assertEqual([site["domain"] for site in manifest["sites"]], [accounts.PLESK_DOMAIN])
        # The first import has the password the scan was given.
        self.assertTrue(self.browser.js("return document.querySelector('[data-hx=password-part]').hidden"))
        jid, data = self.imported()
        self.assertEqual(data["status"]["state"], "done")
        self.assertTrue(data["needs_password"])
        # The next one asks for it again.
        self.click("[data-hx=choose-again]")
        self.ready("choose done")
        self.assertFalse(self.browser.js("return document.querySelector('[data-hx=password-part]').hidden"))
        self.shot("password")
        self.browser.type("[data-hx=import-password]", password)
        self.click("[data-hx=start-import]")
        # Emptied once sent (or gone with its view).
        self.browser.wait("var f = document.querySelector('[data-hx=import-password]'); return !f || f.value === '';")
        self.ready("report done", seconds=600)
        again = self.host.host.call("job", id=jid)["data"]
        self.assertEqual((again["status"]["state"], again["report"]["errors"]), ("done", 0), again["log"])
        # The password stood in its field only.
        kept = self.browser.js("return location.href + JSON.stringify(localStorage) + JSON.stringify(sessionStorage) +"
                               " document.documentElement.outerHTML")
        self.assertNotIn(password, kept)


if __name__ == "__main__":
    unittest.main()
