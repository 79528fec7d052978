"""The BIND zone parser, against BIND's own reading of cPanel zone files."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "zones"))
import zonecheck  # noqa: E402

import hx_maildns as hm  # noqa: E402


def parse(text, domain="example.com"):
    return hm.parse_bind(text, domain)


def brief(records):
    return [(r["name"], r["type"], r["ttl"], r["priority"], r["value"]) for r in records]


class AgainstBindTest(unittest.TestCase):
    def test_fixtures_read_as_bind_reads_them(self):
        for name in ("soa_comments.db", "dkim_pieces.db", "srv_caa.db", "origin_ttl.db"):
            with self.subTest(fixture=name):
                text = zonecheck.fixture(name)
                self.assertEqual(zonecheck.parsed_records("example.com", parse(text)),
                                 zonecheck.bind_records("example.com", text))

    def test_record_shape_and_order(self):
        records = parse(zonecheck.fixture("soa_comments.db"), "Example.COM.")
        self.assertEqual(list(records[0]), ["name", "type", "ttl", "priority", "value"])
        self.assertEqual(brief(records)[:4], [
            ("@", "NS", 86400, None, "ns1.host.net."),
            ("@", "NS", 86400, None, "ns2.host.net."),
            ("@", "A", 14400, None, "192.0.2.10"),
            ("@", "AAAA", 14400, None, "2001:db8::10"),  # a blank-led line: the owner above
        ])
        self.assertNotIn("SOA", [r["type"] for r in records])

    def test_txt_text_is_what_the_record_serves(self):
        records = {r["name"]: r["value"] for r in parse(zonecheck.fixture("dkim_pieces.db"))}
        self.assertTrue(records["default._domainkey"].startswith("v=DKIM1; k=rsa; p=MIIB"))
        self.assertTrue(records["default._domainkey"].endswith("IDAQAB;"))
        self.assertEqual(records["_dmarc"], "v=DMARC1; p=none; rua=mailto:dmarc@example.com")
        self.assertEqual(records["quoted"], 'say "hi" \\ backcaf\u00e9 (opensemi;colon')
        self.assertEqual(records["after"], "192.0.2.11")

    def test_mx_without_preference(self):
        self.assertEqual(brief(parse(zonecheck.fixture("mx_bare.db"))), [
            ("@", "NS", 86400, None, "ns1.host.net."),
            ("@", "MX", 14400, None, "mail"),
            ("@", "MX", 14400, 20, "backup.host.net."),
        ])


class LineRulesTest(unittest.TestCase):
    def test_records(self):
        cases = [
            ("www IN A 192.0.2.1", [("www", "A", 14400, None, "192.0.2.1")]),
            ("www IN A ( 192.0.2.1 )", [("www", "A", 14400, None, "192.0.2.1")]),
            ('x IN TXT "a)b"', [("x", "TXT", 14400, None, "a)b")]),
            ("\tIN A 192.0.2.1", [("@", "A", 14400, None, "192.0.2.1")]),
            ("www IN 300 A 192.0.2.1\nwww 300 IN A 192.0.2.1\nwww 1D A 192.0.2.1",
             [("www", "A", 300, None, "192.0.2.1"), ("www", "A", 300, None, "192.0.2.1"),
              ("www", "A", 86400, None, "192.0.2.1")]),
            ("www IN 300 1h A 192.0.2.1", [("www", "A", 3600, None, "192.0.2.1")]),
            ("www CH A 192.0.2.1", [("www", "A", 14400, None, "192.0.2.1")]),
            ("@ mx 10 mail", [("@", "MX", 14400, 10, "mail.example.com.")]),
            ("@ MX 10 mx.example.org.", [("@", "MX", 14400, 10, "mx.example.org.")]),
            ("@ MX 10", [("@", "MX", 14400, None, "10")]),
            ("_s._tcp SRV 10 20 443 srv1", [("_s._tcp", "SRV", 14400, 10, "20 443 srv1.example.com.")]),
            ("_s._tcp SRV 20 443 srv1", [("_s._tcp", "SRV", 14400, None, "20 443 srv1")]),
            ("w CNAME @", [("w", "CNAME", 14400, None, "example.com.")]),
            ('t TXT "v=spf1 " "-all"', [("t", "TXT", 14400, None, "v=spf1 -all")]),
            ("t TXT two words", [("t", "TXT", 14400, None, "twowords")]),
            ('t TXT ""', []),
            ('t TXT "back\\\\slash \\"q\\" \\065"', [("t", "TXT", 14400, None, 'back\\slash "q" A')]),
            ('@ CAA 0 issue "ca.example.net"', [("@", "CAA", 14400, None, '0 issue "ca.example.net"')]),
            ("@ PTR x.\n@ SPF \"v=spf1\"\n@ NAPTR 1 1 u x", []),
            ("mail.example.org. A 192.0.2.1\nShop.Example.COM. A 192.0.2.1",
             [("shop", "A", 14400, None, "192.0.2.1")]),
            ("owneronly\n\tA 192.0.2.1", [("owneronly", "A", 14400, None, "192.0.2.1")]),
            ("$INCLUDE other.db\n$GENERATE 1-2 h$ A 192.0.2.$\n$TTL\nx A 192.0.2.1",
             [("x", "A", 14400, None, "192.0.2.1")]),
            ("x A", []),
            ("x IN 300", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(brief(parse(text)), expected)

    def test_directives(self):
        text = ("a A 192.0.2.1\n$TTL 1h\nb A 192.0.2.2\nc 300 A 192.0.2.3\nd A 192.0.2.4\n$TTL junk\n"
                "e A 192.0.2.5\n$ORIGIN sub.example.com.\nshop A 192.0.2.6\n@ A 192.0.2.7\n"
                "$ORIGIN example.org.\nlost A 192.0.2.8\n$ORIGIN Example.COM\nback A 192.0.2.9")
        self.assertEqual([(r["name"], r["ttl"]) for r in parse(text)], [
            ("a", 14400), ("b", 3600), ("c", 300), ("d", 3600), ("e", 3600),
            ("shop.sub", 3600), ("sub", 3600), ("back", 3600)])

    def test_parentheses_and_quotes(self):
        # A "(" in quoted text opens nothing: the records after it are still read.
        self.assertEqual(brief(parse('x TXT "a (b"\ny A 192.0.2.1')),
                         [("x", "TXT", 14400, None, "a (b"), ("y", "A", 14400, None, "192.0.2.1")])
        # A "(" that is never closed drops its record and everything after it.
        self.assertEqual(brief(parse("a A 192.0.2.1\nx TXT ( \"a\"\ny A 192.0.2.2")),
                         [("a", "A", 14400, None, "192.0.2.1")])
        # Line ends of every kind, and an SOA whose comment holds a parenthesis.
        text = "@ SOA a. b. ( 1 ; serial (x\r\n 2 3 4 5 )\rwww A 192.0.2.1\x0bftp A 192.0.2.2\u2028m A 192.0.2.3"
        self.assertEqual([r["name"] for r in parse(text)], ["www", "ftp", "m"])

    def test_empty_and_failing(self):
        self.assertEqual(parse(None), [])
        self.assertEqual(hm.parse_bind(text="", domain="example.com"), [])
        for text in ("@ MX ten mail", "_s._tcp SRV x 1 2 t"):
            with self.subTest(text=text):
                with self.assertRaises(ValueError):
                    parse("a A 192.0.2.1\n" + text)
        self.assertEqual(parse("@ MX +010 mail")[0]["priority"], 10)
        self.assertEqual(parse("@ MX 99999999999999999999 mail")[0]["priority"], 2 ** 63 - 1)


if __name__ == "__main__":
    unittest.main()
