"""Mailboxes and zones of a live Plesk server: plesk_mail and plesk_zones, against a duck-typed
remote for the text rules and failures, and against the stand's source over SSH with `plesk db`
on a real MariaDB."""

import os
import re
import shlex
import subprocess
import sys
import unittest
import warnings

import hx_maildns
import standlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "zones"))
import zonecheck  # noqa: E402


def printed(command):
    """A mysql client's command as the readers run it: its answer printed with its carriage
    returns written as \\r, and its status kept."""
    return ('r=$(%s); s=$?; printf \'%%s\\n\' "$r" | LC_ALL=C sed "s/$(printf \'\\r\')/\\\\\\\\r/g"; (exit $s)'
            % command)


MAIL_DOMAINS = ("select d.id, d.name, count(*) from mail m join domains d on d.id=m.dom_id "
                "where m.postbox='true'")
ZONE_DOMAINS = ("select d.id, d.name, count(*) from domains d join dns_zone z on z.id=d.dns_zone_id join dns_recs r "
                "on r.dns_zone_id=z.id where z.status=0")
AUTH_VIEW = "/usr/local/psa/admin/bin/mail_auth_view 2>/dev/null"


def plesk_db(sql):
    return printed("plesk db -Ne " + shlex.quote(sql))


def in_list(values):
    return ",".join(values)


class FakeRemote(object):
    """Answers each kind of command (the domains' counts, the mailbox or record query of a page of
    domains, the clear-password listing, the sizes) with the output given for that kind, or raises
    the error given for it; every command is recorded."""

    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    @staticmethod
    def kind(cmd):
        if "count(*)" in cmd:
            return "domains"
        if "mail_auth_view" in cmd:
            return "auth"
        if "du -sm" in cmd:
            return "du"
        return "dns" if "dns_recs" in cmd else "mail"

    def run(self, cmd, timeout=600):
        self.calls.append((cmd, timeout))
        answer = self.answers.get(self.kind(cmd), "")
        if isinstance(answer, BaseException):
            raise answer
        return (1, answer, "some error output")

    def kinds(self):
        return [self.kind(cmd) for cmd, _ in self.calls]


def row(*fields):
    return "\t".join(fields)


MAIL_ROWS = "\n".join([
    row("Info@Example.COM", "Info", "Example.COM", "1073741824", "crypt", "$6$salt$hash"),
    row("a@example.com", "a", "example.com", "-1", "hash", "$2y$10$blf", "extra", "fields"),
    row("b@example.com", "b", "example.com", "1048575", "plain", "$6$plain"),
    row("c@example.com", "c", "example.com", "NULL", "crypt", "no-dollar"),
    row("d@example.com", "d", "example.com", " 2097152 ", "", ""),
    row("e@example.com", "e", "example.com", "0", "sym"),   # four tabs: not a row
    "ERROR 1045 (28000): Access denied for user",
    row("f@other.org", "f", "other.org", "0", "", ""),
]) + "\r\n"

AUTH_TABLE = "\n".join([
    "+------------------+-------+----------+",
    "| address          | flags | password |",
    "+------------------+-------+----------+",
    "| INFO@example.com |       | s3cret   |",
    "| a@example.com    |       | pa|ss    |",
    "| b@example.com    |       |   two words  |",
    "| c@example.com    |       |          |",
    "| f@other.org      |       | first    |",
    "| f@other.org      |       | second   |",
    "+------------------+-------+----------+",
])

MAIL_DOMAIN_ROWS = "1\tExample.COM\t1\n2\texample.com\t5\n3\tother.org\t1\nx\tbad.id\t1\n"

SIZES = "3\texample.com/info/Maildir\n12   example.com/A/Maildir\nx\texample.com/b/Maildir\n7\n"


