"""Honest stored programs import: a real mariadb-dump with a procedure that runs dynamic SQL, a
trigger made under a latin1 client with an unquoted accented column and, after it, a UTF-8 trigger
with an unquoted non-ASCII column; each belongs to the database's user and works for it. A body
reaches the server as the dump writes it, so its own statements are no statements of the dump."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402
import standlib  # noqa: E402

PASSWORD = "Shop-pass1"

# Made as root through the real client, byte for byte: the first trigger in latin1 (0xE9 for
# "é"), the rest in UTF-8.
SOURCE = (b"CREATE TABLE t (id INT, `caf\xc3\xa9` VARCHAR(20), `gr\xc3\xb6\xc3\x9fe` INT, v TEXT);\n"
          b"SET NAMES latin1;\n"
          b"CREATE TRIGGER t_latin BEFORE INSERT ON t FOR EACH ROW SET NEW.caf\xe9 = 'cr\xe8me';\n"
          b"SET NAMES utf8mb4;\n"
          b"CREATE TRIGGER t_utf8 BEFORE INSERT ON t FOR EACH ROW SET NEW.gr\xc3\xb6\xc3\x9fe = 42;\n"
          b"DELIMITER ;;\n"
          b"CREATE PROCEDURE add_row(IN n INT)\nBEGIN\n"
          b"  SET @s = CONCAT('INSERT INTO t (id, v) VALUES (', n, ', ''dynamic'')');\n"
          b"  SET NAMES utf8mb4;\n"
          b"  PREPARE st FROM @s;\n  EXECUTE st;\n  DEALLOCATE PREPARE st;\nEND;;\n"
          b"CREATE FUNCTION twice(n INT) RETURNS INT DETERMINISTIC\nBEGIN\n  RETURN n * 2;\nEND;;\n"
          b"DELIMITER ;\n")


def client(script, db_name):
    argv = ["/usr/bin/mariadb", "-uroot", "--socket=" + os.environ["HX_MYSQL_SOCKET"], db_name]
    p = subprocess.run(argv, input=script, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, MYSQL_PWD=standlib.target_mysql_root_password()))
    if p.returncode != 0:
        raise AssertionError(p.stderr.decode())


class RoutinesTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def test_a_real_dump_with_routines_and_triggers_imports(self):
        db.sql("DROP DATABASE IF EXISTS shop_src; CREATE DATABASE shop_src DEFAULT CHARACTER SET utf8mb4")
        client(SOURCE, "shop_src")
        path = "/tmp/routines.sql"
        with open(path, "wb") as out:
            subprocess.check_call(["/usr/bin/mariadb-dump", "-uroot", "--socket=" + os.environ["HX_MYSQL_SOCKET"],
                                   "--routines", "--triggers", "shop_src"], stdout=out,
                                  env=dict(os.environ, MYSQL_PWD=standlib.target_mysql_root_password()))
        db.sql("DROP DATABASE shop_src")
        with open(path, "rb") as f:
            dump = f.read()
        # The dump as mariadb-dump writes it: the trigger in latin1 under its own client setting.
        self.assertIn(b"SET character_set_client  = latin1", dump)
        self.assertIn(b"NEW.caf\xe9", dump)
        user = {"user": "shop_user", "hash": db.native_hash(PASSWORD), "dbs": ["shop_db"]}
        imp = db.importer([db.database("d1", "shop_db", db.local(path))], [user])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, "\n".join(st.job_log(imp.jid)))
        own = ["shop_user@localhost"]
        self.assertEqual(db.rows("SELECT trigger_name, definer FROM information_schema.triggers "
                                 "WHERE trigger_schema='shop_db' ORDER BY 1"),
                         [["t_latin"] + own, ["t_utf8"] + own])
        self.assertEqual(db.rows("SELECT routine_name, definer FROM information_schema.routines "
                                 "WHERE routine_schema='shop_db' ORDER BY 1"),
                         [["add_row"] + own, ["twice"] + own])
        # As the user: the procedure's dynamic SQL inserts a row, and both triggers fill it.
        code, out, err = db.login("shop_user", PASSWORD, "CALL add_row(7); SELECT twice(21)", db="shop_db")
        self.assertEqual((code, out), (0, "42\n"), err)
        self.assertEqual(db.rows("SELECT id, `caf\u00e9`, `gr\u00f6\u00dfe`, v FROM t", db="shop_db"),
                         [["7", "cr\u00e8me", "42", "dynamic"]])
        self.assertEqual(db.loader_accounts(), [])

    def test_a_body_is_no_statement_of_the_dump(self):
        # What a body holds is stored, not run: its PREPARE and SET sql_mode pass.
        user = {"user": "body_user", "hash": db.native_hash(PASSWORD), "dbs": []}
        cases = [
            ("DELIMITER ;;\nCREATE PROCEDURE p() BEGIN SET sql_mode = 'ANSI_QUOTES'; SELECT \"x\"; END;;\n"
             "DELIMITER ;\nCALL p();\n", None),
            ("DELIMITER //\nCREATE DEFINER=`root`@`%` PROCEDURE p() BEGIN PREPARE s FROM 'SELECT 1'; EXECUTE s; "
             "END//\nDELIMITER ;\n", None),
        ]
        for number, (text, fragment) in enumerate(cases):
            with self.subTest(text=text):
                name = "body%d_db" % number
                user["dbs"].append(name)
                path = db.write_dump("/tmp/body.sql", "CREATE TABLE t (id INT);\n" + text)
                imp = db.importer([db.database("d1", name, db.local(path))], [user])
                imp.run()
                log = "\n".join(st.job_log(imp.jid))
                if fragment is None:
                    self.assertEqual(imp.report["errors"], 0, log)
                    self.assertEqual(db.rows("SELECT definer FROM information_schema.routines WHERE "
                                             "routine_schema='%s'" % name), [["body_user@localhost"]])
                else:
                    self.assertIn("ERROR databases %s failed: " % name, log)
                    self.assertIn(fragment, log)


if __name__ == "__main__":
    unittest.main()
