"""The DNS zone import into aaPanel's DNS server (its stand-in manager over real zone files): the
zone registered, written and valid for named-checkzone, with its address moved and the mail
server's records; name-server fallbacks, skips, refused domains and the retry of a half-done zone."""
import json
import os
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_import as hi  # noqa: E402
import hx_maildns as hm  # noqa: E402
import import_stand as st  # noqa: E402
import billionmail_stand as bms  # noqa: E402
import dns_stand  # noqa: E402

STAND = None
PANEL_NS = {"NS1": "ns1.panel.test.", "NS2": "ns2.panel.test."}
OLD, NEW = "192.0.2.10", "198.51.100.7"


def setUpModule():
    global STAND
    STAND = bms.BillionMailStand()
    try:
        STAND.start()
    except BaseException:
        STAND.stop()
        raise


def tearDownModule():
    STAND.stop()
    dns_stand.remove()


def rec(name, rtype, value, priority=None):
    return {"name": name, "type": rtype, "ttl": 3600, "priority": priority, "value": value}


RECORDS = [rec("@", "A", OLD), rec("www", "A", OLD), rec("other", "A", "192.0.2.99"),
           rec("@", "AAAA", "2001:db8::10"), rec("@", "MX", "mail.shop.test.", 10), rec("mail", "A", OLD),
           rec("@", "TXT", "v=spf1 ip4:" + OLD + " -all")]
NS_RECORDS = [rec("ns1", "A", "192.0.2.1"), rec("ns2", "A", "192.0.2.2")]


class ZoneTestCase(unittest.TestCase):
    def setUp(self):
        st.reset_panel()
        dns_stand.install(ns=PANEL_NS, provider_id=7)
        STAND.psql("delete from mailbox; delete from domain;")
        STAND.clear_api_answers()
        bms.docker_mode("running")

    def importer(self, zones, dns_ip=None, jid=None):
        sel = {"zones": [z["key"] for z in zones]}
        if dns_ip is not None:
            sel["dns_ip"] = dns_ip
        return hi.Importer(jid or st.new_job(), {"source": "cpanel", "zones": list(zones)}, sel, {})

    def zone(self, domain="shop.test", records=RECORDS, key="z1"):
        return {"key": key, "domain": domain, "records": [dict(r) for r in records]}

    def assert_loads(self, domain):
        code, out = dns_stand.checkzone(domain)
        self.assertEqual(code, 0, out)


