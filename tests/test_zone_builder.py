"""The zone-file builder: SOA and name servers, the address move, the mail server's records."""
import copy
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "zones"))
import zonecheck  # noqa: E402

import hx_maildns as hm  # noqa: E402

NS = ["ns1.host.net", "ns2.host.net."]
SOA_TAIL = (
    "                                        {serial}       ; serial\n"
    "                                        3600      ; refresh\n"
    "                                        1800      ; retry\n"
    "                                        1209600      ; expire\n"
    "                                        1800 )    ; minimum\n")


def rec(name, rtype, value, ttl=14400, priority=None):
    return {"name": name, "type": rtype, "ttl": ttl, "priority": priority, "value": value}


class Built(unittest.TestCase):
    def build(self, *args, **kw):
        text = hm.build_zone(*args, **kw)
        domain = kw.get("domain", args[0] if args else None)
        self.assertIsNone(zonecheck.load_errors(domain, text))
        return text

    def record_lines(self, text):
        return [line for line in text.splitlines()[7:] if "\tIN\t" in line]

    def served(self, text, rtype=None):
        return [r for r in zonecheck.bind_records("example.com", text) if rtype in (None, r[2])]


class SoaAndNameServerTest(Built):
    def test_empty_zone_text(self):
        before = time.strftime("%Y%m%d")
        text = hm.build_zone("example.com", [], [])
        serials = {day + "01" for day in (before, time.strftime("%Y%m%d"))}
        expected = {
            "$TTL 86400\n"
            "example.com.      IN SOA  ns1.example.com.     admin.example.com. (\n"
            + SOA_TAIL.format(serial=serial) +
            "example.com.            86400     IN      NS        ns1.example.com.\n"
            "example.com.            86400     IN      NS        ns2.example.com.\n"
            for serial in serials}
        self.assertIn(text, expected)
        # BIND loads it once the default name servers have their addresses.
        self.build("example.com", [rec("ns1", "A", "192.0.2.1"), rec("ns2", "A", "192.0.2.2")], [])

    def test_name_server_choice(self):
        source_ns = [rec("@", "NS", "b."), rec("@", "NS", "a."), rec("@", "NS", "b."), rec("sub", "NS", "ns.other.net.")]
        text = self.build("example.com", source_ns, NS)
        self.assertIn("admin.example.com.", text.splitlines()[1])
        self.assertEqual(text.splitlines()[1].split()[3], "ns1.host.net.")
        self.assertEqual(text.splitlines()[7:9], [
            "example.com.            86400     IN      NS        ns1.host.net.",
            "example.com.            86400     IN      NS        ns2.host.net."])
        self.assertEqual(self.record_lines(text), ["sub.example.com.\t14400\tIN\tNS\tns.other.net."])

        text = self.build("example.com", source_ns, [])
        self.assertEqual(text.splitlines()[1].split()[3], "a.")
        self.assertEqual([line.split()[-1] for line in text.splitlines()[7:9]], ["a.", "b."])
        self.assertEqual(len(self.record_lines(text)), 4)  # the source's NS records stay too
        self.assertEqual(self.build("example.com", source_ns, None).splitlines()[7].split()[-1], "a.")

    def test_serial_is_today(self):
        text = hm.build_zone("example.com", [], NS)
        serial = text.splitlines()[2].split()[0]
        self.assertRegex(serial, r"^\d{8}01$")
        self.assertIn(serial[:8], (time.strftime("%Y%m%d", time.localtime(time.time() - 5)), time.strftime("%Y%m%d")))


class AddressMoveTest(Built):
    RECORDS = [rec("@", "A", " 10.0.0.1 "), rec("www", "A", "10.0.0.10"), rec("@", "AAAA", "2001:db8::1"),
               rec("v6", "AAAA", "2001:DB8:0::1"),
               rec("@", "TXT", "v=spf1 +a ip4:10.0.0.1 ip4:10.0.0.10 -ip4:10.0.0.1/32 ip6:2001:db8::1/64 ~all"),
               rec("note", "TXT", "ask 10.0.0.1"), rec("@", "MX", "10.0.0.1.example.com.", priority=10)]

    def value(self, text, owner, rtype):
        for line in self.record_lines(text):
            fields = line.split("\t")
            if fields[0] == owner and fields[3] == rtype:
                return fields[4]

    def test_move(self):
        records = copy.deepcopy(self.RECORDS)
        text = self.build("example.com", records, NS, "10.0.0.1", "192.0.2.9")
        self.assertEqual(records, self.RECORDS)
        self.assertEqual(self.value(text, "example.com.", "A"), "192.0.2.9")
        self.assertEqual(self.value(text, "www.example.com.", "A"), "10.0.0.10")
        self.assertEqual(self.value(text, "example.com.", "TXT"),
                         '"v=spf1 +a ip4:192.0.2.9 ip4:10.0.0.10 -ip4:192.0.2.9/32 ip6:2001:db8::1/64 ~all"')
        self.assertEqual(self.value(text, "note.example.com.", "TXT"), '"ask 10.0.0.1"')
        self.assertEqual(self.value(text, "example.com.", "MX"), "10 10.0.0.1.example.com.")

        text = self.build(domain="example.com", records=self.RECORDS, ns=NS, ip_from="2001:db8::1", ip_to="2001:db8::9")
        self.assertEqual(self.value(text, "example.com.", "AAAA"), "2001:db8::9")
        self.assertEqual(self.value(text, "v6.example.com.", "AAAA"), "2001:DB8:0::1")
        self.assertIn("ip6:2001:db8::9/64", self.value(text, "example.com.", "TXT"))

    def test_half_a_move_moves_nothing(self):
        plain = hm.build_zone("example.com", self.RECORDS, NS)
        self.assertEqual(hm.build_zone("example.com", self.RECORDS, NS, "10.0.0.1", ""), plain)
        self.assertEqual(hm.build_zone("example.com", self.RECORDS, NS, "", "192.0.2.9"), plain)

    def test_new_address_of_another_family_is_refused(self):
        for ip_to in ("2001:db8::9", "192.0.2.9\n@ IN A 192.0.2.66", "example.net"):
            with self.subTest(ip_to=ip_to):
                with self.assertRaises(ValueError):
                    hm.build_zone("example.com", self.RECORDS, NS, "10.0.0.1", ip_to)
        # An address that no record names is never written, whatever it is.
        hm.build_zone("example.com", self.RECORDS, NS, "10.9.9.9", "not an address")