class PleskMailTest(unittest.TestCase):
    def read(self, answers=None, only_domains=None):
        remote = FakeRemote(answers if answers is not None else
                            {"domains": MAIL_DOMAIN_ROWS, "mail": MAIL_ROWS, "auth": AUTH_TABLE, "du": SIZES})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            boxes = hx_maildns.plesk_mail(remote, only_domains)
        self.caught = [str(w.message) for w in caught]
        return remote, boxes

    def test_commands(self):
        # The domains that hold mailboxes, then per page of them their mailboxes, their clear
        # passwords and the sizes of their Maildirs alone.
        remote, _ = self.read()
        self.assertEqual(remote.calls, [
            (plesk_db(MAIL_DOMAINS + " group by d.id, d.name"), 120),
            (plesk_db(hx_maildns.PLESK_MAIL_SQL + " and d.id in (1,2,3)"), 120),
            (AUTH_VIEW + " | grep -iF -e '@Example.COM ' -e '@example.com ' -e '@other.org '", 120),
            ("cd /var/qmail/mailnames 2>/dev/null && du -sm -- Example.COM/*/Maildir example.com/*/Maildir "
             "example.com/*/Maildir other.org/*/Maildir 2>/dev/null", 600)])
        remote, _ = self.read(only_domains=["example.com", "it's.example", "x" * 254, "nl\n.example"])
        self.assertEqual(remote.calls[0], (plesk_db(MAIL_DOMAINS + " and d.name in ('example.com','it''s.example')"
                                                               " group by d.id, d.name"), 120))
        # Example.COM holds mailboxes of example.com, as the mailboxes' own domains are compared.
        self.assertEqual(remote.calls[1], (plesk_db(hx_maildns.PLESK_MAIL_SQL + " and d.id in (1,2)"), 120))

    def test_pages(self):
        # A page holds about 5,000 mailboxes; a domain of more has a page of its own.
        counts = "".join("%d\td%d.example\t%d\n" % (n, n, rows) for n, rows in
                         enumerate([3000, 1999, 2, 6000, 1, 1], 1))
        remote, _ = self.read({"domains": counts})
        pages = [cmd for cmd, _ in remote.calls if remote.kind(cmd) == "mail"]
        self.assertEqual([re.search(r" and d.id in \(([0-9,]+)\)", p).group(1) for p in pages], ["1,2", "3", "4", "5,6"])
        self.assertEqual(remote.kinds(), ["domains"] + ["mail", "auth", "du"] * 4)

    def test_names_dns_cannot_carry(self):
        # A mailbox's domain is one of its page's checked names, never the row's own text: rows of
        # other domains (Example.COM, other.org, one with a control byte) were not asked for.
        counts = "1\t%s\t1\n2\tbad\\nname.example\t1\n3\texample.com\t1\n" % ("a" * 64 + ".example")
        extra = [row("z@x", "ok\x01", "example.com", "0", "", ""), row("y@x", "y", "exa\x01mple.com", "0", "", ""),
                 row("@example.com", "", "example.com", "0", "", "")]
        remote, boxes = self.read({"domains": counts, "mail": MAIL_ROWS + "\n".join(extra)})
        self.assertEqual([b["address"] for b in boxes], ["a@example.com", "b@example.com", "c@example.com",
                                                         "d@example.com"])
        self.assertEqual(remote.calls[1][0], plesk_db(hx_maildns.PLESK_MAIL_SQL + " and d.id in (3)"))
        not_asked = " is left out: its domain is none of those whose mailboxes were asked for"
        self.assertEqual(self.caught, [
            "Domain '%s': its mailboxes are left out: it is longer than DNS allows (253 bytes, 63 in a label)"
            % ("a" * 64 + ".example"),
            "Domain 'bad\\nname.example': its mailboxes are left out: it holds a line break or another control character",
            "Mailbox 'Info@Example.COM'" + not_asked, "Mailbox 'f@other.org'" + not_asked,
            "Mailbox 'ok\\x01@example.com' is left out: its name holds a line break or another control character",
            "Mailbox 'y@exa\\x01mple.com'" + not_asked, "Mailbox '@example.com' is left out: its name is empty"])

    def test_records(self):
        remote, boxes = self.read()
        src = "/var/qmail/mailnames/%s/%s/Maildir"
        self.assertEqual(boxes, [
            {"key": "m1", "address": "info@example.com", "user": "info", "domain": "example.com",
             "hash": "$6$salt$hash", "password": "s3cret", "quota_mb": 1024, "size_mb": 3,
             "src": src % ("example.com", "info"), "mode": "remote"},
            {"key": "m2", "address": "a@example.com", "user": "a", "domain": "example.com",
             "hash": "$2y$10$blf", "password": "", "quota_mb": 0, "size_mb": 12,
             "src": src % ("example.com", "a"), "mode": "remote"},
            {"key": "m3", "address": "b@example.com", "user": "b", "domain": "example.com",
             "hash": "", "password": "two words", "quota_mb": 0, "size_mb": 0,
             "src": src % ("example.com", "b"), "mode": "remote"},
            {"key": "m4", "address": "c@example.com", "user": "c", "domain": "example.com",
             "hash": "", "password": "", "quota_mb": 0, "size_mb": 0,
             "src": src % ("example.com", "c"), "mode": "remote"},
            {"key": "m5", "address": "d@example.com", "user": "d", "domain": "example.com",
             "hash": "", "password": "", "quota_mb": 2, "size_mb": 0,
             "src": src % ("example.com", "d"), "mode": "remote"},
            {"key": "m6", "address": "f@other.org", "user": "f", "domain": "other.org",
             "hash": "", "password": "second", "quota_mb": 0, "size_mb": 0,
             "src": src % ("other.org", "f"), "mode": "remote"},
        ])
        self.assertEqual(self.caught, [])

    def test_lines_end_at_line_feeds(self):
        # A password or a folder's name may hold any other separator: it stays inside its line, and
        # makes no line of its own.
        auth = AUTH_TABLE.replace("| s3cret   |", "| s3\x0bc\u2028ret |")
        sizes = SIZES + "1\texample.com/x\u20289\texample.com/a/Maildir\n"
        _, boxes = self.read({"domains": MAIL_DOMAIN_ROWS, "mail": MAIL_ROWS, "auth": auth, "du": sizes})
        self.assertEqual((boxes[0]["password"], boxes[1]["size_mb"]), ("s3\x0bc\u2028ret", 12))

    def test_domain_filter(self):
        for only, users in [(None, "info a b c d f"), (set(), "info a b c d f"), ([], "info a b c d f"),
                            ({"other.org"}, "f"), (["example.com"], "info a b c d"),
                            ({"Example.COM"}, ""), ({"example.com": 1, "nowhere": 2}, "info a b c d")]:
            with self.subTest(only=only):
                remote, boxes = self.read(only_domains=only)
                self.assertEqual(" ".join(b["user"] for b in boxes), users)
                self.assertEqual([b["key"] for b in boxes], ["m%d" % (i + 1) for i in range(len(boxes))])
                self.assertEqual(remote.kinds(), ["domains", "mail", "auth", "du"] if users else ["domains"])

    def test_remote_alone(self):
        remote = FakeRemote({"domains": MAIL_DOMAIN_ROWS, "mail": MAIL_ROWS})
        self.assertEqual(len(hx_maildns.plesk_mail(remote=remote)), 6)

    def test_nothing_printed(self):
        remote, boxes = self.read({"domains": MAIL_DOMAIN_ROWS})
        self.assertEqual(boxes, [])
        self.assertEqual(remote.kinds(), ["domains", "mail", "auth", "du"])
        remote, boxes = self.read({})
        self.assertEqual((boxes, remote.kinds()), ([], ["domains"]))

    def test_failed_size_run_keeps_the_mailboxes(self):
        for error in (subprocess.TimeoutExpired("du", 600), OSError(2, "No such file or directory")):
            with self.subTest(error=type(error).__name__):
                remote, boxes = self.read({"domains": MAIL_DOMAIN_ROWS, "mail": MAIL_ROWS, "auth": AUTH_TABLE,
                                           "du": error})
                self.assertEqual(len(boxes), 6)
                self.assertEqual({b["size_mb"] for b in boxes}, {0})
                self.assertEqual(boxes[0]["password"], "s3cret")
                self.assertEqual(self.caught, ["Could not read the mailbox sizes: " + str(error)])

    def test_failed_query_or_listing_run_raises(self):
        for kind in ("domains", "mail", "auth"):
            with self.subTest(kind=kind):
                answers = {"domains": MAIL_DOMAIN_ROWS, "mail": MAIL_ROWS}
                answers[kind] = subprocess.TimeoutExpired(kind, 120)
                with self.assertRaises(subprocess.TimeoutExpired):
                    self.read(answers)

    def test_interrupt_during_sizes_is_not_swallowed(self):
        with self.assertRaises(KeyboardInterrupt):
            self.read({"domains": MAIL_DOMAIN_ROWS, "mail": MAIL_ROWS, "du": KeyboardInterrupt()})


