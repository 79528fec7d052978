"""Stand-in for aaPanel's panel module `public`, for the test stand.

Only what Harbex uses: the table query object of `M` over an SQLite file of the panel's
tables, the request object `dict_obj`, `serviceReload`, `GetLocalIp` and the panel's module
loader `hook_import`. Every call that changes the server is appended to CALLS (one JSON record
per line) for tests to read.

As aaPanel's own, `M` opens "data/default.db" relative to the working directory: from the panel's
folder that is the panel's database; from anywhere else it is an empty one (or none), whose
queries answer with their error text or nothing, without raising.
"""

import importlib.abc
import importlib.machinery
import importlib.util
import json
import os
import sqlite3
import sys

PANEL = "/www/server/panel"
DB = PANEL + "/data/default.db"
CALLS = PANEL + "/data/stand_calls.jsonl"
# The database that M opens, relative to the working directory.
_DB_HERE = "data/default.db"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS sites (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, path TEXT,
  status TEXT DEFAULT '1', "index" TEXT DEFAULT '', ps TEXT DEFAULT '', addtime TEXT DEFAULT '',
  type_id INTEGER DEFAULT 0, edate TEXT DEFAULT '0000-00-00', project_type TEXT DEFAULT 'PHP');
CREATE TABLE IF NOT EXISTS domain (id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER, name TEXT,
  port INTEGER DEFAULT 80, addtime TEXT DEFAULT '');
CREATE TABLE IF NOT EXISTS databases (id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER DEFAULT 0,
  name TEXT, username TEXT, password TEXT, accept TEXT, ps TEXT, addtime TEXT,
  db_type INTEGER DEFAULT 0, type TEXT DEFAULT 'MySQL', sid INTEGER DEFAULT 0);
CREATE TABLE IF NOT EXISTS ftps (id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER DEFAULT 0,
  name TEXT, password TEXT, status TEXT DEFAULT '1', ps TEXT, addtime TEXT, path TEXT);
CREATE TABLE IF NOT EXISTS config (id INTEGER PRIMARY KEY AUTOINCREMENT, webserver TEXT,
  backup_path TEXT, sites_path TEXT, status INTEGER, mysql_root TEXT);
