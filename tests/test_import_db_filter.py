"""The dump filter on its own: the schema rewrites of one line, rows passed byte for byte, and the
feed into a client that may go away."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_import as hi  # noqa: E402

OPENING = b"SET FOREIGN_KEY_CHECKS=0;\n"


class RewriteTest(unittest.TestCase):
    def test_lines(self):
        cases = [
            (b"  `id` uuid NOT NULL,\n", b"  `id` char(36) NOT NULL,\n"),
            (b"  `ip` inet6 DEFAULT NULL,\n", b"  `ip` varchar(39) DEFAULT NULL,\n"),
            (b"  `ip` inet4 DEFAULT NULL,\n", b"  `ip` varchar(15) DEFAULT NULL,\n"),
            (b"\t`id` uuid NOT NULL,\n", b"\t`id` uuid NOT NULL,\n"),
            (b" `id` uuid NOT NULL,\n", b" `id` uuid NOT NULL,\n"),
            (b"  `id` UUID NOT NULL,\n", b"  `id` UUID NOT NULL,\n"),
            (b"  `c` int COMMENT ' inet',\n", b"  `c` int COMMENT ' inet',\n"),
            (b"  `c` int COMMENT ' inet \xff',\n", b"  `c` int COMMENT ' inet \xef\xbf\xbd',\n"),
            (b") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;\n",
             b") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;\n"),
            (b"  `a` text COLLATE utf8mb3_uca1400_ai_ci, `b` text COLLATE utf8mb4_uca1400_as_cs,\n",
             b"  `a` text COLLATE utf8mb3_unicode_ci, `b` text COLLATE utf8mb4_unicode_ci,\n"),
            (b") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;\n",
             b") DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;\n"),
            (b"/*!50003 SET sql_mode = 'ONLY_FULL_GROUP_BY,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION' */ ;\n",
             b"/*!50003 SET sql_mode = 'ONLY_FULL_GROUP_BY,NO_ENGINE_SUBSTITUTION' */ ;\n"),
            (b"SET sql_mode='NO_AUTO_CREATE_USER,STRICT_ALL_TABLES';\n", b"SET sql_mode='STRICT_ALL_TABLES';\n"),
            (b"SET sql_mode='STRICT_ALL_TABLES,ORACLE';\n", b"SET sql_mode='STRICT_ALL_TABLES';\n"),
            (b"SET sql_mode='A,MYSQL323,MYSQL40,B';\n", b"SET sql_mode='A,B';\n"),
            (b"SET sql_mode='MYSQL323,MYSQL40';\n", b"SET sql_mode='';\n"),
            (b"SET sql_mode='NO_ORACLE_MODE';\n", b"SET sql_mode='NO_ORACLE_MODE';\n"),
            (b"SET SQL_MODE='NO_AUTO_CREATE_USER';\n", b"SET SQL_MODE='NO_AUTO_CREATE_USER';\n"),
            (b"/*!40101 SET NAMES utf8mb4 */;\n", b"/*!40101 SET NAMES utf8mb4 */;\n"),
            (b"-- no line feed at the end", b"-- no line feed at the end"),
            (b"/*M!999999\\- enable the sandbox mode */ \n", None),
            (b" /*M!999999\\- enable the sandbox mode */ \n", b" /*M!999999\\- enable the sandbox mode */ \n"),
            # Rows keep every byte, whatever words or collation names their texts hold.
            (b"INSERT INTO `t` VALUES (1,'sql_mode ORACLE,MYSQL40 utf8mb4_uca1400_ai_ci \xe9\xff');\n",
             b"INSERT INTO `t` VALUES (1,'sql_mode ORACLE,MYSQL40 utf8mb4_uca1400_ai_ci \xe9\xff');\n"),
            (b"REPLACE INTO `t` VALUES ('NO_AUTO_CREATE_USER, in sql_mode');\n",
             b"REPLACE INTO `t` VALUES ('NO_AUTO_CREATE_USER, in sql_mode');\n"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(hi._rewrite_dump_line(line), expected)

    def test_patterns(self):
        self.assertEqual([p.pattern for p, _ in hi.MARIA_TYPES],
                         [r"^(\s+`[^`]+` )uuid\b", r"^(\s+`[^`]+` )inet6\b", r"^(\s+`[^`]+` )inet4\b"])
        self.assertEqual([r for _, r in hi.MARIA_TYPES], [r"\1char(36)", r"\1varchar(39)", r"\1varchar(15)"])
        self.assertEqual(hi.COLLATION_FIX.sub(r"\1_unicode_ci", "x utf8mb4_uca1400_ai_ci"), "x utf8mb4_unicode_ci")
        self.assertEqual(hi.OLD_MODES.findall("MYSQL40,DB2,X"), ["MYSQL40", "DB2"])
        self.assertEqual(hi.MYSQL, "/www/server/mysql/bin/mysql")


class FeedTest(unittest.TestCase):
    def feed(self, lines):
        read, write = os.pipe()
        with os.fdopen(write, "wb") as sink:
            hi._feed_dump(iter(lines), sink)
        with os.fdopen(read, "rb") as f:
            return f.read()

    def test_opening_and_lines(self):
        self.assertEqual(self.feed([]), OPENING)
        self.assertEqual(self.feed([b"/*M!999999\\- enable the sandbox mode */ \n", b"  `id` uuid,\n", b"SELECT 1;"]),
                         OPENING + b"  `id` char(36),\n" + b"SELECT 1;")

    def test_client_gone(self):
        read, write = os.pipe()
        os.close(read)
        taken = []

        def source():
            for n in range(100000):
                taken.append(n)
                yield b"INSERT INTO t VALUES (%d);\n" % n

        sink = os.fdopen(write, "wb", buffering=0)
        # The opening statement itself is not guarded: the client is already gone.
        with self.assertRaises(BrokenPipeError):
            hi._feed_dump(source(), sink)
        sink.close()
        self.assertEqual(taken, [])

        # A client that exits while the dump flows: the feed stops at the first failed write.
        read, write = os.pipe()
        sink = os.fdopen(write, "wb", buffering=0)
        lines = iter([b"SELECT 1;\n"] * 3)

        class Closing(object):
            """A sink whose reader goes away after the opening statement."""
            def __init__(self, f):
                self.f, self.writes = f, 0

            def write(self, data):
                self.writes += 1
                if self.writes == 2:
                    os.close(read)
                return self.f.write(data)

            def close(self):
                self.f.close()

        closing = Closing(sink)
        hi._feed_dump(lines, closing)
        self.assertEqual(closing.writes, 2)
        self.assertEqual(len(list(lines)), 2)
        self.assertTrue(sink.closed)


if __name__ == "__main__":
    unittest.main()
