"""The Plesk configuration batch: the one remote command of hx_plesk._query_all, how its answer
is split into sections and rows, when it fails, and _pem's decoding of certificate columns."""

import os
import shlex
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "plesk"))

import hx_common  # noqa: E402
import hx_plesk  # noqa: E402
import standlib  # noqa: E402
from plesk_fake import hexed, self_signed  # noqa: E402


class FakeRemote(object):
    host = "192.0.2.10"

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def run(self, cmd, timeout=600):
        self.calls.append((cmd, timeout))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def batch(code=0, out="", err=""):
    remote = FakeRemote((code, out, err))
    return remote, hx_plesk._query_all(remote)


def printed(variable):
    """The source's printing of a captured batch answer, its carriage returns written as \\r."""
    return 'printf \'%%s\\n\' "$%s" | LC_ALL=C sed "s/$(printf \'\\r\')/\\\\\\\\r/g"' % variable


def marker(name):
    return "printf '%s\\n' " + shlex.quote("\\@" + name)


SIZES = ("select c.id,IFNULL(LENGTH(c.pvt_key),0)+IFNULL(LENGTH(c.cert),0)+IFNULL(LENGTH(c.ca_cert),0) "
         "from certificates c where c.id in (select certificate_id from hosting where certificate_id>0) order by c.id")


class SurfaceTest(unittest.TestCase):
    def test_constants(self):
        self.assertEqual(list(hx_plesk.Q), ["domains", "aliases", "dbs", "dbusers", "sysusers", "certs", "mail"])
        self.assertEqual(hx_plesk.Q["dbusers"], "select login,db_id from db_users")
        self.assertEqual(hx_plesk.RUN_DIRS, ["public", "dist", "web", "public_html", "html", "htdocs", "pub"])
        self.assertEqual(hx_plesk.__doc__, "Plesk source (live over SSH): read the psa database, build a manifest. "
                                           "Files/DBs are streamed at import time.")
        import hx_common
        for name in ("log", "clean_aliases", "split_pem", "cert_info", "php_code"):
            self.assertIs(getattr(hx_plesk, name), getattr(hx_common, name))

    def test_command(self):
        remote, _ = batch(0, "\\@domains\n")
        [(cmd, timeout)] = remote.calls
        self.assertEqual(timeout, 300)
        pieces = []
        for name, sql in hx_plesk.Q.items():
            if name == "certs":
                # Only their sizes: the certificates themselves come in pages of their own.
                name, sql = "cert_sizes", SIZES
            query = "plesk db -Ne " + shlex.quote(sql)
            if name == "domains":
                pieces.append("d=$(%s) || exit; %s; %s" % (query, marker(name), printed("d")))
            else:
                pieces.append("%s; r=$(%s 2>/dev/null); s=$?; %s; (exit $s)" % (marker(name), query, printed("r")))
        self.assertEqual(cmd, "; ".join(pieces))


class ParseTest(unittest.TestCase):
    def test_sections_and_rows(self):
        out = ("noise before\n\\@domains\n1\ta.example\n\n \t \n\t\t\n\\@aliases \n1\tb\n"
               "\\@dbs\n1\ta\t\tb\nx  \n\\@domains\n2\tz.example\x0b3\tv\u20284\n\\@mail\n")
        _, r = batch(0, out)
        self.assertEqual(list(r), ["domains", "aliases ", "dbs", "mail"])
        # Only a line feed ends a row: the client writes every other character of a value raw.
        self.assertEqual(r["domains"], [["2", "z.example\x0b3", "v\u20284"]])
        self.assertEqual(r["aliases "], [["1", "b"]])
        self.assertEqual(r["dbs"], [["1", "a", "", "b"], ["x  "]])
        self.assertEqual(r["mail"], [])

    def test_escaped_fields(self):
        # As the client writes \\, tab, line feed and NUL, and the source's printing a carriage return.
        out = ("\\@domains\n1\tt\\tab\\\\back\\nline\\0nul\\rcr\t\\\\t\t\\x\\\n"
               "\\@dbusers\n@@domains\t7\n@@mail\t8\n\\\\@mail\t9\n")
        _, r = batch(0, out)
        self.assertEqual(list(r), ["domains", "dbusers"])
        self.assertEqual(r["domains"], [["1", "t\tab\\back\nline\0nul\rcr", "\\t", "\\x\\"]])
        # A login that begins with "@@", or with a backslash and "@", is a login.
        self.assertEqual(r["dbusers"], [["@@domains", "7"], ["@@mail", "8"], ["\\@mail", "9"]])

    def test_failure_rule(self):
        # Whatever the status, an answer without the domains marker is no server without domains:
        # a forced command or a shell that runs nothing answers so.
        for code, out, err, message in [
            (0, "\\@domains\n", "ignored", None),
            (0, "", "", "plesk db query failed"),
            (0, "This account is restricted\n", " only sftp \n", "only sftp"),
            (1, "\\@domains\n\\@aliases\n\\@mail\n", "mail failed", None),
            (2, "x\\@domainsx\n", "", "plesk db query failed"),
            (2, "@@domains\n", "", "plesk db query failed"),
            (255, "", "  ssh: connect to host 192.0.2.10 port 22: Connection refused\r\n",
             "ssh: connect to host 192.0.2.10 port 22: Connection refused"),
            (127, "", " \n\t", "plesk db query failed"),
            (1, "\\@aliases\n", "ERROR 2002 (HY000): Can't connect", "ERROR 2002 (HY000): Can't connect"),
        ]:
            with self.subTest(code=code, out=out):
                if message is None:
                    batch(code, out, err)
                else:
                    for read in (hx_plesk._query_all, hx_plesk.list_domains):
                        with self.assertRaises(RuntimeError) as caught:
                            read(FakeRemote((code, out, err)))
                        self.assertEqual(str(caught.exception), message)

    def test_remote_errors_pass_through(self):
        for error in (subprocess.TimeoutExpired("ssh", 300), OSError(2, "No such file or directory")):
            with self.subTest(error=type(error).__name__):
                with self.assertRaises(type(error)):
                    hx_plesk._query_all(FakeRemote(error))