def dns_row(dom="example.com", rtype="A", host="example.com.", val="192.0.2.1", opt="", rttl="", zttl="",
            unit=""):
    return row(dom, rtype, host, val, opt, rttl, zttl, unit)


class PleskZonesTest(unittest.TestCase):
    def zones(self, lines, only_domains=None):
        domains = "1\texample.com\t1\n2\tExample.COM\t1\n3\texample.org\t2\n4\texample.net\t1\n"
        remote = FakeRemote({"domains": domains, "dns": "\n".join(lines) + "\n"})
        zones = hx_maildns.plesk_zones(remote, only_domains)
        self.assertEqual(remote.kinds()[0], "domains")
        self.assertEqual(remote.calls[1:], [(plesk_db(hx_maildns.PLESK_DNS_SQL + " and d.id in (1,2,3,4)"), 120)]
                         if only_domains is None else remote.calls[1:])
        return zones

    def test_names_dns_cannot_carry(self):
        remote = FakeRemote({"domains": "1\t%s\t1\n2\texample.com\t1\n" % ("a." * 128),
                             "dns": dns_row() + "\n"})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            zones = hx_maildns.plesk_zones(remote, None)
        self.assertEqual([z["domain"] for z in zones], ["example.com"])
        self.assertEqual(remote.calls[1][0], plesk_db(hx_maildns.PLESK_DNS_SQL + " and d.id in (2)"))
        self.assertEqual([str(w.message) for w in caught], [
            "Domain '%s'...: its zone is left out: it is longer than DNS allows (253 bytes, 63 in a label)"
            % ("a." * 40)])

    def records(self, *lines):
        zones = self.zones(list(lines))
        return [(r["name"], r["type"], r["ttl"], r["priority"], r["value"]) for z in zones for r in z["records"]]

    def test_owners_types_and_domains(self):
        for line, expected in [
            (dns_row(host="example.com."), [("@", "A", 86400, None, "192.0.2.1")]),
            (dns_row(host="example.com"), [("@", "A", 86400, None, "192.0.2.1")]),
            (dns_row(host="shop.example.com"), [("shop", "A", 86400, None, "192.0.2.1")]),
            (dns_row(host="SHOP.Example.COM."), [("shop", "A", 86400, None, "192.0.2.1")]),
            (dns_row(host="mail.example.org."), []),
            (dns_row(rtype="mx", val="mail.example.com.", opt="5"), [("@", "MX", 86400, 5, "mail.example.com.")]),
            (dns_row(rtype="PTR"), []),
            (dns_row(rtype="SOA"), []),
            (dns_row(val="  192.0.2.9  "), [("@", "A", 86400, None, "192.0.2.9")]),
            (dns_row() + "\textra", [("@", "A", 86400, None, "192.0.2.1")]),
            ("\t".join(dns_row().split("\t")[:7]), []),
            ("ERROR 2002 (HY000): Can't connect to local server", []),
        ]:
            with self.subTest(line=line):
                self.assertEqual(self.records(line), expected)

    def test_priorities_and_values(self):
        for rtype, opt, val, priority, value in [
            ("MX", "0", "mail.example.com.", 0, "mail.example.com."),
            ("MX", "", "mail", 10, "mail.example.com."),
            ("MX", "5a", "mail.example.com.", 10, "mail.example.com."),
            ("MX", " 5", "mail.example.com.", 10, "mail.example.com."),
            ("MX", "99999999999999999999999", "mx.example.com.", 9223372036854775807, "mx.example.com."),
            ("SRV", "10 20 5060", "sip.example.com.", 10, "20 5060 sip.example.com."),
            ("SRV", "", "sip.example.com.", 0, "5 0 sip.example.com."),
            ("SRV", "x 1", "sip.example.com.", 0, "1 0 sip.example.com."),
            ("CNAME", "", "shop", None, "shop.example.com."),
            ("NS", "", "ns1.example.net.", None, "ns1.example.net."),
            ("TXT", "", '"v=spf1 -all"', None, "v=spf1 -all"),
            ("TXT", "", '"part one" "part two"', None, 'part one" "part two'),
            ("CAA", "", '0 issue "letsencrypt.org"', None, '0 issue "letsencrypt.org"'),
        ]:
            with self.subTest(rtype=rtype, opt=opt, val=val):
                self.assertEqual(self.records(dns_row(rtype=rtype, host="example.com.", val=val, opt=opt)),
                                 [("@", rtype, 86400, priority, value)])
        for rtype, val in [("TXT", '""""'), ("A", ""), ("CNAME", " ")]:
            with self.subTest(rtype=rtype, val=val):
                self.assertEqual(self.records(dns_row(rtype=rtype, val=val)), [])

    def test_ttls(self):
        for rttl, zttl, unit, ttl in [("3600", "7200", "", 3600), ("", "7200", "", 7200), ("", "", "", 86400),
                                      ("abc", "7200", "", 14400), ("0", "7200", "", 14400), ("", "0", "", 14400),
                                      ("-5", "", "", -5), ("", "1", "3600", 1), (" 300 ", "", "", 300),
                                      ("1.5", "", "", 14400)]:
            with self.subTest(rttl=rttl, zttl=zttl):
                self.assertEqual(self.records(dns_row(rttl=rttl, zttl=zttl, unit=unit))[0][2], ttl)

    def test_order_filter_and_keys(self):
        lines = [dns_row(dom="example.org", host="example.org.", val="192.0.2.2"),
                 dns_row(dom="Example.COM", host="www.example.com.", val="192.0.2.1"),
                 dns_row(dom="example.org", host="www.example.org.", val="192.0.2.3"),
                 dns_row(dom="example.net", rtype="PTR", host="example.net.")]
        zones = self.zones(lines)
        self.assertEqual([(z["key"], z["domain"], [r["value"] for r in z["records"]]) for z in zones],
                         [("z1", "example.com", ["192.0.2.1"]), ("z2", "example.org", ["192.0.2.2", "192.0.2.3"])])
        self.assertEqual(list(zones[0]), ["key", "domain", "records"])
        self.assertEqual(list(zones[0]["records"][0]), ["name", "type", "ttl", "priority", "value"])
        self.assertEqual([z["domain"] for z in self.zones(lines, {"example.org"})], ["example.org"])
        self.assertEqual([z["domain"] for z in self.zones(lines, {"Example.COM"})], [])
        self.assertEqual([z["key"] for z in self.zones(lines, set())], ["z1", "z2"])

    def test_escaped_fields(self):
        # Only a line feed ends a row; each field's escapes are undone, a carriage return is data.
        self.assertEqual(self.records(dns_row(rtype="TXT", host="t\\tx.example.com.", val="a\\\\b\\tc\\rd\x0ce"),
                                      dns_row(host="v\u2028w.example.com."), dns_row(val="192.0.2.1\r"),
                                      dns_row(rtype="CNAME", val="a\\tb.example.com.")), [
            ("t\tx", "TXT", 86400, None, "a\\b\tc\rd\x0ce"), ("v\u2028w", "A", 86400, None, "192.0.2.1"),
            ("@", "A", 86400, None, "192.0.2.1")])

    def test_remote_errors_pass_through(self):
        remote = FakeRemote({"domains": "1\texample.com\t1\n", "dns": subprocess.TimeoutExpired("dns", 120)})
        with self.assertRaises(subprocess.TimeoutExpired):
            hx_maildns.plesk_zones(remote=remote)


