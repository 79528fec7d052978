"""Zone-file lines and names: comments, tokens, TTL tokens, owner and target names."""
import unittest

import hx_maildns as hm


class CommentTest(unittest.TestCase):
    def test_comments(self):
        cases = [
            ('www IN TXT "a;b" ; note', 'www IN TXT "a;b" '),
            ("; whole line", ""),
            ("www IN A 192.0.2.1", "www IN A 192.0.2.1"),
            ('x TXT "never closed ; here', 'x TXT "never closed ; here'),
            # A backslash escapes the quote, so the string stays open over the ";".
            (r'x TXT "say \"hi; there\"" ; note', r'x TXT "say \"hi; there\"" '),
            # An escaped backslash does not escape the closing quote.
            ('x TXT "back\\\\" ; note', 'x TXT "back\\\\" '),
            # Outside quotes, an escaped ";" is data as well.
            (r"x TXT v=DKIM1\; k=rsa ; note", r"x TXT v=DKIM1\; k=rsa "),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(hm._strip_comment(line), expected)
        self.assertEqual(hm._strip_comment(line="a;b"), "a")


class TokenTest(unittest.TestCase):
    def test_tokens(self):
        cases = [
            ('www\tIN  TXT\t"a b;c"', ["www", "IN", "TXT", '"a b;c"']),
            ('"a""b"', ['"a"', '"b"']),
            (r'x "say \"hi\"" y', ["x", r'"say \"hi\""', "y"]),
            ('x "open and unclosed', ["x", '"open', "and", "unclosed"]),
            ('mid"dle x"', ['mid"dle', 'x"']),
            ('"a"b', ['"a"', "b"]),
            ("  \t ", []),
            ("", []),
            ("a\u00a0b\u2003c\x1fd", ["a", "b", "c", "d"]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(hm._tokens(line), expected)
        self.assertEqual(hm._tokens(s="a b"), ["a", "b"])


class TtlTest(unittest.TestCase):
    def test_ttl_tokens(self):
        cases = [("300", 300), ("0300", 300), ("5m", 300), ("1H", 3600), ("1d", 86400),
                 ("1W", 604800), ("0", 0), ("1h30m", 14400), ("-5", 14400), ("10y", 14400),
                 ("1.5h", 14400), ("", 14400), ("\u0663\u0660\u0660", 300),
                 ("99999999999999999999999w", 2 ** 63 - 1)]
        for token, expected in cases:
            with self.subTest(token=token):
                self.assertEqual(hm._ttl(token, 14400), expected)

    def test_default_comes_back_unchanged(self):
        marker = object()
        self.assertIs(hm._ttl("x", marker), marker)
        self.assertIsNone(hm._ttl(tok="1x", default=None))
        self.assertEqual(hm._ttl(300, None), 300)  # the token's text form is read


class NameTest(unittest.TestCase):
    def test_relative(self):
        cases = [
            ("@", "example.com", "@"), ("SHOP", "example.com", "shop"),
            ("Shop.Example.COM.", "example.com", "shop"), ("example.com.", "example.com", "@"),
            ("example.com", "example.com", "example.com"), ("*", "example.com", "*"),
            ("_sip._tcp", "example.com", "_sip._tcp"), ("a.b", "example.com", "a.b"),
            ("shop.example.com..", "example.com", "shop"), ("mail.example.org.", "example.com", None),
            ("myexample.com.", "example.com", None), ("@", "sub.example.com", "sub"),
            ("x", "sub.example.com", "x.sub"), ("x", "example.org", None),
            ("\u00dcBER", "example.com", "\u00fcber"),
        ]
        for name, origin, expected in cases:
            with self.subTest(name=name, origin=origin):
                self.assertEqual(hm._relative(name, origin, "example.com"), expected)
        self.assertEqual(hm._relative(name="www", origin="example.com", domain="example.com"), "www")

    def test_absolute(self):
        cases = [("@", "example.com", "example.com."), ("mail", "example.com", "mail.example.com."),
                 ("Mail", "example.com", "Mail.example.com."), ("MX.Other.ORG.", "example.com", "MX.Other.ORG."),
                 ("  mx1  ", "example.com", "mx1.example.com."), ("mail", "sub.example.com", "mail.sub.example.com."),
                 # An empty target stays empty, so that its record is dropped, instead of ".example.com.".
                 ("", "example.com", ""), ("   ", "example.com", "")]
        for value, origin, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(hm._absolute(value, origin), expected)
        self.assertEqual(hm._absolute(v="www", origin="example.com"), "www.example.com.")


if __name__ == "__main__":
    unittest.main()
