"""A MariaDB 10.11 dump (mariadb-dump, its sandbox line first) of a WordPress-like database, with
MariaDB's own types and collations and every kind of stored object, imported on the target's
server, MariaDB or MySQL: rows equal, distinctions kept, objects owned by the database's user and
working in its name, and each source hash taken with the plugin that made it where the server
has that plugin."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import hx_import as hi  # noqa: E402
import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402

SOURCE = r"""
SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION';
CREATE TABLE wp_options (option_id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
  option_name VARCHAR(191) NOT NULL UNIQUE, option_value LONGTEXT NOT NULL, autoload VARCHAR(20) NOT NULL DEFAULT 'yes')
  DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
INSERT INTO wp_options (option_name, option_value) VALUES
  ('blogname', 'Café 😀 🚀'),
  ('widget_text', 'a:2:{i:0;s:11:"😀 🚀 ok";s:5:"quote";s:7:"it''s \\ x";}'),
  ('binaryish', CONCAT('nul', CHAR(0), 'byte'));
CREATE TABLE wp_posts (ID BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, post_date DATETIME NOT NULL DEFAULT '0000-00-00 00:00:00',
  post_content LONGTEXT NOT NULL, post_status VARCHAR(20) NOT NULL DEFAULT 'publish')
  DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
INSERT INTO wp_posts (post_date, post_content) VALUES ('0000-00-00 00:00:00', 'Hello 🌍'), ('2024-02-29 12:00:00', '');
CREATE TABLE maria_kinds (id INT PRIMARY KEY, u UUID, six INET6, four INET4,
  emo VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_ai_ci, UNIQUE KEY (emo),
  cs VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_as_cs, UNIQUE KEY (cs),
  sv VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_swedish_nopad_as_ci, UNIQUE KEY (sv),
  de VARCHAR(8) CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_german2_ai_ci);
INSERT INTO maria_kinds VALUES
  (1, '123e4567-e89b-12d3-a456-426614174000', '2001:db8::1', '192.0.2.1', '😀', 'Ab', 'e', 'a'),
  (2, '00000000-0000-0000-0000-000000000001', '::ffff:192.0.2.2', '10.0.0.1', '😁', 'aB', 'é', 'b'),
  (3, NULL, NULL, NULL, '😂', 'ab', 'ë', 'c'),
  (4, NULL, NULL, NULL, '😃', 'AB', 'f', 'd');