class ZoneImportTest(ZoneTestCase):
    def test_zone_registered_written_moved_and_with_mail_records(self):
        hm.BillionMail().add_domain("shop.test")
        z = self.zone()
        imp = self.importer([z], dns_ip={"from": " %s " % OLD, "to": "\t%s " % NEW})
        self.assertIs(getattr(hi.Importer.do_zone, "__func__", hi.Importer.do_zone), hi._do_zone)
        self.assertIsNone(hi._do_zone(imp, z))
        self.assertEqual(st.calls("dns.add_zone"), [{"domain": "shop.test", "ns1": "ns1.panel.test.",
                                                     "ns2": "ns2.panel.test.", "soa_ns": "ns1.panel.test.",
                                                     "ip": NEW}])
        mail_records = hm.BillionMail().dns_records("shop.test")
        self.assertTrue(mail_records)
        text = dns_stand.zone_text("shop.test")
        self.assertEqual(text, hm.build_zone("shop.test", RECORDS, ["ns1.panel.test.", "ns2.panel.test."],
                                             OLD, NEW, mail_records))
        self.assertNotIn(OLD, text)
        self.assertIn("DKIM1", text)
        self.assert_loads("shop.test")
        # aaPanel's registration restarted the server and ran the domain sync; the import reloads
        # the server once more, with its own zone file, and syncs nothing again.
        self.assertEqual(len(st.calls("dns.restart")), 1)
        self.assertEqual(st.calls("dns.reload_service"), [{"loaded": {"shop.test": True}}])
        self.assertEqual(st.calls("sync.sync_dns_domains"), [{"provider_id": 7, "force": False}])
        self.assertEqual(st.job_log(imp.jid), ["OK    DNS zone shop.test imported (7 records, 3 moved to %s, "
                                               "mail server DKIM/SPF added)" % NEW])
        self.assertEqual(imp.report["zones"], [{"domain": "shop.test", "records": 7}])
        self.assertIsInstance(imp._bm, hm.BillionMail)

    def test_name_servers_addresses_and_provider(self):
        cases = [
            ("no default name servers", None, None, NS_RECORDS,
             ("ns1.shop.test.", "ns2.shop.test.", "ns1.shop.test.", "127.0.0.1"), []),
            ("only NS1", {"NS1": "ns1.panel.test.", "NS2": ""}, {"to": NEW}, NS_RECORDS,
             ("ns1.panel.test.", "ns1.panel.test.", "ns1.panel.test.", NEW), ["ns1.panel.test."]),
            ("only the new address", PANEL_NS, {"to": NEW}, RECORDS,
             ("ns1.panel.test.", "ns2.panel.test.", "ns1.panel.test.", NEW), ["ns1.panel.test.", "ns2.panel.test."]),
            ("no records", PANEL_NS, {"from": OLD, "to": NEW}, [],
             ("ns1.panel.test.", "ns2.panel.test.", "ns1.panel.test.", NEW), ["ns1.panel.test.", "ns2.panel.test."]),
        ]
        for name, ns, dns_ip, records, registered, built_ns in cases:
            with self.subTest(name):
                st.reset_panel()
                dns_stand.install(ns=ns)
                bms.docker_mode("fail")  # no mail server: no mail records and no warning
                z = self.zone(records=records)
                imp = self.importer([z], dns_ip=dns_ip)
                imp.do_zone(z)
                [call] = st.calls("dns.add_zone")
                self.assertEqual((call["ns1"], call["ns2"], call["soa_ns"], call["ip"]), registered)
                dns_ip = dns_ip or {}
                self.assertEqual(dns_stand.zone_text("shop.test"),
                                 hm.build_zone("shop.test", records, built_ns, dns_ip.get("from", ""),
                                               dns_ip.get("to", "")))
                self.assert_loads("shop.test")
                self.assertEqual(st.job_log(imp.jid),
                                 ["OK    DNS zone shop.test imported (%d records)" % len(records)])
                self.assertEqual(imp.report["zones"], [{"domain": "shop.test", "records": len(records)}])
                self.assertEqual(st.calls("sync.sync_dns_domains"), [])
                self.assertIsNone(imp._bm)

    def test_failures_of_mail_records_and_sync_only_warn_or_pass(self):
        hm.BillionMail().add_domain("shop.test")
        STAND.set_api_answer("/api/domains/list", 502, "<html>bad gateway</html>", "text/html")
        dns_stand.set_failure("sync_dns_domains", "provider unreachable")
        z = self.zone()
        imp = self.importer([z], dns_ip={"from": OLD})
        imp.do_zone(z)
        log = st.job_log(imp.jid)
        self.assertTrue(log[0].startswith("WARN  shop.test: could not read the mail server's DKIM/SPF records: "), log)
        self.assertEqual(log[1], "OK    DNS zone shop.test imported (7 records)")
        self.assertNotIn("DKIM1", dns_stand.zone_text("shop.test"))
        self.assert_loads("shop.test")
        self.assertEqual(len(st.calls("sync.sync_dns_domains")), 1)

    def test_zone_already_in_aapanel_is_skipped(self):
        from ssl_dnsV2.dns_manager import DnsManager
        DnsManager().add_zone("shop.test", "ns1.x.", "ns2.x.", "ns1.x.", "192.0.2.5")
        theirs = dns_stand.zone_text("shop.test")
        z = self.zone()
        imp = self.importer([z])
        imp.run()
        self.assertEqual(st.job_log(imp.jid), ["WARN  DNS zone shop.test already exists in aaPanel, skipped"])
        self.assertEqual(dns_stand.zone_text("shop.test"), theirs)
        self.assertEqual((imp.report["zones"], imp.progress["done"]), ([], ["zones:z1"]))

    def test_zone_that_only_the_manager_knows_is_skipped(self):
        # aaPanel's list does not show the zone, its DNS server has it: add_zone refuses it.
        from ssl_dnsV2.dns_manager import DnsManager
        DnsManager().add_zone("shop.test", "ns1.x.", "ns2.x.", "ns1.x.", "192.0.2.5")
        theirs = dns_stand.zone_text("shop.test")
        dns_stand.hide_from_list("shop.test")
        z = self.zone()
        imp = self.importer([z])
        imp.run()
        self.assertEqual(st.job_log(imp.jid), ["WARN  DNS zone shop.test already exists in aaPanel, skipped"])
        self.assertEqual(dns_stand.zone_text("shop.test"), theirs)
        self.assertEqual((imp.report["zones"], imp.progress["done"]), ([], ["zones:z1"]))
        self.assertEqual(imp.progress.get("dns_new_zones"), [])
        self.assertEqual(st.calls("dns.reload_service"), [])

    def test_manager_found_where_the_panel_keeps_it(self):
        # The manager is in class_v2, and the domain sync that add_zone runs is in a module that
        # only the panel's own loader reads.
        z = self.zone(records=RECORDS)
        code = ("import json, sys\nimport hx_import as hi\nimport import_stand as st\n"
                "z = json.loads(sys.argv[1])\njid = st.new_job()\n"
                "try:\n    import ssl_dnsV2\nexcept ImportError:\n    pass\nelse:\n    raise SystemExit('found')\n"
                "hi.Importer(jid, {'source': 'cpanel', 'zones': [z]}, {'zones': ['z1']}, {}).run()\n"
                "print('\\n'.join(st.job_log(jid)))\n")
        done = subprocess.run([sys.executable, "-c", code, json.dumps(z)], env=self.run_alone_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("OK    DNS zone shop.test imported (7 records)", done.stdout)
        self.assertEqual(st.calls("sync.sync_dns_domains"), [{"provider_id": 7, "force": False}])
        self.assert_loads("shop.test")

        # A module of the panel's that is not there fails the zone with its name.
        st.reset_panel()
        dns_stand.install(ns=PANEL_NS, provider_id=7)
        manager = dns_stand.CLASS_V2 + "/ssl_dnsV2"
        os.rename(manager, manager + ".away")
        try:
            done = subprocess.run([sys.executable, "-c", code, json.dumps(z)], env=self.run_alone_env(),
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                  timeout=120)
        finally:
            os.rename(manager + ".away", manager)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("ERROR zones shop.test failed: aaPanel's module ssl_dnsV2.dns_manager could not be loaded: "
                      "No module named 'ssl_dnsV2'", done.stdout)

    def run_alone_env(self):
        """A module path with none of the panel's folders but class/, as a worker starts."""
        path = [p for p in sys.path if p and not p.startswith("/www/server/panel/class")]
        return dict(os.environ, PYTHONPATH=os.pathsep.join(path + ["/www/server/panel/class"]))

    def test_two_jobs_with_one_zone(self):
        # The registration takes a second: long enough for another job to find the zone not yet
        # registered, were they not taking turns.
        dns_stand.set_slow("add_zone", 1)
        script = ("import json, sys\nimport hx_import as hi\nimport import_stand as st\n"
                  "z = json.loads(sys.argv[1])\njid = st.new_job()\nprint(jid, flush=True)\n"
                  "hi.Importer(jid, {'source': 'cpanel', 'zones': [z]}, {'zones': [z['key']]}, {}).do_zone(z)\n")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        jobs = []
        for _ in range(2):
            jobs.append(subprocess.Popen([sys.executable, "-c", script, json.dumps(self.zone())], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True))
            time.sleep(0.3)
        logs = []
        for job in jobs:
            out, err = job.communicate(timeout=60)
            self.assertEqual(job.returncode, 0, err)
            logs.append(st.job_log(out.strip()))
        # Whichever job takes its turn first (on a loaded machine the second to start can) imports
        # the zone, and the other finds it registered.
        skipped = ["WARN  DNS zone shop.test already exists in aaPanel, skipped"]
        logs.sort(key=lambda log: log == skipped)
        self.assertEqual(logs[1], skipped, logs)
        self.assertEqual(len(st.calls("dns.add_zone")), 1)
        self.assertIn("OK    DNS zone shop.test imported (", logs[0][-1])
        self.assert_loads("shop.test")

    def test_refused_domains(self):
        for domain in ("../etc/passwd", "a/b.test", ".", "..", "", "Shop.Test", "a..b.test", "bad_name.test",
                       "-a.test", "a." * 125 + "test", "x" * 64 + ".test", None):
            with self.subTest(domain=domain):
                z = self.zone(domain=domain)
                with self.assertRaises(Exception) as caught:
                    self.importer([z]).do_zone(z)
                self.assertIn("not a lower-case host name", str(caught.exception))
                self.assertEqual(st.calls("dns.add_zone"), [])
                self.assertEqual(os.listdir(dns_stand.ZONES_DIR), [])

    def test_dns_server_not_installed(self):
        dns_stand.remove()
        z = self.zone()
        with self.assertRaises(Exception) as caught:
            self.importer([z]).do_zone(z)
        self.assertEqual(str(caught.exception), "aaPanel's DNS server is not installed. Install it under Domains "
                                                "\u203a DNS server (aaDNS), then scan again.")

    def test_manager_errors_fail_the_item_and_a_retry_finishes_the_zone(self):
        dns_stand.set_failure("reload_service", "named is down")
        z = self.zone(records=RECORDS + NS_RECORDS)
        imp = self.importer([z], dns_ip={"from": OLD, "to": NEW})
        imp.run()
        self.assertEqual(st.job_log(imp.jid)[0], "ERROR zones shop.test failed: named is down")
        self.assertEqual((imp.report["zones"], imp.progress["done"]), ([], []))
        self.assertEqual(imp.progress["dns_new_zones"], ["shop.test"])

        dns_stand.clear_failures()
        again = hi.Importer(imp.jid, imp.m, imp.sel, {})
        again.run()
        self.assertEqual(again.report["errors"], 0)
        self.assertEqual(again.report["zones"], [{"domain": "shop.test", "records": 9}])
        self.assertEqual(again.progress["done"], ["zones:z1"])
        self.assertEqual(len(st.calls("dns.add_zone")), 1)
        self.assertEqual(st.calls("dns.reload_service")[-1], {"loaded": {"shop.test": True}})
        self.assertNotIn(OLD, dns_stand.zone_text("shop.test"))
        self.assert_loads("shop.test")

    def test_interrupted_write_leaves_the_old_zone_whole(self):
        # The first attempt writes the zone and fails at the reload; the retry's larger zone hits
        # a file-size limit half-way, as a full disk would stop it.
        dns_stand.set_failure("reload_service", "named is down")
        z = self.zone()
        imp = self.importer([z])
        imp.run()
        self.assertEqual(imp.progress["dns_new_zones"], ["shop.test"])
        old = dns_stand.zone_text("shop.test")
        mode = os.stat(dns_stand.zone_path("shop.test")).st_mode
        dns_stand.clear_failures()
        big = self.zone(records=RECORDS + [rec("t%d" % i, "TXT", "x" * 60) for i in range(2000)])
        again = hi.Importer(imp.jid, dict(imp.m, zones=[big]), imp.sel, {})
        limits = resource.getrlimit(resource.RLIMIT_FSIZE)
        handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (32768, limits[1]))
        try:
            with self.assertRaises(OSError):
                again.do_zone(big)
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, limits)
            signal.signal(signal.SIGXFSZ, handler)
        self.assertEqual(dns_stand.zone_text("shop.test"), old)
        self.assertEqual(os.stat(dns_stand.zone_path("shop.test")).st_mode, mode)
        # No temporary file stays; the lock beside the zone does.
        self.assertEqual(sorted(os.listdir(dns_stand.ZONES_DIR)), ["shop.test.zone", "shop.test.zone.lock"])
        self.assert_loads("shop.test")
        # Without the limit the retry replaces it whole.
        again.do_zone(big)
        self.assertIn("t1999", dns_stand.zone_text("shop.test"))
        self.assert_loads("shop.test")


if __name__ == "__main__":
    unittest.main()