@unittest.skipUnless(standlib.in_stand(), "needs the test stand's source machine")
class SourceTest(unittest.TestCase):
    """The batch over SSH against `plesk db` on a real MariaDB: the client's own escaping."""

    @classmethod
    def setUpClass(cls):
        import plesk_stand
        cls.plesk = plesk_stand.PleskStand().start()
        src = standlib.source()
        cls.remote = hx_common.Remote(src.host, src.port, src.user, src.password)

    @classmethod
    def tearDownClass(cls):
        cls.plesk.stop()

    def empty_psa(self):
        self.plesk.sql("DELETE FROM domains; DELETE FROM hosting; DELETE FROM certificates; DELETE FROM db_users;"
                       " DELETE FROM data_bases; DELETE FROM sys_users;")

    def test_values_as_plesk_db_writes_them(self):
        self.addCleanup(self.empty_psa)
        self.plesk.sql(r"""
            INSERT INTO domains (id, name, htype) VALUES (1, 'esc.example', 'vrt_hst');
            INSERT INTO hosting VALUES (1, '/var/www/vhosts/esc.example/a\tb\\c\rd\ne', '', NULL, 1);
            INSERT INTO sys_users VALUES (1, 'esc\\user', '/var/www/vhosts/esc.example');
            INSERT INTO data_bases VALUES (1, 'esc_db', 1, 'mysql');
            INSERT INTO db_users VALUES (1, '@@domains', 1), (2, '@@mail', 1), (3, '\\@mail', 1);
        """)
        r = hx_plesk._query_all(self.remote)
        self.assertEqual(list(r), ["domains", "aliases", "dbs", "dbusers", "sysusers", "cert_sizes", "mail"])
        self.assertEqual(r["domains"], [["1", "esc.example", "vrt_hst", "0", "/var/www/vhosts/esc.example/a\tb\\c\rd\ne",
                                         "", "0", "1"]])
        self.assertEqual(r["dbusers"], [["@@domains", "1"], ["@@mail", "1"], ["\\@mail", "1"]])
        self.assertEqual(r["sysusers"], [["1", "esc\\user", "/var/www/vhosts/esc.example"]])
        self.assertEqual(hx_plesk.list_domains(self.remote), [
            {"domain": "esc.example", "docroot": "/var/www/vhosts/esc.example/a\tb\\c\rd\ne", "php": ""}])

    def test_seven_hundred_large_certificates(self):
        # About 19 MB of certificates in hexadecimal: more than the last 16 MiB that a command's
        # output keeps, so they may not share one answer with the domains, nor with each other.
        self.addCleanup(self.empty_psa)
        key, cert = self_signed("site.example")
        chain = (cert + "\n") * 22
        self.plesk.sql("""
            INSERT INTO certificates SELECT seq, %s, %s, %s FROM seq_1_to_700;
            INSERT INTO domains (id, name, htype) SELECT seq, CONCAT('site', seq, '.example'), 'vrt_hst' FROM seq_1_to_700;
            INSERT INTO hosting SELECT seq, CONCAT('/var/www/vhosts/site', seq, '.example/httpdocs'), '', seq, 0
                FROM seq_1_to_700;
        """ % tuple("'%s'" % text for text in (key, cert, chain)))
        answers = []
        remote = self.remote

        class Measured(object):
            host = remote.host

            def run(self, cmd, timeout=600):
                answer = remote.run(cmd, timeout=timeout)
                answers.append(len(answer[1]))
                return answer

        domains = hx_plesk.list_domains(Measured())
        self.assertEqual(len(domains), 700)
        hx_common.ensure_dirs()
        manifest = hx_plesk.scan(hx_common.new_job("plesk_ssh", {}), Measured())
        self.assertEqual(len(manifest["sites"]), 700)
        self.assertEqual({(s["ssl"]["key"], s["ssl"]["cert"]) for s in manifest["sites"] if s["ssl"]}, {(key, cert)})
        self.assertEqual(len([s for s in manifest["sites"] if s["ssl"]]), 700)
        self.assertEqual(manifest["warnings"], [])
        self.assertGreater(sum(answers), 17 << 20)
        self.assertLess(max(answers), 8 << 20)


PEM = ("-----BEGIN CERTIFICATE-----\nMIIB+jCCAaCgAwIBAgIU+Zz/abc+def==\n-----END CERTIFICATE-----\n")


class PemTest(unittest.TestCase):
    def test_decoding(self):
        encoded = urllib.parse.quote_plus(PEM)
        self.assertIn("%0A", encoded)
        self.assertIn("%2B", encoded)
        for field, expected in [
            ("", ""), ("NULL", ""), ("null", ""), ("414", ""), ("41 42", ""), ("4G", ""), ("41\n", ""),
            ("é1", ""),
            (hexed(PEM), PEM),
            (hexed(PEM).lower(), PEM),
            (hexed(encoded), PEM),
            (hexed("-----BEGIN+PRIVATE+KEY-----"), "-----BEGIN PRIVATE KEY-----"),
            (hexed("100% sure %zz"), "100% sure %zz"),
            (hexed(b"ok\xff\xfe"), "ok\ufffd\ufffd"),
            (hexed("%C3%A9+é"), "é é"),
        ]:
            with self.subTest(field=field[:30]):
                self.assertEqual(hx_plesk._pem(field), expected)


if __name__ == "__main__":
    unittest.main()