CREATE VIEW published AS SELECT ID, post_content FROM wp_posts WHERE post_status = 'publish';
CREATE TRIGGER stamp BEFORE INSERT ON wp_posts FOR EACH ROW SET NEW.post_status = CONCAT('new-', NEW.post_status);
DELIMITER ;;
CREATE PROCEDURE post_count(OUT n INT) BEGIN SELECT COUNT(*) INTO n FROM wp_posts; END;;
CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;;
CREATE EVENT tidy ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM wp_posts WHERE ID < 0;;
DELIMITER ;
"""

# What each table's rows read as, on either server: text for MariaDB's own types (they become
# text on MySQL), bytes for the rest.
ROWS = {
    "wp_options": "SELECT option_id, HEX(option_name), HEX(option_value), autoload FROM wp_options ORDER BY 1",
    "wp_posts": "SELECT ID, CAST(post_date AS CHAR), HEX(post_content), post_status FROM wp_posts ORDER BY 1",
    "maria_kinds": "SELECT id, CAST(u AS CHAR), CAST(six AS CHAR), CAST(four AS CHAR), HEX(emo), HEX(cs), HEX(sv), "
                   "HEX(de) FROM maria_kinds ORDER BY 1",
}
OBJECTS = ("SELECT 'view', TABLE_NAME, DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA='wp_db' "
           "UNION ALL SELECT 'trigger', TRIGGER_NAME, DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='wp_db' "
           "UNION ALL SELECT LOWER(ROUTINE_TYPE), ROUTINE_NAME, DEFINER FROM information_schema.ROUTINES "
           "WHERE ROUTINE_SCHEMA='wp_db' "
           "UNION ALL SELECT 'event', EVENT_NAME, DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA='wp_db' "
           "ORDER BY 1, 2")
OWN = "wp_user@localhost"


class ServerRoadTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        self.path = db.make_dump("wp_src", SOURCE, "/tmp/wp.sql", options=("--routines", "--triggers", "--events"))
        self.rows = {t: db.source_rows(q, db="wp_src") for t, q in ROWS.items()}
        db.source_sql("DROP DATABASE wp_src")
        with open(self.path, "rb") as f:
            self.assertTrue(f.readline().startswith(b"/*M!999999\\- enable the sandbox mode"))

    def test_a_mariadb_dump_moves_whole(self):
        mysql = db.MYSQL_TARGET
        if mysql:
            self.addCleanup(db.sql, "SET GLOBAL log_bin_trust_function_creators=0")
        wp_hash = db.login_hash("Wp-pass-1")
        users = [{"user": "wp_user", "hash": wp_hash, "plugin": "caching_sha2_password" if mysql else "", "dbs": ["wp_db"]},
                 {"user": "legacy_user", "hash": db.native_hash("Legacy-pass-1"), "plugin": "mysql_native_password",
                  "dbs": ["wp_db"]}]
        imp = db.importer([db.database("d1", "wp_db", db.local(self.path))], users)
        imp.run()
        log = st.job_log(imp.jid)
        passwords = imp.report["passwords"]
        binlog = mysql and db.sql("SELECT @@log_bin").strip() == "1"
        if binlog:
            # Binary logging refuses the trigger to an account without SUPER: the item fails and
            # names the setting; nothing global is changed by the import.
            failed = [line for line in log if line.startswith("ERROR databases wp_db failed: ")]
            self.assertEqual(len(failed), 1, log)
            self.assertIn("binary logging on this server refuses triggers and functions", failed[0])
            self.assertIn("trigger stamp", failed[0])
            self.assertIn("set log_bin_trust_function_creators=1 on this server and run the import again", failed[0])
            self.assertEqual(db.sql("SELECT @@GLOBAL.log_bin_trust_function_creators").strip(), "0")
            self.assertEqual(db.loader_accounts(), [])
            db.sql("SET GLOBAL log_bin_trust_function_creators=1")
            imp = db.importer([db.database("d1", "wp_db", db.local(self.path))], users, jid=imp.jid)
            imp.run()
            log = st.job_log(imp.jid)
        self.assertEqual(imp.report["errors"], 0, log)
        self.assertEqual(imp.report["databases"], [{"name": "wp_db", "tables": "4", "users": ["wp_user", "legacy_user"]}])

        # Rows equal, and each unique key over values that the source kept apart still holds them.
        self.assertEqual({t: db.rows(q, db="wp_db") for t, q in ROWS.items()}, self.rows)
        collations = dict(db.rows("SELECT COLUMN_NAME, COLLATION_NAME FROM information_schema.COLUMNS "
                                  "WHERE TABLE_SCHEMA='wp_db' AND TABLE_NAME='maria_kinds' AND COLLATION_NAME IS NOT NULL"))
        if mysql:
            self.assertEqual({c: collations[c] for c in ("emo", "cs", "sv", "de")},
                             {"emo": "utf8mb4_0900_ai_ci", "cs": "utf8mb4_0900_as_cs", "sv": "utf8mb4_sv_0900_as_cs",
                              "de": "utf8mb4_de_pb_0900_ai_ci"})
        else:
            self.assertEqual(collations["cs"], "utf8mb4_uca1400_as_cs")
        code, out, err = db.login("wp_user", "Wp-pass-1", "INSERT INTO maria_kinds (id, cs) VALUES (9, 'aB')", db="wp_db")
        self.assertNotEqual(code, 0)
        self.assertIn("Duplicate entry", err)

        # Every object, owned by the database's user, working in its name.
        self.assertEqual(db.rows(OBJECTS), [["event", "tidy", OWN], ["function", "twice", OWN],
                                            ["procedure", "post_count", OWN], ["trigger", "stamp", OWN],
                                            ["view", "published", OWN]])
        code, out, err = db.login(
            "wp_user", "Wp-pass-1", "INSERT INTO wp_posts (post_date, post_content) VALUES (NOW(), 'x'); "
            "SELECT post_status FROM wp_posts WHERE post_content='x'; CALL post_count(@n); SELECT @n; "
            "SELECT twice(21); SELECT COUNT(*) FROM published", db="wp_db")
        self.assertEqual((code, out.split()), (0, ["new-publish", "3", "42", "2"]), err)
        self.assertEqual(db.rows("SELECT STATUS FROM information_schema.EVENTS WHERE EVENT_SCHEMA='wp_db'"),
                         [["DISABLED"]])

        # The native hash where the server takes it, else the reported new password.
        if mysql:
            warning = ("MySQL user legacy_user: this server has no active mysql_native_password plugin, so the "
                       "original password hash cannot be reused, NEW password set (see report). Update the app config.")
            self.assertEqual(len([line for line in log if line.endswith(warning)]), 1, log)
            [entry] = passwords
            self.assertEqual(entry["user"], "legacy_user")
            password = entry["password"]
        else:
            self.assertEqual(passwords, [])
            password = "Legacy-pass-1"
        code, out, err = db.login("legacy_user", password, "SELECT COUNT(*) FROM wp_options", db="wp_db")
        self.assertEqual((code, out.strip()), (0, "3"), err)
        self.assertEqual(db.rows("SELECT plugin FROM mysql.user WHERE User='wp_user' ORDER BY Host"),
                         [["caching_sha2_password" if mysql else "mysql_native_password"]] * 2)
        self.assertEqual(db.loader_accounts(), [])


# Magento 2's indexers: a changelog table and triggers on each watched table, dumped between that
# table's rows and the next table's; a procedure that runs dynamic SQL; a trigger made under a
# latin1 client with an accented column, then a UTF-8 one.
INDEXED = ("catalog_product_entity", "catalog_category_product", "cataloginventory_stock_item")
HONEST = "".join(
    "CREATE TABLE {t} (entity_id INT PRIMARY KEY, v VARCHAR(32));\n"
    "CREATE TABLE {t}_cl (version_id INT AUTO_INCREMENT PRIMARY KEY, entity_id INT NOT NULL);\n"
    "DELIMITER ;;\n"
    "CREATE TRIGGER trg_{t}_after_insert AFTER INSERT ON {t} FOR EACH ROW\n"
    "BEGIN\nINSERT IGNORE INTO `{t}_cl` (`entity_id`) VALUES (NEW.`entity_id`);\nEND;;\n"
    "CREATE TRIGGER trg_{t}_after_update AFTER UPDATE ON {t} FOR EACH ROW\n"
    "BEGIN\nIF (NEW.`v` <=> OLD.`v`) = 0 THEN INSERT IGNORE INTO `{t}_cl` (`entity_id`) VALUES (NEW.`entity_id`); "
    "END IF;\nEND;;\n"
    "DELIMITER ;\n"
    "INSERT INTO {t} (entity_id, v) VALUES (1, 'a'), (2, 'b');\n".format(t=t) for t in INDEXED) + (
    "CREATE TABLE shop (id INT, `caf\u00e9` VARCHAR(20), `gr\u00f6\u00dfe` INT, v TEXT);\n"
    "DELIMITER ;;\n"
    "CREATE PROCEDURE add_row(IN n INT)\nBEGIN\n"
    "  SET @s = CONCAT('INSERT INTO shop (id, v) VALUES (', n, ', ''dynamic'')');\n"
    "  PREPARE st FROM @s;\n  EXECUTE st;\n  DEALLOCATE PREPARE st;\nEND;;\n"
    "DELIMITER ;\n"
    "CREATE TRIGGER t_utf8 BEFORE INSERT ON shop FOR EACH ROW SET NEW.gr\u00f6\u00dfe = 42;\n")
LATIN1 = b"SET NAMES latin1;\nCREATE TRIGGER t_latin BEFORE INSERT ON shop FOR EACH ROW SET NEW.caf\xe9 = 'cr\xe8me';\n"


class HonestProgramsTest(unittest.TestCase):
    def test_triggers_and_routines_of_a_real_dump_import(self):
        db.reset()
        st.reset_panel()
        db.trust_function_creators(self)
        db.source_sql("DROP DATABASE IF EXISTS honest_src; CREATE DATABASE honest_src DEFAULT CHARACTER SET utf8mb4")
        db.source_sql(HONEST, db="honest_src")
        subprocess.run(["/usr/bin/mariadb", "-uroot", "--socket=" + db.SOURCE_SOCKET, "honest_src"], input=LATIN1,
                       check=True, env=dict(os.environ, MYSQL_PWD=db.SOURCE_PASSWORD))
        path = "/tmp/honest.sql"
        with open(path, "wb") as out:
            subprocess.check_call(["/usr/bin/mariadb-dump", "-uroot", "--socket=" + db.SOURCE_SOCKET, "--routines",
                                   "--triggers", "honest_src"], stdout=out,
                                  env=dict(os.environ, MYSQL_PWD=db.SOURCE_PASSWORD))
        tables = INDEXED + tuple(t + "_cl" for t in INDEXED) + ("shop",)
        rows = {t: db.source_rows("SELECT * FROM `%s` ORDER BY 1" % t, db="honest_src") for t in tables}
        db.source_sql("DROP DATABASE honest_src")
        with open(path, "rb") as f:
            dump = f.read()
        self.assertIn(b"SET character_set_client  = latin1", dump)
        user = {"user": "honest_user", "hash": db.login_hash("Honest-pass-1"),
                "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "", "dbs": ["honest_db"]}
        imp = db.importer([db.database("d1", "honest_db", db.local(path))], [user])
        imp.run()
        self.assertEqual(imp.report["errors"], 0, "\n".join(st.job_log(imp.jid)))
        self.assertEqual({t: db.rows("SELECT * FROM `%s` ORDER BY 1" % t, db="honest_db") for t in tables}, rows)
        own = "honest_user@localhost"
        triggers = ["trg_%s_after_%s" % (t, kind) for t in INDEXED for kind in ("insert", "update")]
        self.assertEqual(sorted(db.rows("SELECT TRIGGER_NAME, DEFINER FROM information_schema.TRIGGERS "
                                        "WHERE TRIGGER_SCHEMA='honest_db'")),
                         sorted([[name, own] for name in triggers + ["t_latin", "t_utf8"]]))
        self.assertEqual(db.rows("SELECT ROUTINE_NAME, DEFINER FROM information_schema.ROUTINES "
                                 "WHERE ROUTINE_SCHEMA='honest_db'"), [["add_row", own]])
        # As the user: the indexers' triggers fill their changelogs, the procedure's dynamic SQL
        # inserts a row, and both triggers of that table fill it.
        code, out, err = db.login("honest_user", "Honest-pass-1",
                                  "INSERT INTO catalog_product_entity VALUES (3, 'c'); "
                                  "UPDATE cataloginventory_stock_item SET v = 'z' WHERE entity_id = 1; CALL add_row(7); "
                                  "SELECT COUNT(*) FROM catalog_product_entity_cl; "
                                  "SELECT COUNT(*) FROM cataloginventory_stock_item_cl", db="honest_db")
        self.assertEqual((code, out.split()), (0, ["3", "3"]), err)
        self.assertEqual(db.rows("SELECT id, `caf\u00e9`, `gr\u00f6\u00dfe`, v FROM shop", db="honest_db"),
                         [["7", "cr\u00e8me", "42", "dynamic"]])
        self.assertEqual(db.loader_accounts(), [])


class CollationTest(unittest.TestCase):
    def test_each_uca1400_collation_keeps_its_distinctions(self):
        cases = [
            ("utf8mb4_uca1400_ai_ci", "8.0.36", "utf8mb4_0900_ai_ci"),
            ("utf8mb4_uca1400_nopad_ai_ci", "9.7.4-2", "utf8mb4_0900_ai_ci"),
            ("utf8mb4_uca1400_as_ci", "8.4.3", "utf8mb4_0900_as_ci"),
            ("utf8mb4_uca1400_ai_cs", "8.4.3", "utf8mb4_0900_as_cs"),
            ("utf8mb4_uca1400_as_cs", "8.4.3", "utf8mb4_0900_as_cs"),
            ("utf8mb4_uca1400_swedish_ai_ci", "8.0.36", "utf8mb4_sv_0900_ai_ci"),
            ("utf8mb4_uca1400_swedish_as_ci", "8.0.36", "utf8mb4_sv_0900_as_cs"),
            ("utf8mb4_uca1400_german2_nopad_ai_ci", "8.0.36", "utf8mb4_de_pb_0900_ai_ci"),
            ("utf8mb4_uca1400_spanish2_as_cs", "8.0.36", "utf8mb4_es_trad_0900_as_cs"),
            ("utf8mb4_uca1400_persian_ai_ci", "8.0.36", "utf8mb4_0900_bin"),
            ("utf8mb3_uca1400_ai_ci", "8.0.36", "utf8mb3_bin"),
            ("utf8mb3_uca1400_nopad_ai_ci", "8.0.36", None),
            ("utf8mb4_uca1400_ai_ci", "5.7.44", "utf8mb4_bin"),
            ("utf8mb4_uca1400_as_cs", "10.11.6-MariaDB", "utf8mb4_uca1400_as_cs"),
            ("utf8mb4_uca1400_ai_ci", "10.6.18-MariaDB", "utf8mb4_bin"),
            ("utf8mb4_uca1400_nopad_as_ci", "10.6.18-MariaDB", "utf8mb4_nopad_bin"),
        ]
        for name, server, expected in cases:
            with self.subTest(name=name, server=server):
                self.assertEqual(hi._fitting_collation(name, server), expected)


if __name__ == "__main__":
    unittest.main()
