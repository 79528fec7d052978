"""The Plesk configuration batch: the one remote command of hx_plesk._query_all, how its answer
is split into sections and rows, when it fails, and _pem's decoding of certificate columns."""

import binascii
import shlex
import subprocess
import unittest
import urllib.parse

import hx_plesk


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
        remote, _ = batch(0, "")
        [(cmd, timeout)] = remote.calls
        self.assertEqual(timeout, 300)
        pieces = []
        for name, sql in hx_plesk.Q.items():
            query = "plesk db -Ne " + shlex.quote(sql)
            if name == "domains":
                pieces.append("d=$(%s) || exit; echo \"@@domains\"; printf '%%s\\n' \"$d\"" % query)
            else:
                pieces.append('echo "@@%s"; %s 2>/dev/null' % (name, query))
        self.assertEqual(cmd, "; ".join(pieces))


class ParseTest(unittest.TestCase):
    def test_sections_and_rows(self):
        out = ("noise before\n@@domains\n1\ta.example\n\n \t \n\t\t\n@@aliases \n1\tb\n"
               "@@dbs\n1\ta\t\tb\nx  \r\n@@domains\n2\tz.example\x0b3\tv\u20284\n@@mail\n")
        _, r = batch(0, out)
        self.assertEqual(list(r), ["domains", "aliases ", "dbs", "mail"])
        self.assertEqual(r["domains"], [["2", "z.example"], ["3", "v"], ["4"]])
        self.assertEqual(r["aliases "], [["1", "b"]])
        self.assertEqual(r["dbs"], [["1", "a", "", "b"], ["x  "]])
        self.assertEqual(r["mail"], [])

    def test_failure_rule(self):
        for code, out, err, message in [
            (0, "", "ignored", None),
            (1, "@@domains\n@@aliases\n@@mail\n", "mail failed", None),
            (2, "x@@domainsx\n", "", None),
            (255, "", "  ssh: connect to host 192.0.2.10 port 22: Connection refused\r\n",
             "ssh: connect to host 192.0.2.10 port 22: Connection refused"),
            (127, "", " \n\t", "plesk db query failed"),
            (1, "@@aliases\n", "ERROR 2002 (HY000): Can't connect", "ERROR 2002 (HY000): Can't connect"),
        ]:
            with self.subTest(code=code, out=out):
                if message is None:
                    batch(code, out, err)
                else:
                    with self.assertRaises(RuntimeError) as caught:
                        batch(code, out, err)
                    self.assertEqual(str(caught.exception), message)

    def test_remote_errors_pass_through(self):
        for error in (subprocess.TimeoutExpired("ssh", 300), OSError(2, "No such file or directory")):
            with self.subTest(error=type(error).__name__):
                with self.assertRaises(type(error)):
                    hx_plesk._query_all(FakeRemote(error))


PEM = ("-----BEGIN CERTIFICATE-----\nMIIB+jCCAaCgAwIBAgIU+Zz/abc+def==\n-----END CERTIFICATE-----\n")


def hexed(text):
    return binascii.hexlify(text.encode() if isinstance(text, str) else text).decode()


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
