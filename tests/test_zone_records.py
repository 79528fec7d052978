"""Zone record lines: one record as one zone-file line, TXT data as quoted strings."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "zones"))
import zonecheck  # noqa: E402

import hx_maildns as hm  # noqa: E402

HEAD = ("$TTL 86400\nexample.com. IN SOA ns.host.net. admin.host.net. 1 3600 1800 1209600 1800\n"
        "example.com. IN NS ns.host.net.\n")


def rec(name, rtype, value, **more):
    record = {"name": name, "type": rtype, "value": value}
    record.update(more)
    return record


def served(lines):
    """BIND's reading of zone lines: the zone must load."""
    return zonecheck.bind_records("example.com", HEAD + "".join(line + "\n" for line in lines))


class LineTest(unittest.TestCase):
    def test_fields_and_data(self):
        cases = [
            (rec("@", "A", "192.0.2.1", ttl=300), "example.com.\t300\tIN\tA\t192.0.2.1"),
            (rec("mail", "AAAA", "2001:db8::1"), "mail.example.com.\t14400\tIN\tAAAA\t2001:db8::1"),
            (rec("@", "MX", "mx.example.com."), "example.com.\t14400\tIN\tMX\t10 mx.example.com."),
            (rec("@", "MX", "mx", priority=None), "example.com.\t14400\tIN\tMX\t10 mx."),
            (rec("@", "MX", "mx.", priority=0), "example.com.\t14400\tIN\tMX\t0 mx."),
            (rec("@", "MX", "mx.", priority=20.7), "example.com.\t14400\tIN\tMX\t20 mx."),
            (rec("_s._tcp", "SRV", "1 443 t"), "_s._tcp.example.com.\t14400\tIN\tSRV\t0 1 443 t"),
            (rec("_s._tcp", "SRV", "1 443 t.", priority=5), "_s._tcp.example.com.\t14400\tIN\tSRV\t5 1 443 t."),
            (rec("w", "CNAME", "example.com."), "w.example.com.\t14400\tIN\tCNAME\texample.com."),
            (rec("d", "NS", "ns.other.net"), "d.example.com.\t14400\tIN\tNS\tns.other.net."),
            (rec("@", "CAA", '0 issue "ca.net"'), 'example.com.\t14400\tIN\tCAA\t0 issue "ca.net"'),
            (rec("@", "mx", "mx"), "example.com.\t14400\tIN\tmx\tmx"),
            (rec("t", "TXT", ""), 't.example.com.\t14400\tIN\tTXT\t""'),
            (rec("t", "TXT", 'a"b\\c'), 't.example.com.\t14400\tIN\tTXT\t"a\\"b\\\\c"'),
        ]
        for record, expected in cases:
            with self.subTest(record=record):
                self.assertEqual(hm.zone_line("example.com", record), expected)
        self.assertEqual(hm.zone_line(domain="example.com", rec=rec("@", "A", "192.0.2.1")),
                         "example.com.\t14400\tIN\tA\t192.0.2.1")

    def test_ttl_rule(self):
        cases = [(None, 14400), (0, 14400), (-5, 14400), (2419201, 14400), (30, 60), (59, 60), (60, 60),
                 (2419200, 2419200), ("3600", 3600), (" 3600 ", 3600), (3600.9, 3600), ("", 14400),
                 (10 ** 30, 14400), (True, 60)]
        for ttl, expected in cases:
            with self.subTest(ttl=ttl):
                line = hm.zone_line("example.com", rec("@", "A", "192.0.2.1", ttl=ttl))
                self.assertEqual(line.split("\t")[1], str(expected))
        self.assertEqual(hm.zone_line("example.com", rec("@", "A", "192.0.2.1")).split("\t")[1], "14400")

    def test_failures(self):
        cases = [
            ({"type": "A", "value": "x"}, KeyError), ({"name": "@", "value": "x"}, KeyError),
            ({"name": "@", "type": "A"}, KeyError),
            (rec("@", "A", "x", ttl="1h"), ValueError), (rec("@", "A", "x", ttl=[1]), TypeError),
            (rec("@", "MX", "mx.", priority="10"), TypeError),
            (rec("@", "TXT", 5), AttributeError), (rec("@", "CNAME", None), AttributeError),
        ]
        for record, error in cases:
            with self.subTest(record=record):
                with self.assertRaises(error):
                    hm.zone_line("example.com", record)
        with self.assertRaises(KeyError) as caught:
            hm.zone_line("example.com", {"type": "A", "value": "x"})
        self.assertEqual(str(caught.exception), "'name'")

    def test_record_is_not_changed(self):
        record = rec("@", "MX", "mx", priority=None, ttl="300")
        copy = dict(record)
        hm.zone_line("example.com", record)
        self.assertEqual(record, copy)