"""


def _connect():
    db = sqlite3.connect(_DB_HERE)
    db.row_factory = sqlite3.Row
    if os.path.realpath(_DB_HERE) != DB:
        return db
    # The panel's own database has its tables from the panel's installation on.
    db.executescript(_SCHEMA)
    if db.execute("SELECT COUNT(*) FROM config").fetchone()[0] == 0:
        db.execute("INSERT INTO config (id, webserver, backup_path, sites_path, status, mysql_root)"
                   " VALUES (1, 'nginx', '/www/backup', '/www/wwwroot', 0, ?)",
                   (os.environ.get("HX_MYSQL_ROOT_PASSWORD", ""),))
        db.commit()
    return db


def record_call(name, **args):
    os.makedirs(os.path.dirname(CALLS), exist_ok=True)
    with open(CALLS, "a") as f:
        f.write(json.dumps({"call": name, "args": args}) + "\n")


class _Query(object):
    """One table query. Like aaPanel's, it forgets its condition after each select."""

    def __init__(self, table):
        self._table = table
        self._reset()

    def _reset(self):
        self._where = ""
        self._params = ()
        self._fields = "*"
        self._order = ""
        self._limit = ""

    def table(self, name):
        self._table = name
        return self

    def where(self, where, params=()):
        self._where = " WHERE " + where
        self._params = tuple(params)
        return self

    def field(self, fields):
        self._fields = fields
        return self

    def order(self, order):
        self._order = " ORDER BY " + order
        return self

    def limit(self, limit):
        self._limit = " LIMIT " + str(limit)
        return self

    def select(self):
        sql = "SELECT %s FROM %s%s%s%s" % (self._fields, self._table, self._where, self._order, self._limit)
        params = self._params
        self._reset()
        db = _connect()
        try:
            return [dict(row) for row in db.execute(sql, params)]
        except Exception as e:
            return "error: " + str(e)
        finally:
            db.close()

    def find(self):
        rows = self.limit(1).select()
        return rows[0] if isinstance(rows, list) and rows else rows

    def count(self):
        rows = self.field("COUNT(*) AS n").select()
        try:
            return int(rows[0]["n"])
        except Exception:
            return 0

    def getField(self, key):
        rows = self.field(key).select()
        if isinstance(rows, list) and rows:
            return rows[0][key]
        return rows

    def add(self, keys, params):
        names = [k.strip() for k in keys.split(",")]
        sql = "INSERT INTO %s (%s) VALUES (%s)" % (self._table, ",".join(names), ",".join("?" * len(names)))
        self._reset()
        db = _connect()
        try:
            cursor = db.execute(sql, tuple(params))
            db.commit()
            return cursor.lastrowid
        except Exception as e:
            return "error: " + str(e)
        finally:
            db.close()

    def setField(self, key, value):
        return self.save(key, (value,))

    def save(self, keys, params):
        names = [k.strip() for k in keys.split(",")]
        sql = "UPDATE %s SET %s%s" % (self._table, ",".join(n + "=?" for n in names), self._where)
        all_params = tuple(params) + self._params
        self._reset()
        db = _connect()
        try:
            cursor = db.execute(sql, all_params)
            db.commit()
            return cursor.rowcount
        except Exception as e:
            return "error: " + str(e)
        finally:
            db.close()

    def delete(self):
        sql = "DELETE FROM %s%s" % (self._table, self._where)
        params = self._params
        self._reset()
        db = _connect()
        try:
            cursor = db.execute(sql, params)
            db.commit()
            return cursor.rowcount
        except Exception as e:
            return "error: " + str(e)
        finally:
            db.close()


def M(table):
    return _Query(table)


class dict_obj(object):
    """aaPanel's request object: arguments as attributes, also readable like a mapping."""

    def __contains__(self, key):
        return hasattr(self, key)

    def __setitem__(self, key, value):
        setattr(self, key, value)

    def __getitem__(self, key):
        return getattr(self, key)

    def __delitem__(self, key):
        delattr(self, key)

    def get(self, key, default=""):
        """A text value without its surrounding white space; `default` where there is none."""
        value = getattr(self, key, default)
        return value.strip() if isinstance(value, str) else value

    def set(self, key, value):
        """Sets a text value; any other value is ignored."""
        if isinstance(value, str):
            setattr(self, key, value)

    def get_items(self):
        return dict(self.__dict__)


def serviceReload():
    record_call("serviceReload")


def GetLocalIp():
    return "127.0.0.1"


def returnMsg(status, msg):
    return {"status": status, "msg": msg}


# The first line of a module that the panel ships sealed: no plain import can read past it.
SEAL = b"%panel-sealed%\n"


class _SealedLoader(importlib.abc.Loader):
    def __init__(self, path):
        self.path = path

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        with open(self.path, "rb") as f:
            source = f.read()[len(SEAL):]
        exec(compile(source, self.path, "exec"), module.__dict__)


class _SealedFinder(importlib.abc.MetaPathFinder):
    """Finds a module as the path finder does, and loads it when it is sealed."""

    def find_spec(self, name, path, target=None):
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is None or not spec.origin or not spec.origin.endswith(".py"):
            return None
        try:
            with open(spec.origin, "rb") as f:
                if f.read(len(SEAL)) != SEAL:
                    return None
        except OSError:
            return None
        return importlib.util.spec_from_file_location(
            name, spec.origin, loader=_SealedLoader(spec.origin),
            submodule_search_locations=spec.submodule_search_locations)


def hook_import():
    """The panel's module loader: from now on an import also loads the modules that the panel
    ships sealed."""
    if not any(isinstance(finder, _SealedFinder) for finder in sys.meta_path):
        sys.meta_path.insert(0, _SealedFinder())