@unittest.skipUnless(standlib.in_stand(), "needs the test stand's source machine")
class PleskSourceTest(unittest.TestCase):
    """The readers over SSH against `plesk db` on a real MariaDB: the real batch output."""

    @classmethod
    def setUpClass(cls):
        import hx_common
        import plesk_stand
        cls.plesk = plesk_stand.PleskStand()
        try:
            cls.plesk.start()
            cls.fill()
        except BaseException:
            cls.plesk.stop()
            raise
        src = standlib.source()
        cls.remote = hx_common.Remote(src.host, src.port, src.user, src.password)

    @classmethod
    def fill(cls):
        cls.plesk.sql(r"""
            INSERT INTO dns_zone VALUES (1, 'example.com', 0, 3600, 1), (2, 'example.org', 0, NULL, NULL),
                                        (3, 'off.net', 1, 3600, 1);
            INSERT INTO domains (id, name, dns_zone_id) VALUES (1, 'example.com', 1), (2, 'Example.ORG', 2), (3, 'off.net', 3);
            INSERT INTO accounts VALUES (1, 'crypt', '$6$salt$hash'), (2, 'sym', 'Sales-Pass1'),
                                        (3, 'plain', '$1$looks$like'), (4, 'sym', 'pw with blanks');
            INSERT INTO mail VALUES (1, 'info', 1, 1, 'true', 104857600), (2, 'Sales', 1, 2, 'true', -1),
                                    (3, 'alias', 1, NULL, 'false', -1), (4, 'noacct', 1, NULL, 'true', 0),
                                    (5, 'admin', 2, 3, 'true', 1073741824), (6, 'boss', 3, 4, 'true', -1);
            INSERT INTO dns_recs VALUES
                (1, 1, 'A', 'example.com.', '192.0.2.1', NULL, NULL),
                (2, 1, 'MX', 'example.com.', 'mail.example.com.', '10', 600),
                (3, 1, 'TXT', 'example.com.', 'v=spf1\ta\nmx -all', NULL, NULL),
                (4, 1, 'SRV', '_sip._tcp.example.com.', 'sip.example.com.', '10 20 5060', NULL),
                (5, 1, 'CNAME', 'www.example.com.', 'example.com.', NULL, NULL),
                (6, 1, 'PTR', '1.2.0.192.in-addr.arpa.', 'example.com.', NULL, NULL),
                (7, 2, 'A', 'Example.ORG.', '192.0.2.2', NULL, NULL),
                (8, 3, 'A', 'off.net.', '192.0.2.3', NULL, NULL);
        """)
        cls.plesk.mail_file("example.com", "info", "cur/1", 3 * 1048576)
        cls.plesk.mail_file("example.com", "sales", "cur/1", 1048576)

    @classmethod
    def tearDownClass(cls):
        cls.plesk.stop()

    def test_mailboxes(self):
        boxes = hx_maildns.plesk_mail(self.remote)
        self.assertEqual([(b["key"], b["address"], b["hash"], b["password"], b["quota_mb"], b["size_mb"])
                          for b in boxes], [
            ("m1", "info@example.com", "$6$salt$hash", "", 100, 3),
            ("m2", "sales@example.com", "", "Sales-Pass1", 0, 1),
            ("m3", "noacct@example.com", "", "", 0, 0),
            ("m4", "admin@example.org", "", "", 1024, 0),
            ("m5", "boss@off.net", "", "pw with blanks", 0, 0),
        ])
        self.assertEqual(boxes[1]["src"], "/var/qmail/mailnames/example.com/sales/Maildir")
        only = hx_maildns.plesk_mail(self.remote, {"example.org", "off.net"})
        self.assertEqual([(b["key"], b["address"]) for b in only], [("m1", "admin@example.org"), ("m2", "boss@off.net")])

    def test_zones(self):
        zones = hx_maildns.plesk_zones(self.remote)
        self.assertEqual([z["domain"] for z in zones], ["example.com", "example.org"])
        self.assertEqual([(r["name"], r["type"], r["ttl"], r["priority"], r["value"]) for r in zones[0]["records"]], [
            ("@", "A", 3600, None, "192.0.2.1"),
            ("@", "MX", 600, 10, "mail.example.com."),
            ("@", "TXT", 3600, None, "v=spf1 a mx -all"),
            ("_sip._tcp", "SRV", 3600, 10, "20 5060 sip.example.com."),
            ("www", "CNAME", 3600, None, "example.com."),
        ])
        self.assertEqual(zones[1]["records"], [{"name": "@", "type": "A", "ttl": 86400, "priority": None,
                                                "value": "192.0.2.2"}])
        self.assertEqual([z["domain"] for z in hx_maildns.plesk_zones(self.remote, ["example.org"])], ["example.org"])

    def test_values_as_plesk_db_writes_them(self):
        # The real client's escaping, undone: backslashes, tabs and carriage returns are data, and
        # an owner that reads as a directive still gives a zone that loads.
        self.plesk.sql(r"""
            INSERT INTO dns_zone VALUES (4, 'escape.test', 0, 3600, 1);
            INSERT INTO domains (id, name, dns_zone_id) VALUES (4, 'escape.test', 4);
            INSERT INTO dns_recs VALUES (9, 4, 'TXT', '$include x.escape.test.', 'back\\slash\rcr', NULL, NULL),
                                        (10, 4, 'A', 'tab\tname.escape.test.', '192.0.2.4', NULL, NULL);
            INSERT INTO accounts VALUES (9, 'crypt', '$6$back\\slash\tand\rmore');
            INSERT INTO mail VALUES (9, 'esc', 4, 9, 'true', 0);
        """)
        self.addCleanup(self.plesk.sql, "DELETE FROM dns_recs WHERE dns_zone_id = 4; DELETE FROM dns_zone WHERE id = 4;"
                                        " DELETE FROM domains WHERE id = 4; DELETE FROM mail WHERE id = 9;"
                                        " DELETE FROM accounts WHERE id = 9;")
        [zone] = hx_maildns.plesk_zones(self.remote, ["escape.test"])
        self.assertEqual([(r["name"], r["type"], r["value"]) for r in zone["records"]], [
            ("$include x", "TXT", "back\\slash\rcr"), ("tab\tname", "A", "192.0.2.4")])
        text = hx_maildns.build_zone("escape.test", zone["records"], ["ns1.host.test."], "", "", [])
        self.assertIsNone(zonecheck.load_errors("escape.test", text))
        [box] = hx_maildns.plesk_mail(self.remote, ["escape.test"])
        self.assertEqual(box["hash"], "$6$back\\slash\tand\rmore")

    def test_tables_past_16_mib(self):
        # More mailboxes, clear passwords and records than one answer may hold (16 MiB): the
        # scanned domain's are still read, and so are the whole server's, page by page.
        self.plesk.sql("""
            INSERT INTO dns_zone SELECT 1000 + seq, CONCAT('bulk', seq, '.example'), 0, 3600, 1 FROM seq_1_to_100;
            INSERT INTO domains (id, name, dns_zone_id) SELECT 1000 + seq, CONCAT('bulk', seq, '.example'), 1000 + seq
                FROM seq_1_to_100;
            INSERT INTO accounts SELECT 1000 + seq, 'sym', REPEAT('p', 60) FROM seq_1_to_60000;
            INSERT INTO mail SELECT 1000 + seq, CONCAT(REPEAT('m', 200), seq), 1001 + seq % 100, 1000 + seq, 'true', -1
                FROM seq_1_to_60000;
            INSERT INTO dns_recs SELECT 1000 + seq, 1001 + seq % 100, 'TXT', CONCAT('t', seq, '.bulk', 1 + seq % 100,
                '.example.'), REPEAT('v', 255), NULL, NULL FROM seq_1_to_60000;
            INSERT INTO dns_zone VALUES (999, 'target.example', 0, 3600, 1);
            INSERT INTO domains (id, name, dns_zone_id) VALUES (999, 'target.example', 999);
            INSERT INTO accounts VALUES (999, 'sym', 'Target-Pass1');
            INSERT INTO mail VALUES (999, 'info', 999, 999, 'true', -1), (998, 'sales', 999, NULL, 'true', -1);
            INSERT INTO dns_recs VALUES (999, 999, 'A', 'target.example.', '192.0.2.9', NULL, NULL),
                                        (998, 999, 'MX', 'target.example.', 'mail.target.example.', '10', NULL);
        """)
        self.addCleanup(self.plesk.sql, "DELETE FROM dns_recs WHERE id >= 998; DELETE FROM dns_zone WHERE id >= 999;"
                                        " DELETE FROM domains WHERE id >= 999; DELETE FROM mail WHERE id >= 998;"
                                        " DELETE FROM accounts WHERE id >= 999;")
        for sql in (hx_maildns.PLESK_MAIL_SQL, hx_maildns.PLESK_DNS_SQL):
            code, out, _ = standlib.source_sh("plesk db -Ne %s | wc -c" % shlex.quote(sql), timeout=300)
            self.assertGreater(int(out), 16 << 20)
        code, out, _ = standlib.source_sh("/usr/local/psa/admin/bin/mail_auth_view | wc -c", timeout=300)
        self.assertGreater(int(out), 16 << 20)

        boxes = hx_maildns.plesk_mail(self.remote, {"target.example"})
        self.assertEqual(sorted((b["address"], b["password"]) for b in boxes),
                         [("info@target.example", "Target-Pass1"), ("sales@target.example", "")])
        [zone] = hx_maildns.plesk_zones(self.remote, {"target.example"})
        self.assertEqual(sorted((r["type"], r["value"]) for r in zone["records"]),
                         [("A", "192.0.2.9"), ("MX", "mail.target.example.")])

        boxes = hx_maildns.plesk_mail(self.remote)
        self.assertEqual(len(boxes), 60000 + 2 + 5)
        self.assertEqual({b["password"] for b in boxes if b["domain"].startswith("bulk")}, {"p" * 60})
        zones = hx_maildns.plesk_zones(self.remote)
        self.assertEqual(sum(len(z["records"]) for z in zones), 60000 + 2 + 6)


if __name__ == "__main__":
    unittest.main()