class TxtTest(unittest.TestCase):
    def test_pieces(self):
        self.assertEqual(hm._txt(""), '""')
        self.assertEqual(hm._txt(value="a"), '"a"')
        self.assertEqual(hm._txt("x" * 250), '"%s"' % ("x" * 250))
        self.assertEqual(hm._txt("x" * 251), '"%s" "x"' % ("x" * 250))
        self.assertEqual(hm._txt("x" * 600), '"%s" "%s" "%s"' % ("x" * 250, "x" * 250, "x" * 100))

    def test_no_piece_ends_inside_an_escape(self):
        # The 250th character of the escaped text is the backslash of \" : the pair moves on.
        pieces = hm._txt("x" * 249 + '"y').split('" "')
        self.assertEqual(pieces, ['"' + "x" * 249, '\\"y"'])
        self.assertEqual(hm._txt("x" * 246 + "\n"), '"%s\\010"' % ("x" * 246))
        self.assertEqual(hm._txt("x" * 247 + "\n"), '"%s" "\\010"' % ("x" * 247))

    def test_served_text_survives(self):
        """Every value is served as it is: non-ASCII beyond 255 bytes a piece, escapes, controls."""
        values = {
            "dkim": "v=DKIM1; k=rsa; p=" + "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A" * 12,
            "wide": "\u00e9" * 300 + "\u20ac" * 200,
            "mixed": ("a\\b\"c" * 60) + "\u00e9",
            "controls": "line1\nline2\r\x00\x7f\ttab",
        }
        lines = [hm.zone_line("example.com", rec(name, "TXT", value)) for name, value in values.items()]
        for line in lines:
            for piece in zonecheck.txt_strings(line.split("\t", 4)[4]):
                self.assertLessEqual(len(piece), 255)
        got = {owner.split(".")[0]: data for owner, _, rtype, data in served(lines) if rtype == "TXT"}
        self.assertEqual(got, values)


class InjectionTest(unittest.TestCase):
    def test_names_are_escaped(self):
        # Blanks, line breaks, semicolons and a stray backslash in a name stay inside that name.
        names = ["x 60 IN A 192.0.2.66 ;", "evil\n@ IN A 192.0.2.66", "tail\\", "(paren"]
        lines = [hm.zone_line("example.com", rec(name, "TXT", "t")) for name in names]
        lines.append(hm.zone_line("example.com", rec("c", "CNAME", "t\n@ IN A 192.0.2.66")))
        for line in lines:
            self.assertNotIn("\n", line)
        records = served(lines)
        self.assertEqual([rtype for _, _, rtype, _ in records].count("TXT"), 4)
        self.assertEqual(len(records), 6)  # with the apex NS of the zone head and the CNAME
        self.assertNotIn("A", [rtype for _, _, rtype, _ in records])

    def test_owners_that_read_as_directives_stay_names(self):
        # A line that begins with "$" is a directive: the zone would not load, or would read a file.
        names = ["$include x", "$INCLUDE /etc/passwd", "$TTL", "$ORIGIN evil.example", "$GENERATE 1-2 a$ A 192.0.2.66",
                 "a@b", "caf\u00e9", "a..b", ".lead", "trail.", "_dmarc", "*.shop", "a-b_c.d",
                 # Backslashes that begin no escape a zone file can read.
                 "\\1x", "\\9", "\\256", "a\\25", "b\\"]
        lines = [hm.zone_line("example.com", rec(name, "TXT", "t")) for name in names]
        # The same as names in a record's data.
        lines += [hm.zone_line("example.com", rec("c%d" % i, "CNAME", name + ".example.net."))
                  for i, name in enumerate(("\\1x", "\\256", "x\\255y"))]
        self.assertIsNone(zonecheck.load_errors("example.com", HEAD + "".join(line + "\n" for line in lines)))
        records = served(lines)
        self.assertEqual([rtype for _, _, rtype, _ in records].count("TXT"), len(names))
        self.assertEqual([rtype for _, _, rtype, _ in records].count("CNAME"), 3)
        self.assertNotIn("A", [rtype for _, _, rtype, _ in records])
        for name in ("_dmarc", "*.shop", "a-b_c.d"):
            self.assertIn(name + ".example.com.\t", "\n".join(lines))

    def test_data_that_cannot_be_escaped_is_refused(self):
        for record in (rec("@", "A", "192.0.2.1\n@ IN A 192.0.2.66"), rec("@", "SRV", "1 2 t.\nx A 1.2.3.4"),
                       rec("@", "CAA", '0 issue "a\rb"'), rec("@", "A\n@ A", "192.0.2.1"),
                       rec("@", "CAA", '0 issue "a\x00b"'), rec("@", "A", "192.0.2.1\x7f"),
                       # A parenthesis carries the record on over the lines after it, a backslash
                       # at the end escapes the line's end, an open quote never ends.
                       rec("@", "SRV", "0 5 5060 ("), rec("@", "HINFO", '"a" ) b'), rec("@", "A", "192.0.2.1\\"),
                       rec("@", "CAA", '0 issue "a'), rec("@", "CAA", '0 issue "a\\"')):
            with self.subTest(record=record):
                with self.assertRaises(ValueError):
                    hm.zone_line("example.com", record)

    def test_data_that_stays_on_its_line_is_written(self):
        records = [rec("@", "CAA", '0 issue "ca (one) \\" x; y"'), rec("@", "HINFO", '"a(" ")b"'),
                   rec("_sip._tcp", "SRV", "5 5060 sip.example.net.", priority=0),
                   rec("@", "CAA", '0 issue "ends in \\\\"'), rec("@", "A", "192.0.2.1 ; note")]
        lines = [hm.zone_line("example.com", record) for record in records]
        self.assertIsNone(zonecheck.load_errors("example.com", HEAD + "".join(line + "\n" for line in lines)))
        self.assertEqual(sorted(rtype for _, _, rtype, _ in served(lines) if rtype != "NS"), ["A", "CAA", "CAA", "SRV"])


if __name__ == "__main__":
    unittest.main()
