"""Source text helpers: PHP version codes, alias lists, PEM bundles and certificate dates."""
import os
import shutil
import subprocess
import tempfile
import unittest

import hx_common as hc


class PhpCodeTest(unittest.TestCase):
    def test_codes(self):
        cases = [(8.1, "81"), (81, "81"), ("81", "81"), ("8.1", "81"), ("php81", "81"),
                 ("ea-php82", "82"), ("plesk-php83-fpm", "83"), ("alt-php74", "74"),
                 ("7.4.33", "74"), ("PHP 5.6 (FastCGI)", "56"), ("7", ""), ("php", ""),
                 ("7.x", ""), ("7..4", ""), ("", ""), (None, "")]
        for value, code in cases:
            with self.subTest(value=value):
                self.assertEqual(hc.php_code(value), code)


class CleanAliasesTest(unittest.TestCase):
    def test_normalised_and_filtered(self):
        aliases = [" Shop.Example.ORG. ", "mail.example.org", "*.example.org", "example.org",
                   "shop.example.org", "", None]
        before = list(aliases)
        self.assertEqual(hc.clean_aliases("example.org", aliases), ["shop.example.org"])
        self.assertEqual(aliases, before)

    def test_service_names_are_whole_first_labels(self):
        cases = [("mailer.example.org", True), ("shop.mail.example.org", True),
                 ("webmail.example.org", False), ("autodiscover.example.org", False),
                 ("cpcalendars.example.org", False), ("ipv6.example.org", False),
                 ("mail", True), ("a*b.example.org", False), ("Example.org..", False),
                 ("\u00a0B.example.org\t", True)]
        for name, kept in cases:
            with self.subTest(name=name):
                result = hc.clean_aliases("example.org", [name])
                self.assertEqual(len(result), 1 if kept else 0, result)
        self.assertEqual(hc.clean_aliases("example.org", ["\u00a0B.example.org\t"]), ["b.example.org"])

    def test_order_and_domain_as_given(self):
        self.assertEqual(hc.clean_aliases("Example.org", ["b.org", "example.org", "a.org", "B.org."]),
                         ["b.org", "example.org", "a.org"])
        self.assertEqual(hc.clean_aliases("example.org", []), [])

    def test_skip_alias_pattern(self):
        self.assertEqual(hc.SKIP_ALIAS.pattern,
                         r"^(mail|cpanel|webmail|webdisk|whm|cpcalendars|cpcontacts|autodiscover"
                         r"|autoconfig|ipv6)\.")
        self.assertEqual(hc.SKIP_ALIAS.flags & 2, 0)  # case-sensitive
        self.assertTrue(hc.SKIP_ALIAS.match("whm.example.org"))
        self.assertFalse(hc.SKIP_ALIAS.match("WHM.example.org"))


def pem(label, body):
    return "-----BEGIN %s-----\n%s\n-----END %s-----" % (label, body, label)


class SplitPemTest(unittest.TestCase):
    def test_bundle(self):
        c1, c2, c3 = pem("CERTIFICATE", "AAA"), pem("CERTIFICATE", "BBB"), pem("CERTIFICATE", "CCC")
        key = pem("PRIVATE KEY", "KKK")
        bundle = "junk\r\n%s\n\n%s\n%s\r\n%s\n" % (c1, key, c2, c3)
        self.assertEqual(hc.split_pem(bundle), (key, c1, c2 + "\n" + c3))

    def test_first_key_and_other_labels(self):
        k1, k2 = pem("EC PRIVATE KEY", "K1"), pem("RSA PRIVATE KEY", "K2")
        cert, csr = pem("CERTIFICATE", "C"), pem("CERTIFICATE REQUEST", "R")
        trusted = pem("TRUSTED CERTIFICATE", "T")
        result = hc.split_pem("\n".join([csr, k1, trusted, cert, k2]))
        self.assertIsInstance(result, tuple)
        self.assertEqual(result, (k1, cert, ""))
        self.assertEqual(hc.split_pem(pem("ENCRYPTED PRIVATE KEY", "E")),
                         (pem("ENCRYPTED PRIVATE KEY", "E"), "", ""))

    def test_nothing_usable(self):
        unmatched = "-----BEGIN CERTIFICATE-----\nAAA\n-----END PRIVATE KEY-----"
        # A block ends at the first END marker of its own label.
        spanning = "-----BEGIN CERTIFICATE-----\nA\n-----END X-----\n-----END CERTIFICATE-----"
        for text, expected in [(None, ("", "", "")), ("", ("", "", "")), ("no pem", ("", "", "")),
                               (unmatched, ("", "", "")), (spanning, ("", spanning, ""))]:
            with self.subTest(text=text):
                self.assertEqual(hc.split_pem(text), expected)


class CertInfoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        d = cls.dir

        def ssl(*args):
            subprocess.run(["openssl"] + list(args), cwd=d, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "valid.key", "-out",
            "valid.crt", "-days", "30", "-subj", "/CN=valid.example.org")
        # openssl req refuses a past end date; a throwaway CA signs one with explicit dates.
        os.mkdir(os.path.join(d, "new"))
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("01\n")
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca = d\n[d]\ndir = .\ndatabase = index.txt\nserial = serial\n"
                    "new_certs_dir = new\ndefault_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n")
        ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
            "-days", "30", "-subj", "/CN=Stand CA")
        ssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "old.key", "-out", "old.csr",
            "-subj", "/CN=old.example.org")
        ssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-in",
            "old.csr", "-out", "old.crt", "-notext", "-startdate", "20200101000000Z",
            "-enddate", "20200201000000Z")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def test_expired(self):
        info = hc.cert_info(self.read("old.crt"))
        self.assertEqual(list(info.items()), [("not_after", "Feb  1 00:00:00 2020 GMT"), ("expired", True)])

    def test_valid(self):
        cert = self.read("valid.crt")
        info = hc.cert_info(cert)
        end = subprocess.run(["openssl", "x509", "-noout", "-enddate"], input=cert.encode(),
                             stdout=subprocess.PIPE).stdout.decode().strip().split("=", 1)[1]
        self.assertEqual(info, {"not_after": end, "expired": False})
        # Only the first certificate of a bundle counts.
        self.assertEqual(hc.cert_info(cert + self.read("old.crt"))["expired"], False)
        self.assertEqual(hc.cert_info(self.read("old.crt") + cert)["expired"], True)

    def test_not_a_certificate(self):
        self.assertIsNone(hc.cert_info(""))
        self.assertIsNone(hc.cert_info(None))
        for text in ["not a certificate", self.read("valid.key")]:
            with self.subTest(text=text[:20]):
                self.assertEqual(hc.cert_info(text), {"not_after": "", "expired": False})

    def test_openssl_missing(self):
        path = os.environ["PATH"]
        os.environ["PATH"] = "/nonexistent"
        try:
            with self.assertRaises(OSError):
                hc.cert_info(self.read("valid.crt"))
        finally:
            os.environ["PATH"] = path


if __name__ == "__main__":
    unittest.main()
