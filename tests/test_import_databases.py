"""The database import: a real dump streamed into the target's MariaDB, the aaPanel row, the
report and the log, the resume of an interrupted import, a dump that fails, grant patterns, and
the databases this import must leave alone."""
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_common as hc  # noqa: E402
import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402
import public  # noqa: E402

SOURCE = r"""
CREATE TABLE items (id INT PRIMARY KEY, body MEDIUMBLOB, note VARCHAR(80) CHARACTER SET latin1,
  words TEXT CHARACTER SET utf8mb4) DEFAULT CHARSET=utf8mb4;
INSERT INTO items VALUES (1, 0x00FF27225C0A0D1A, X'636166E9', 'sql_mode ORACLE,MYSQL40 utf8mb4_uca1400_ai_ci'),
  (2, NULL, 'x', 'NO_AUTO_CREATE_USER, and a quote \' and \\ backslash'),
  (3, REPEAT(0xAB, 70000), REPEAT('z', 80), REPEAT('row ', 1000));
CREATE TABLE orders (id INT AUTO_INCREMENT PRIMARY KEY, item INT, KEY (item));
INSERT INTO orders (item) VALUES (1), (2), (3), (1);
CREATE VIEW item_notes AS SELECT id, note FROM items;
CREATE TRIGGER count_order BEFORE INSERT ON orders FOR EACH ROW SET NEW.item = NEW.item + 0;
DELIMITER ;;
CREATE PROCEDURE order_count() BEGIN SELECT COUNT(*) FROM orders; END;;
CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;;
CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM orders WHERE id < 0;;
""" + "CREATE PROCEDURE cr_lines()\rBEGIN\r  SELECT 'a\tb\\\\c';\rEND;;\nDELIMITER ;\n"

# Each table's rows, byte for byte.
CONTENTS = {"items": "SELECT id, HEX(body), HEX(note), HEX(words) FROM items ORDER BY id",
            "orders": "SELECT id, item FROM orders ORDER BY id"}


def log_of(imp):
    return st.job_log(imp.jid)


class DatabaseImportTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()

    def source_dump(self, name="/tmp/source.sql"):
        path = db.make_dump("source_db", SOURCE, name)
        self.sums = {t: db.source_rows(q, db="source_db") for t, q in CONTENTS.items()}
        self.cr_body = db.source_rows("SELECT HEX(ROUTINE_DEFINITION) FROM information_schema.routines "
                                      "WHERE routine_schema='source_db' AND routine_name='cr_lines'")
        db.source_sql("DROP DATABASE source_db")
        return path

    def test_local_dump(self):
        site_id = st.add_panel_site("shop.test", "/www/wwwroot/shop.test")
        path = self.source_dump()
        with open(path, "rb") as f:
            self.assertTrue(f.readline().startswith(b"/*M!999999\\- enable the sandbox mode"))
        user = {"user": "shop_user", "hash": db.login_hash("Shop-pass1"), "plugin": "", "dbs": ["shop_db"]}
        imp = db.importer([db.database("d1", "shop_db", db.local(path), size_mb=1.5)], [user])
        imp.run()
        self.assertEqual(log_of(imp), [
            "MySQL user shop_user created; it gets its original password once its databases have loaded",
            "Database shop_db: importing (1.5 MB) ...",
            # Binary logging is on, as aaPanel has it.
            "Database shop_db: this server logs binary changes; log_bin_trust_function_creators is 1 while its "
            "triggers and functions load (each still runs with its own account's rights)",
            "Database shop_db: log_bin_trust_function_creators set back to 0",
            "MySQL user shop_user: given its original password once its databases had loaded",
            "OK    Database shop_db imported (3 tables, users: shop_user)",
        ])
        # Rows arrive byte for byte, schema and objects with the database's own user as owner.
        self.assertEqual({t: db.rows(q, db="shop_db") for t, q in CONTENTS.items()}, self.sums)
        own = "shop_user@localhost"
        self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.views WHERE table_schema='shop_db'"), [[own]])
        self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.triggers WHERE trigger_schema='shop_db'"),
                         [[own]])
        self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.routines WHERE routine_schema='shop_db'"),
                         [[own]] * 3)
        self.assertEqual(db.rows("SELECT DEFINER, STATUS FROM information_schema.events WHERE event_schema='shop_db'"),
                         [[own, "DISABLED"]])
        # Each given again as the server recorded it, body and all (carriage returns too).
        self.assertIn(b"\r", bytes.fromhex(self.cr_body[0][0]))
        body = db.rows("SELECT HEX(ROUTINE_DEFINITION) FROM information_schema.routines "
                       "WHERE routine_schema='shop_db' AND routine_name='cr_lines'")
        if db.MYSQL_TARGET:
            # MySQL shows a body with the escapes of its texts resolved; the line breaks stay.
            self.assertIn(b"\r", bytes.fromhex(body[0][0]))
        else:
            self.assertEqual(body, self.cr_body)
        code, out, err = db.login("shop_user", "Shop-pass1", "CALL order_count(); SELECT COUNT(*) FROM item_notes; "
                                  "SELECT twice(21); CALL cr_lines()", db="shop_db")
        self.assertEqual((code, out.split()), (0, ["4", "3", "42", "a\\tb\\\\c"]), err)
        self.assertEqual(imp.report["databases"], [{"name": "shop_db", "tables": "3", "users": ["shop_user"]}])
        row = public.M("databases").where("name=?", ("shop_db",)).find()
        self.assertEqual({k: row[k] for k in ("pid", "username", "password", "accept", "ps", "db_type", "sid", "type")},
                         {"pid": site_id, "username": "shop_user", "password": "", "accept": "127.0.0.1",
                          "ps": "Imported from cpanel", "db_type": 0, "sid": 0, "type": "MySQL"})
        self.assertRegex(row["addtime"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(hc.read_json(imp.progress_file)["created_dbs"], [])
        self.assertEqual(db.loader_accounts(), [])
        self.assertEqual(hc.read_json(imp.progress_file)["done"], ["databases:d1"])

    def test_without_users_and_with_an_existing_row(self):
        path = db.write_dump("/tmp/plain.sql", "CREATE TABLE t (id INT);\nINSERT INTO t VALUES (1);\n")
        public.M("databases").add("name,username,ps", ("plain_db", "kept", "mine"))
        imp = db.importer([db.database("d1", "plain_db", db.local(path), site="unknown.test", size_mb=None),
                           db.database("d2", "other_db", db.local(path), site="unknown.test")])
        imp.run()
        self.assertEqual(log_of(imp)[0], "Database plain_db: importing (? MB) ...")
        self.assertEqual(log_of(imp)[1], "OK    Database plain_db imported (1 tables, users: -)")
        self.assertEqual(public.M("databases").where("name=?", ("plain_db",)).count(), 1)
        self.assertEqual(public.M("databases").where("name=?", ("plain_db",)).getField("username"), "kept")
        row = public.M("databases").where("name=?", ("other_db",)).find()
        self.assertEqual((row["pid"], row["username"]), (0, "root"))
        self.assertEqual(imp.report["databases"][0], {"name": "plain_db", "tables": "1", "users": []})

    def test_names_and_missing_client(self):
        path = db.write_dump("/tmp/plain.sql", "CREATE TABLE t (id INT);\n")
        for name in ("", "a;b", "a'b", "a`b", "a b", "ok\n", 7):
            with self.subTest(name=name):
                imp = db.importer([db.database("d1", name, db.local(path))])
                with self.assertRaises(Exception) as caught:
                    imp.do_databases(imp.m["databases"][0])
                self.assertEqual(str(caught.exception), "unsupported database name")
        imp = db.importer([db.database("d1", "Az09_-$", db.local(path))])
        imp.do_databases(imp.m["databases"][0])
        self.assertEqual(imp.report["databases"][0]["tables"], "1")
        os.rename(hi.MYSQL, hi.MYSQL + ".off")
        try:
            imp = db.importer([db.database("d1", "never_db", db.local(path))])
            with self.assertRaises(Exception) as caught:
                imp.do_databases(imp.m["databases"][0])
            self.assertEqual(str(caught.exception), "MySQL is not installed in aaPanel")
        finally:
            os.rename(hi.MYSQL + ".off", hi.MYSQL)
        self.assertEqual(db.rows("SHOW DATABASES LIKE 'never_db'"), [])

    def test_failure_mid_stream_and_resume(self):
        bad = db.write_dump("/tmp/bad.sql", "CREATE TABLE a (id INT);\nINSERT INTO a VALUES (1);\n"
                            "INSERT INTO missing VALUES (1);\nCREATE TABLE b (id INT);\n")
        item = db.database("d1", "resume_db", db.local(bad))
        imp = db.importer([item])
        imp.run()
        line = log_of(imp)[1]
        self.assertTrue(line.startswith("ERROR databases resume_db failed: import error: "), line)
        self.assertIn("ERROR 1146 (42S02) at line 4: Table 'resume_db.missing' doesn't exist",
                      "\n".join(log_of(imp)))
        progress = hc.read_json(imp.progress_file)
        self.assertEqual((progress["created_dbs"], progress["done"]), (["resume_db"], []))
        self.assertEqual(public.M("databases").where("name=?", ("resume_db",)).count(), 0)
        self.assertEqual(imp.report["databases"], [])
        self.assertEqual(db.loader_accounts(), [])
        self.assertEqual(db.client_processes(), [])

        # The next attempt drops what the failed one left and imports anew.
        good = db.write_dump("/tmp/good.sql", "CREATE TABLE c (id INT);\n")
        item["dump"] = db.local(good)
        again = db.importer([item], jid=imp.jid)
        again.run()
        self.assertIn("Database resume_db: removed the incomplete copy from the previous run, importing again",
                      log_of(again))
        self.assertEqual(db.rows("SHOW TABLES", db="resume_db"), [["c"]])
        self.assertEqual(hc.read_json(imp.progress_file)["created_dbs"], [])

        # A database with tables that this job did not leave unfinished is not touched.
        third = db.importer([item], jid=st.new_job())
        third.run()
        self.assertEqual(log_of(third), ["WARN  Database resume_db already exists with tables, skipped"])
        self.assertEqual(hc.read_json(third.progress_file)["done"], ["databases:d1"])
        self.assertEqual(hc.read_json(third.progress_file)["created_dbs"], [])

    def test_a_drop_that_fails_fails_the_item(self):
        # A file of the server's data directory that is not the database's keeps DROP DATABASE
        # from removing its directory: the partial copy must not then count as imported.
        db.sql("CREATE DATABASE stuck_db; CREATE TABLE stuck_db.t (id INT)")
        datadir = db.rows("SELECT @@datadir")[0][0]
        stray = os.path.join(datadir, "stuck_db", "stray")
        os.mkdir(stray)
        self.addCleanup(lambda: os.path.isdir(stray) and os.rmdir(stray))
        imp = db.importer([db.database("d1", "stuck_db", db.local(db.write_dump("/tmp/s.sql", "CREATE TABLE c (id INT);\n")))],
                          progress={"created_dbs": ["stuck_db"], "done": []})
        imp.run()
        [line] = [l for l in log_of(imp) if l.startswith("ERROR databases stuck_db failed: ")]
        self.assertTrue(line.startswith("ERROR databases stuck_db failed: the incomplete copy of database stuck_db "
                                        "from the previous run could not be removed: "), line)
        self.assertNotIn("-uroot", line)
        self.assertEqual(imp.report["databases"], [])
        self.assertEqual(hc.read_json(imp.progress_file)["created_dbs"], ["stuck_db"])

    def test_a_long_line_is_read_in_parts_as_a_whole(self):
        # A row line past the filter's window, quotes, escapes and comment marks in its strings
        # at every place of the parts' ends, and a backslash in a short line after it.
        db.sql("SET GLOBAL max_allowed_packet = 256 * 1024 * 1024")
        self.addCleanup(db.sql, "SET GLOBAL max_allowed_packet = %s" % db.rows("SELECT @@max_allowed_packet")[0][0])
        written, meant = r"""it\'s; -- /* `q` \" DEFINER \\ ;; */ x""", r"""it's; -- /* `q` " DEFINER \ ;; */ x"""
        count = (40 << 20) // len(written) + 1
        text = ("CREATE TABLE t (id INT, v LONGTEXT);\nINSERT INTO t VALUES (1, '" + written * count + "'), (2, 'b');\n"
                "INSERT INTO t VALUES (3, 'a\\\\b');\nCREATE VIEW w AS SELECT id FROM t;\n")
        user = {"user": "long_user", "hash": db.login_hash("Long-pass-1"),
                "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "", "dbs": ["long_db"]}
        imp = db.importer([db.database("d1", "long_db", db.local(db.write_dump("/tmp/long.sql", text)))], [user])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, log_of(imp))
        expected = [(1, (meant * count).encode()), (2, b"b"), (3, b"a\\b")]
        self.assertEqual(db.rows("SELECT id, LENGTH(v), SHA2(v, 256) FROM t ORDER BY id", db="long_db"),
                         [[str(i), str(len(v)), hashlib.sha256(v).hexdigest()] for i, v in expected])
        self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA='long_db'"),
                         [["long_user@localhost"]])

    def test_root_session_closed_by_the_server_while_the_dump_loads(self):
        # Root's statements after the load go through the session opened before it; the server
        # closes that session when it has waited longer than wait_timeout.
        timeout = db.rows("SELECT @@GLOBAL.wait_timeout")[0][0]
        db.sql("SET GLOBAL wait_timeout = 2")
        self.addCleanup(db.sql, "SET GLOBAL wait_timeout = %s" % timeout)
        path = db.write_dump("/tmp/slow.sql", "CREATE TABLE t (id INT);\nINSERT INTO t VALUES (1);\n"
                             "CREATE VIEW v AS SELECT id FROM t;\nSELECT SLEEP(4);\n")
        u = {"user": "slow_user", "hash": db.login_hash("Slow-pass-1"),
             "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "", "dbs": ["slow_db"]}
        imp = db.importer([db.database("d1", "slow_db", db.local(path))], [u])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, log_of(imp))
        self.assertEqual(imp.report["databases"], [{"name": "slow_db", "tables": "2", "users": ["slow_user"]}])
        self.assertEqual(db.rows("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA='slow_db'"),
                         [["slow_user@localhost"]])

    def test_existing_empty_database_is_left_alone(self):
        db.sql("CREATE DATABASE theirs_db")
        path = db.write_dump("/tmp/plain.sql", "CREATE TABLE t (id INT);\n")
        imp = db.importer([db.database("d1", "theirs_db", db.local(path))])
        imp.run()
        self.assertIn("ERROR databases theirs_db failed: Database theirs_db already exists on this server and was "
                      "not created by this import; it is left as it is", log_of(imp))
        self.assertEqual(imp.progress["created_dbs"], [])
        # A later attempt does not take it for its own either.
        again = db.importer(imp.m["databases"], jid=imp.jid)
        again.run()
        self.assertEqual(db.rows("SHOW DATABASES LIKE 'theirs_db'"), [["theirs_db"]])
        self.assertEqual(db.rows("SHOW TABLES", db="theirs_db"), [])

    def test_grant_covers_only_its_own_database(self):
        db.sql("CREATE DATABASE uXshop; CREATE TABLE uXshop.secret (v INT); INSERT INTO uXshop.secret VALUES (42)")
        path = db.write_dump("/tmp/plain.sql", "CREATE TABLE t (id INT);\n")
        u = {"user": "u_user", "hash": db.login_hash("U-pass1"), "dbs": ["u_shop"]}
        imp = db.importer([db.database("d1", "u_shop", db.local(path))], [u])
        imp.run()
        self.assertEqual(db.login("u_user", "U-pass1", "SELECT COUNT(*) FROM t", db="u_shop")[0], 0)
        code, out, err = db.login("u_user", "U-pass1", "SELECT v FROM uXshop.secret")
        self.assertNotEqual(code, 0)
        self.assertIn("denied", err)

    def test_missing_dump_file_stops_nothing_running(self):
        imp = db.importer([db.database("d1", "nofile_db", db.local("/tmp/does-not-exist.sql"))])
        os.symlink("/etc/passwd", "/tmp/link.sql")
        imp2 = db.importer([db.database("d1", "link_db", db.local("/tmp/link.sql"))])
        for importer in (imp, imp2):
            with self.assertRaises(OSError):
                importer.do_databases(importer.m["databases"][0])
        self.assertEqual(db.loader_accounts(), [])
        self.assertEqual(db.client_processes(), [])


if __name__ == "__main__":
    unittest.main()
