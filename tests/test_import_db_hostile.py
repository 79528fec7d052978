"""Hostile dumps: whatever a dump does to its own session or account (a new password, the other
sessions of its account killed, its statement limit lifted by any form of SET, a routine, a
prepared statement, a compound statement or a hint), root's watch ends its long statement after
the limit, and an application's session of the same user, open before the import, stays."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "import"))

import import_stand as st  # noqa: E402
import db_stand as db  # noqa: E402

TABLE = "CREATE TABLE t (id INT, v TEXT);\n"


def import_statements(*words):
    """Statements of the server, as root sees them, that hold one of `words`."""
    return [r for r in db.rows("SELECT ID, USER, INFO FROM information_schema.PROCESSLIST WHERE INFO IS NOT NULL "
                               "AND ID <> CONNECTION_ID()") if any(w in r[2] for w in words)]


def own_user(name, database):
    return {"user": name, "hash": db.login_hash("Own-pass-1"),
            "plugin": "caching_sha2_password" if db.MYSQL_TARGET else "", "dbs": [database]}


# The server's own statement limit, which a dump may lift in a way of its own.
LIMIT_VARIABLE = "max_execution_time" if db.MYSQL_TARGET else "max_statement_time"
LONG = "DO BENCHMARK(100000000000, SHA2('x', 256));\n"
# Ends every other session that the loading account can see.
KILLER = ("DELIMITER ;;\nCREATE PROCEDURE killer() BEGIN DECLARE done INT DEFAULT 0; DECLARE v BIGINT; "
          "DECLARE c CURSOR FOR SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID(); "
          "DECLARE CONTINUE HANDLER FOR NOT FOUND SET done = 1; OPEN c; l: LOOP FETCH c INTO v; "
          "IF done THEN LEAVE l; END IF; KILL v; END LOOP; CLOSE c; END;;\nDELIMITER ;\nCALL killer();\n")
SET_PASSWORD = ("SET PASSWORD = 'Changed-pass-1';\n" if db.MYSQL_TARGET
                else "SET PASSWORD = PASSWORD('Changed-pass-1');\n")
# Each lifts the server's limit for the statement that follows, or hides it from a reader.
HOSTILE = [
    ("password_and_kill", SET_PASSWORD + KILLER),
    ("quoted_variable", "SET @@`%s` = 0;\n" % LIMIT_VARIABLE),
    ("spaced_variable", "SET @@session. %s = 0;\n" % LIMIT_VARIABLE),
    ("function_in_set", "SET @a = CONCAT('x'), @@%s = 0;\n" % LIMIT_VARIABLE),
    ("routine", "DELIMITER ;;\nCREATE PROCEDURE lift() BEGIN SET SESSION %s = 0; END;;\nDELIMITER ;\nCALL lift();\n"
     % LIMIT_VARIABLE),
    ("prepared", "PREPARE s FROM 'SET SESSION %s = 0';\nEXECUTE s;\n" % LIMIT_VARIABLE),
] + ([("hint", "SELECT /*+ SET_VAR(max_execution_time=0) */ BENCHMARK(100000000000, SHA2('x', 256));\n")]
     if db.MYSQL_TARGET else
     [("compound", "DELIMITER ;;\nBEGIN NOT ATOMIC SET SESSION max_statement_time = 0; END;;\nDELIMITER ;\n"),
      ("if_block", "DELIMITER ;;\nIF 1 THEN SET SESSION max_statement_time = 0; END IF;;\nDELIMITER ;\n")])


class HostileDumpTest(unittest.TestCase):
    def setUp(self):
        db.reset()
        st.reset_panel()
        self.addCleanup(os.environ.pop, "HX_STATEMENT_LIMIT", None)

    def test_hostile_dumps_are_ended_by_root(self):
        # Whatever the dump does to its own session or account, root's watch ends the statement
        # after the limit; an application's session of the same user, open before, stays.
        os.environ["HX_STATEMENT_LIMIT"] = "5"
        for number, (name, text) in enumerate(HOSTILE):
            with self.subTest(form=name):
                database = "hostile%d_db" % number
                user = own_user("hostile%d_user" % number, database)
                jid = st.new_job()
                # A first attempt makes the user (for this database alone) and fails.
                db.importer([db.database("d1", database, db.local(db.write_dump("/tmp/h.sql", "SELECT nonsense;\n")))],
                            [user], jid=jid).run()
                app = subprocess.Popen([db.REAL_CLIENT, "-u" + user["user"], "--socket=" + os.environ["HX_MYSQL_SOCKET"],
                                        "-N", "-e", "SELECT SLEEP(120)"], env=dict(os.environ, MYSQL_PWD="Own-pass-1"),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(app.kill)
                deadline = time.time() + 30
                def app_sessions():
                    return [r[0] for r in import_statements("SLEEP(120)") if r[1] == user["user"]]
                while not app_sessions():
                    self.assertLess(time.time(), deadline, app.poll())
                    time.sleep(0.1)
                [app_id] = app_sessions()
                path = db.write_dump("/tmp/h.sql", TABLE + text + LONG)
                imp = db.importer([db.database("d1", database, db.local(path))], [user], jid=jid)
                started = time.monotonic()
                imp.run()
                self.assertLess(time.monotonic() - started, 5 + 15)
                log = "\n".join(st.job_log(jid))
                self.assertIn("ERROR databases %s failed: " % database, log)
                deadline = time.time() + 10
                while import_statements("BENCHMARK"):
                    self.assertLess(time.time(), deadline, import_statements("BENCHMARK"))
                    time.sleep(0.2)
                # The dump itself may end the sessions of its own account (KILLER does).
                if name != "password_and_kill":
                    self.assertEqual(app_sessions(), [app_id])
                app.kill()
                app.wait()


if __name__ == "__main__":
    unittest.main()
