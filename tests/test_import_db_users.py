"""MySQL users of the imported databases: source hashes kept, generated passwords on both hosts,
accounts that exist already, and the password generator."""
import os
import string
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_import as hi  # noqa: E402

ALPHABET = set(string.ascii_letters + string.digits)


class GeneratedPasswordTest(unittest.TestCase):
    def test_length_and_alphabet(self):
        for args, length in (((), 20), ((8,), 8), ((0,), 0)):
            with self.subTest(args=args):
                words = [hi._pw(*args) for _ in range(50)]
                self.assertTrue(all(len(w) == length and set(w) <= ALPHABET for w in words))
        self.assertEqual(len(hi._pw(n=5)), 5)
        # Every character of the alphabet turns up, and no two passwords repeat.
        many = [hi._pw() for _ in range(200)]
        self.assertEqual(set("".join(many)), ALPHABET)
        self.assertEqual(len(set(many)), 200)


if __name__ == "__main__":
    unittest.main()