class MailRecordTest(Built):
    SOURCE = [rec("@", "TXT", "v=spf1 +a ~all"), rec("@", "TXT", "google-site-verification=x"),
              rec("default._domainkey", "TXT", "v=DKIM1; k=rsa; p=OLD"), rec("default._domainkey", "TXT", "other"),
              rec("_dmarc", "TXT", "v=DMARC1; p=reject"), rec("@", "A", "192.0.2.1")]
    DKIM = "v=DKIM1; k=rsa; p=" + "A" * 400

    def txt(self, text):
        return [(owner, ttl, value) for owner, ttl, _, value in self.served(text, "TXT")]

    def test_merge(self):
        mail = [{"kind": "spf", "host": "@", "value": "v=spf1 a mx ~all", "type": "TXT"},
                {"kind": "dkim", "host": "default._domainkey.example.com.", "value": self.DKIM},
                {"kind": "dmarc", "host": "_dmarc", "value": "v=DMARC1; p=none"},
                {"kind": "mx", "host": "@", "value": "mail.example.com."},
                {"kind": "a", "host": "mail", "value": "192.0.2.7"}]
        text = self.build("example.com", self.SOURCE, NS, mail_records=mail)
        # BIND gives the records of one owner and type one TTL; the lines below show each one's.
        self.assertEqual(sorted((owner, value) for owner, _, value in self.txt(text)), sorted([
            ("example.com.", "google-site-verification=x"),
            ("_dmarc.example.com.", "v=DMARC1; p=reject"),
            ("example.com.", "v=spf1 a mx ~all"),
            ("default._domainkey.example.com.", self.DKIM)]))
        lines = self.record_lines(text)
        self.assertTrue(lines[-2].startswith("example.com.\t3600\tIN\tTXT\t\"v=spf1 a mx"))
        self.assertEqual(lines[-1].count('" "'), 1)  # the long DKIM key: two strings, one line
        self.assertEqual(len(lines), 5)

    def test_owner_and_repeats(self):
        for host in (None, "", "@", "example.com", "example.com."):
            with self.subTest(host=host):
                mail = [{"value": "v=spf1 -all"}] if host is None else [{"host": host, "value": "v=spf1 -all"}]
                text = self.build("example.com", [], NS, "", "", mail)
                self.assertEqual(self.record_lines(text), ["example.com.\t3600\tIN\tTXT\t\"v=spf1 -all\""])
        mail = [{"host": "s1._domainkey", "value": "v=DKIM1; p=FIRST"}, {"host": "s1._domainkey", "value": "v=DKIM1; p=SECOND"},
                {"host": "_dmarc", "value": "v=DMARC1; p=none"}, {"host": "_dmarc", "value": "v=DMARC1; p=quarantine"}]
        text = self.build("example.com", [], NS, mail_records=mail)
        self.assertEqual(self.txt(text), [("_dmarc.example.com.", 3600, "v=DMARC1; p=none"),
                                          ("s1._domainkey.example.com.", 3600, "v=DKIM1; p=SECOND")])
        with self.assertRaises(KeyError):
            hm.build_zone("example.com", [], NS, mail_records=[{"host": "@"}])


class RecordsCarriedTest(Built):
    def test_round_trip_serves_the_source_text(self):
        source = zonecheck.fixture("dkim_pieces.db")
        text = self.build("example.com", hm.parse_bind(source, "example.com"), NS)
        self.assertEqual(self.served(text, "TXT"), [r for r in zonecheck.bind_records("example.com", source) if r[2] == "TXT"])

    def test_fixtures_carry_over(self):
        for name in ("soa_comments.db", "srv_caa.db", "origin_ttl.db", "mx_bare.db"):
            with self.subTest(fixture=name):
                records = hm.parse_bind(zonecheck.fixture(name), "example.com")
                text = self.build("example.com", records, NS)
                self.assertEqual(len(self.record_lines(text)), len([r for r in records if r["type"] != "NS" or r["name"] != "@"]))

    def test_records_without_target_are_dropped(self):
        records = [rec("@", "MX", "", priority=10), rec("c", "CNAME", " "), rec("d", "NS", ""),
                   rec("_s._tcp", "SRV", "5 0 ", priority=0), rec("@", "MX", ".", priority=0), rec("@", "A", "192.0.2.1")]
        text = self.build("example.com", records, NS)
        self.assertEqual(self.record_lines(text), ["example.com.\t14400\tIN\tMX\t0 .", "example.com.\t14400\tIN\tA\t192.0.2.1"])

    def test_failures(self):
        with self.assertRaises(KeyError):
            hm.build_zone("example.com", [{"name": "@", "value": "x"}], NS)
        with self.assertRaises(KeyError):
            hm.build_zone("example.com", [{"type": "A", "value": "x"}], NS)
        with self.assertRaises(TypeError):
            hm.build_zone("example.com", [rec("@", "MX", "mx.", priority="10")], NS)


if __name__ == "__main__":
    unittest.main()
