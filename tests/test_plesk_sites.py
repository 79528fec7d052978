"""Plesk site discovery and the site probe, against a stand-in Remote: which domains become sites,
folding by document root, copied folders and run directories, certificates, the probe's command
and how its answer is read, and the scan's end when no site results."""

import os
import re
import shlex
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "plesk"))

import hx_common
import hx_plesk
from plesk_fake import FakeRemote, domain, hexed, new_job, row, scan, self_signed

V = "/var/www/vhosts/"


class DiscoveryTest(unittest.TestCase):
    def sites(self, domains, only_domains=None, **sections):
        remote = FakeRemote(domains=domains, **sections)
        manifest = scan(remote, only_domains)
        return manifest

    def test_order_folding_and_keys(self):
        m = self.sites([
            domain("1", "b.example", V + "z.example/httpdocs", webspace="9"),
            domain("2", "skipped.example", "", webspace="0"),
            domain("9", "z.example", V + "z.example/httpdocs/", sysuser="4"),
            domain("3", "a.example", V + "a.example/httpdocs", php="plesk-php83-fpm", sysuser="7"),
            domain("4", "other.example", V + "other/x", htype="std_fwd"),
            domain("5", "c.example", V + "z.example/httpdocs//"),
            domain("6", "d.example", V + "z.example//httpdocs", webspace="9"),
            domain("7", "e.example", V + "Z.example/httpdocs", webspace="9"),
        ], aliases=[row("1", "B-Alias.example."), row("1", "mail.b.example"), row("9", "Z.Example"),
                    row("9", " Www.Z.example "), row("9", "*.z.example"), row("1", "x", "y"), row("3")],
           sysusers=[row("7", "auser", V + "a.example")])
        self.assertEqual([(s["key"], s["domain"]) for s in m["sites"]],
                         [("s1", "a.example"), ("s2", "c.example"), ("s3", "d.example"), ("s4", "e.example")])
        # z.example and c.example are both main domains: c sorts first and takes the shared root.
        self.assertEqual(m["sites"][1]["aliases"], ["www.c.example", "z.example", "www.z.example", "b.example",
                                                    "www.b.example", "b-alias.example"])
        self.assertEqual(m["warnings"][:2], [
            "z.example shares its document root with c.example, imported as an alias",
            "b.example shares its document root with c.example, imported as an alias"])
        self.assertEqual(m["sites"][0]["aliases"], ["www.a.example"])
        a = m["sites"][0]
        self.assertEqual(list(a), ["key", "domain", "aliases", "php", "php_src", "files", "docroot_src", "run_path",
                                   "ssl", "app", "has_htaccess", "size_mb", "plesk_id", "plesk_webspace", "sysuser",
                                   "sysuser_login", "sysuser_home"])
        self.assertEqual((a["php"], a["php_src"], a["plesk_id"], a["plesk_webspace"], a["sysuser"]),
                         ("83", "plesk-php83-fpm", "3", "0", "7"))
        # The system user the import reads the site's files as, and its webspace; none for a
        # domain whose system user is not in the table.
        self.assertEqual((a["sysuser_login"], a["sysuser_home"]), ("auser", V + "a.example"))
        self.assertEqual((m["sites"][1]["sysuser_login"], m["sites"][1]["sysuser_home"]), ("", ""))
        self.assertEqual(a["files"], {"mode": "remote", "src": V + "a.example/httpdocs",
                                      "exclude": ["/logs/", "/.well-known/acme-challenge/"]})
        self.assertEqual(m["sites"][1]["docroot_src"], V + "z.example/httpdocs")

    def test_domain_filter(self):
        domains = [domain("1", "main.example", V + "main.example/httpdocs"),
                   domain("2", "addon.example", V + "main.example/httpdocs", webspace="1"),
                   domain("3", "Other.example", V + "other/httpdocs")]
        for only, sites in [(None, ["Other.example", "main.example"]), ([], ["Other.example", "main.example"]),
                            (["addon.example"], ["addon.example"]),
                            (["addon.example", "main.example", "addon.example"], ["main.example"])]:
            with self.subTest(only=only):
                m = self.sites(domains, only)
                self.assertEqual([s["domain"] for s in m["sites"]], sites)
        for only in (["other.example"], ["nowhere.example"]):
            with self.subTest(only=only):
                with self.assertRaises(RuntimeError) as caught:
                    self.sites(domains, only)
                self.assertEqual(str(caught.exception), "No hosted domains found to import.")

    def test_copied_folder_and_run_path(self):
        # The webspace is the home of the subscription's system user, wherever the vhosts lie.
        H = "/home/vhosts/"
        for root, webspace, src, run in [
            (V + "A/app/public", V + "A", V + "A/app", "/public"),
            (V + "A/public", V + "A", V + "A/public", "/"),
            (V + "A/httpdocs", V + "A", V + "A/httpdocs", "/"),
            (V + "A/site/htdocs", V + "A/", V + "A/site", "/htdocs"),
            (V + "A/site/Public", V + "A", V + "A/site/Public", "/"),
            (V + "A/B/web/", V + "A", V + "A/B", "/web"),
            ("/srv/B/public", V + "A", "/srv/B/public", "/"),
            ("/var/www/vhosts/public", V + "A", "/var/www/vhosts/public", "/"),
            (V + "main/public", V + "main", V + "main/public", "/"),
            (H + "A/app/public", H + "A", H + "A/app", "/public"),
            (H + "A/public", H + "A", H + "A/public", "/"),
            (V + "A/app/public", H + "A", V + "A/app/public", "/"),
            (V + "A/app/public", "/", V + "A/app/public", "/"),
            (V + "A/app/public", None, V + "A/app/public", "/"),
        ]:
            with self.subTest(root=root, webspace=webspace):
                users = [] if webspace is None else [row("1", "owner", webspace)]
                m = self.sites([domain("1", "A", V + "A/httpdocs", sysuser="1"),
                                domain("2", "site.example", root, webspace="1")], ["site.example"], sysusers=users)
                site = m["sites"][0]
                self.assertEqual((site["files"]["src"], site["docroot_src"], site["run_path"]), (src, src, run))
                # A domain of the subscription is read as its system user, within its webspace.
                self.assertEqual((site["sysuser_login"], site["sysuser_home"]),
                                 ("", "") if webspace is None else ("owner", webspace))

    def test_certificates(self):
        key, cert = self_signed("a.example")
        params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
        trusted = cert.replace("CERTIFICATE", "TRUSTED CERTIFICATE")
        certs = [row("1", hexed(params + key), hexed(cert + "\n" + cert), hexed(cert)),
                 row("2", "", hexed(cert), "NULL"),
                 row("3", hexed("  opaque key text \n"), hexed(cert), "NULL"),
                 row("4", hexed(key), "NULL", hexed(trusted + "\n" + cert + "\n" + cert)),
                 row("5", hexed(key), hexed(key), "NULL"),
                 row("6", hexed(key), hexed(cert)), row("7", hexed(key), hexed(cert), "", "x")]
        domains = [domain(str(n), "s%d.example" % n, V + "s%d/httpdocs" % n, cert=str(n)) for n in range(1, 8)]
        domains.append(domain("8", "s8.example", V + "s8/httpdocs", cert="0"))
        m = self.sites(domains, certs=certs)
        ssl = {s["domain"]: s["ssl"] for s in m["sites"]}
        self.assertEqual(list(ssl["s1.example"]), ["key", "cert", "chain", "not_after", "expired"])
        self.assertEqual(ssl["s1.example"]["key"], key)
        self.assertEqual(ssl["s1.example"]["cert"], cert)
        self.assertEqual(ssl["s1.example"]["chain"], cert + "\n" + cert)
        self.assertRegex(ssl["s1.example"]["not_after"], r"^[A-Z][a-z]{2} +\d+ \d\d:\d\d:\d\d \d{4} GMT$")
        self.assertIs(ssl["s1.example"]["expired"], False)
        self.assertEqual((ssl["s4.example"]["cert"], ssl["s4.example"]["chain"]), (cert, cert))
        for name in ("s2.example", "s3.example", "s5.example", "s6.example", "s7.example", "s8.example"):
            self.assertIsNone(ssl[name], name)
        self.assertEqual(m["warnings"], ["s3.example: the private key of its certificate is not in PEM form, "
                                         "so the site is imported without SSL"])

    def test_certificates_in_pages(self):
        # Each page answers far below the cap on an output, however many certificates there are.
        key, cert = self_signed("a.example")
        certs = [row(str(n), hexed(key), hexed(cert), "NULL") for n in range(1, 7)]
        domains = [domain(str(n), "s%d.example" % n, V + "s%d/httpdocs" % n, cert=str(n)) for n in range(1, 7)]
        mib = 1 << 20
        sizes = [row("1", str(mib + mib // 2)), row("2", str(mib // 2)), row("3", str(mib + mib // 2)),
                 row("4", str(3 * mib)), row("5", "10"), row("6", str(2 * mib)),
                 row("6 or 1=1", "1"), row("\u0667", "1"), row("7", "x")]
        for pages, ssl_sites, failed in [(None, ["s1", "s2", "s3", "s5", "s6"], []),
                                         ((1, "", "ERROR 2013 (HY000): Lost connection\n"), [], ["1, 2", "3, 5", "6"])]:
            with self.subTest(pages=pages):
                remote = FakeRemote(domains=domains, certs=certs, cert_sizes=sizes, pages=pages)
                m = scan(remote)
                asked = [re.search(r" and c\.id in \(([0-9,]+)\)'\)", cmd).group(1) for cmd in remote.commands("certs")]
                self.assertEqual(asked, ["1,2", "3,5", "6"])
                self.assertEqual([s["domain"][:2] for s in m["sites"] if s["ssl"]], ssl_sites)
                self.assertEqual(m["warnings"][0], "Certificate 4 is larger than 2 MiB (3145728 bytes) and was not "
                                                   "read: its sites are imported without SSL")
                self.assertEqual(m["warnings"][1:], [
                    "Could not read %d certificates, whose sites are imported without SSL: ERROR 2013 (HY000): "
                    "Lost connection" % (ids.count(",") + 1) for ids in failed])

    def test_batch_rows_of_other_widths(self):
        m = self.sites([row("1", "short.example", "vrt_hst", "0", V + "short", "", "0"),
                        domain("2", "long.example", V + "long", php="8.1") + "\textra",
                        domain("2", "again.example", V + "again"),
                        domain("3", "third.example", V + "third")])
        self.assertEqual([(s["key"], s["domain"], s["plesk_id"], s["php"]) for s in m["sites"]],
                         [("s1", "again.example", "2", ""), ("s2", "third.example", "3", "")])

    def test_no_site_ends_the_scan(self):
        for domains in ([], [domain("1", "parked.example", "", htype="none")],
                        [domain("1", "forward.example", V + "f/httpdocs", htype="std_fwd")]):
            with self.subTest(domains=domains):
                remote = FakeRemote(domains=domains)
                jid = new_job()
                with self.assertRaises(RuntimeError) as caught:
                    hx_plesk.scan(jid, remote)
                self.assertEqual(str(caught.exception), "No hosted domains found to import.")
                self.assertEqual(remote.kinds(), ["batch"])
                log = hx_common.tail_log(jid)
                self.assertRegex(log, r"^\[\d\d:\d\d:\d\d\] Reading Plesk configuration from 192\.0\.2\.10 \.\.\.\n$")

    def test_arguments(self):
        remote = FakeRemote(domains=[domain("1", "a.example", V + "a")])
        self.assertEqual(hx_plesk.scan(jid=new_job(), remote=remote, only_domains=None)["source"], "plesk")
        for args in ((), (new_job(),), (new_job(), remote, None, None)):
            with self.assertRaises(TypeError):
                hx_plesk.scan(*args)
        with self.assertRaises(Exception) as caught:
            hx_plesk.scan("bad/id", remote)
        self.assertEqual(str(caught.exception), "bad job id")


class ProbeTest(unittest.TestCase):
    # a.example runs from its folder's public/, within its webspace V + "a".
    SITES = [domain("1", "a.example", V + "a/app/public", sysuser="1"), domain("2", "b.example", V + "b/it's here"),
             domain("3", "c.example", V + "c/httpdocs")]

    def probe(self, answer):
        remote = FakeRemote(domains=self.SITES, probe=answer, sysusers=[row("1", "auser", V + "a")],
                            shadow="auser:!:19000::::::\n")
        m = scan(remote)
        return remote, m, {s["key"]: (s["size_mb"], s["app"], s["has_htaccess"]) for s in m["sites"]}

    def test_command(self):
        remote, _, _ = self.probe("")
        [(kind, cmd, timeout)] = [c for c in remote.calls if c[0] == "probe"]
        self.assertEqual(timeout, 1800)

        def piece(key, folder, root):
            f, r = shlex.quote(folder), shlex.quote(root)
            return ('echo "%s|$(du -sm %s 2>/dev/null|cut -f1)|$(test -f %s/wp-config.php && printf \'wordpress \'; '
                    'test -f %s/artisan && printf laravel)|$(test -f %s/.htaccess && echo 1)"' % (key, f, r, f, r))
        self.assertEqual(cmd, "; ".join([piece("s1", V + "a/app", V + "a/app/public"),
                                         piece("s2", V + "b/it's here", V + "b/it's here"),
                                         piece("s3", V + "c/httpdocs", V + "c/httpdocs")]))

    def test_answer(self):
        _, m, found = self.probe("s1|15| laravel |1\ns2|||\ns3|2|wordpress|\ns3|7|wordpress laravel|1\n"
                                 "s1|99|x\ns2|9|x|1|extra\ns9|1|wordpress|1\n")
        self.assertEqual(found, {"s1": (15, "laravel", True), "s2": (0, "", False), "s3": (7, "wordpress", True)})
        self.assertIs(type(found["s1"][0]), int)
        self.assertEqual(m["warnings"], [])

    def test_no_answer(self):
        for answer, warning in [("", "exit status 0"), ((255, "", "Connection closed\n"), "Connection closed"),
                                ((255, "s1|1||\n", "broken pipe"), "broken pipe")]:
            with self.subTest(answer=answer):
                _, m, found = self.probe(answer)
                self.assertIn("Could not measure the sites (sizes, applications, .htaccess): " + warning, m["warnings"])
                self.assertEqual(found["s2"], (0, "", False))

    def test_many_sites_in_several_commands(self):
        # One argument of ssh holds at most 128 KiB.
        sites = [domain(str(n), "s%04d.example" % n, V + "s%04d.example/%s/httpdocs" % (n, "deep" * 20))
                 for n in range(1, 601)]
        remote = FakeRemote(domains=sites)
        m = scan(remote)
        commands = remote.commands("probe")
        self.assertGreater(len(commands), 1)
        self.assertLess(max(len(c.encode()) for c in commands), 128 << 10)
        self.assertEqual(sum(c.count('echo "s') for c in commands), 600)
        self.assertEqual(m["warnings"], [])

    def test_unreadable_size_warns(self):
        # The size is only shown: the site and the rest of the scan go on.
        _, m, found = self.probe("s1|12x|laravel|1\ns2|x y||\ns3|4||\n")
        self.assertEqual(found, {"s1": (0, "laravel", True), "s2": (0, "", False), "s3": (4, "", False)})
        self.assertEqual(m["warnings"], [
            "a.example: its size could not be read ('12x' is no number of MB), so it is shown as 0 MB",
            "b.example: its size could not be read ('x y' is no number of MB), so it is shown as 0 MB"])


if __name__ == "__main__":
    unittest.main()
