"""JSON documents as table trees: import of 2,000 objects (each with a nested object and a list of
five numbers) and export back to data, against a plain-Python mapper sending the same statements.
Both jobs wait on the server most of the time, so the client's work is measured too: its CPU time,
and the instructions it takes for 300 objects, counted by valgrind's callgrind in a process of its
own (`jsontree.py count WHO` is that process), which neither the machine's load nor the waits move."""

from __future__ import annotations

import base64
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys

import pymysql

import plain
from common import Skip, admin_connection, brevanto, connect, scratch_database
from timing import Benchmark, Contestant, same_result

OBJECTS = 2_000
ROOT = "bench_doc"


def document(objects: int = OBJECTS) -> str:
    return json.dumps([{"id": i, "name": "item %d" % i, "price": i * 0.5, "active": i % 2 == 0,
                        "detail": {"color": "red" if i % 3 else "blue", "size": i % 5},
                        "values": [i, i + 1, i + 2, i + 3, i + 4]} for i in range(objects)])


class PlainMapper:
    """The table-tree mapper in plain Python: one table per nested object or list, linked from its
    parent row by the text "@" + table name; one INSERT per row."""

    def __init__(self, conn, charset: str = "utf8mb4"):
        self.conn = conn
        self.charset = charset

    # -- naming and typing
    def gen_table_name(self, base: str) -> str:
        suffix = base64.b64encode(os.urandom(8)).decode("ascii")
        suffix = suffix.replace("/", "").replace("+", "").replace("=", "")[:10]
        return f"{base}_{suffix}"

    @staticmethod
    def column_type(value) -> str:
        if isinstance(value, bool):
            return "TINYINT(1)"
        if isinstance(value, int):
            return "INT"
        if isinstance(value, float):
            return "DOUBLE"
        return "VARCHAR(255)"

    @staticmethod
    def column(key: str) -> str:
        return "json_id" if key == "id" else key

    @staticmethod
    def literal(value) -> str:
        if value is None:
            return "NULL"
        if isinstance(value, str):
            return "'" + value.replace("'", "''") + "'"
        return str(value)

    # -- writing
    def create_table(self, table: str, sample: dict) -> None:
        cur = self.conn.cursor()
        columns, used = ["id INT AUTO_INCREMENT PRIMARY KEY"], set()
        for key, value in sample.items():
            name = base = self.column(key)
            n = 0
            while name in used:
                n += 1
                name = f"{base}_{n}"
            used.add(name)
            columns.append(f"`{name}` {self.column_type(value)}")
        cur.execute(f"\n            CREATE TABLE IF NOT EXISTS `{table}` (\n                " + ",".join(columns)
                    + f"\n            ) ENGINE=InnoDB DEFAULT CHARSET={self.charset};\n        ")
        self.conn.commit()

    def insert_rows(self, table: str, rows: list) -> None:
        if not rows:
            return
        cur = self.conn.cursor()
        for row in rows:
            cols = ", ".join(f"`{self.column(k)}`" for k in row)
            vals = ", ".join(self.literal(v) for v in row.values())
            cur.execute(plain.str_big5(f"INSERT INTO `{table}` ({cols}) VALUES ({vals})"))
        self.conn.commit()

    def process_value(self, parent: str, value):
        if not isinstance(value, (list, dict)):
            return value
        child = self.gen_table_name(parent)
        if isinstance(value, dict):
            row = {k: self.process_value(child, v) for k, v in value.items()}
            self.create_table(child, row)
            self.insert_rows(child, [row])
        elif not value:
            self.create_table(child, {"value": None})
        else:
            rows, keys = [], set()
            for item in value:
                row = ({k: self.process_value(child, v) for k, v in item.items()}
                       if isinstance(item, dict) else {"value": item})
                rows.append(row)
                keys.update(row)
            sample = {k: next((r[k] for r in rows if r.get(k) is not None), None) for k in keys}
            self.create_table(child, sample)
            self.insert_rows(child, rows)
        return "@" + child

    def import_text(self, table: str, text: str) -> None:
        if not isinstance(table, str) or not table.strip() or not isinstance(text, str):
            raise ValueError("a table name and a JSON text are needed")
        text.encode("utf-8")        # the validity test before parsing (a repair is never needed here)
        data = json.loads(text)
        rows = data if isinstance(data, list) else [data]
        if not rows:
            return
        self.create_table(table, {k: "VARCHAR(255)" if isinstance(v, (list, dict)) else v
                                  for k, v in rows[0].items()})
        self.insert_rows(table, [{k: self.process_value(table, v) for k, v in r.items()} for r in rows])

    # -- reading
    def load(self, table: str) -> list:
        cur = self.conn.cursor(pymysql.cursors.DictCursor)
        cur.execute(f"SELECT * FROM `{table}` ORDER BY id ASC")
        return cur.fetchall()

    def restore_value(self, value):
        if isinstance(value, str) and value.startswith("@"):
            return self.restore_table(value[1:])
        return value

    def restore_table(self, table: str):
        rows = [self.restore_row(r) for r in self.load(table)]
        return rows[0] if len(rows) == 1 else rows

    def restore_row(self, row: dict) -> dict:
        return {("id" if k == "json_id" else k): self.restore_value(v) for k, v in row.items() if k != "id"}


class Recording:
    """A connection that notes what a mapper asks of the client library (cursors, statements,
    fetches, commits), so that the same calls can be replayed alone: the floor of the job."""

    def __init__(self, conn):
        self.conn, self.calls = conn, []

    def cursor(self, *cls):
        recording, cur = self, self.conn.cursor(*cls)

        class Cursor:
            def execute(self, sql, args=None):
                recording.calls.append(("execute", cls, sql, args))
                return cur.execute(sql, args)

            def fetchall(self):
                recording.calls.append(("fetchall",))
                return cur.fetchall()
        return Cursor()

    def commit(self):
        self.calls.append(("commit",))
        self.conn.commit()


def replay(conn, calls) -> None:
    """The recorded calls again, on `conn`, with nothing around them."""
    cur = None
    for call in calls:
        if call[0] == "execute":
            cur = conn.cursor(*call[1])
            cur.execute(call[2], call[3])
        elif call[0] == "fetchall":
            cur.fetchall()
        else:
            conn.commit()


def recorded(conn, job) -> list:
    """The client library calls that `job(connection)` makes."""
    recording = Recording(conn)
    job(recording)
    return recording.calls


class FreshDatabase:
    """Points a connection at a new empty database before each run, dropping the one before."""

    def __init__(self, stack, admin, conn):
        self.stack, self.admin, self.conn = stack, admin, conn
        self.current = None

    def __call__(self):
        if self.current is not None:
            self.conn.commit()      # ends the transaction whose metadata locks would block the drop
            with self.admin.cursor() as cur:
                cur.execute("DROP DATABASE `%s`" % self.current)
        self.current = scratch_database(self.stack, self.admin)
        self.conn.select_db(self.current)


# ---- instructions: the client's own work, counted --------------------------------------------------

COUNTED_OBJECTS = 300
COUNTED = ("none", "export Brevanto", "export plain Python", "export PyMySQL alone",
           "import Brevanto", "import plain Python", "import PyMySQL alone")


def count(who: str) -> None:
    """The work of every counted process (a tree to read, the calls to replay), then the job `who`
    names; "none" does the work alone, and its count is taken from every other's."""
    Quillast = brevanto("Quillast")
    text = document(COUNTED_OBJECTS)
    with contextlib.ExitStack() as stack:
        admin = admin_connection(stack)
        tree = stack.enter_context(connect(scratch_database(stack, admin), cursorclass=pymysql.cursors.Cursor))
        Quillast.CLASS_Quillast(tree).CUF_jsonContent_to_mysql(ROOT, text)
        export_calls = recorded(tree, lambda c: PlainMapper(c).restore_table(ROOT))
        recording = stack.enter_context(connect(scratch_database(stack, admin), cursorclass=pymysql.cursors.Cursor))
        import_calls = recorded(recording, lambda c: PlainMapper(c).import_text(ROOT, text))
        target = stack.enter_context(connect(scratch_database(stack, admin), cursorclass=pymysql.cursors.Cursor))
        jobs = {
            "none": lambda: None,
            "export Brevanto": lambda: Quillast.CLASS_Quillast(tree).CUF_mysql_to_json(ROOT),
            "export plain Python": lambda: PlainMapper(tree).restore_table(ROOT),
            "export PyMySQL alone": lambda: replay(tree, export_calls),
            "import Brevanto": lambda: Quillast.CLASS_Quillast(target).CUF_jsonContent_to_mysql(ROOT, text),
            "import plain Python": lambda: PlainMapper(target).import_text(ROOT, text),
            "import PyMySQL alone": lambda: replay(target, import_calls),
        }
        jobs[who]()
        target.commit()


class Counter:
    """The instructions of each counted job: the count of its process less that of "none"."""

    def __init__(self):
        if not shutil.which("valgrind"):
            raise Skip("no valgrind to count instructions with (Debian's package valgrind)")
        self.none = None

    @staticmethod
    def process(who: str) -> int:
        res = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
                              __file__, "count", who], capture_output=True, text=True, timeout=600)
        found = re.search(r"I\s+refs:\s+([\d,]+)", res.stderr)
        if res.returncode != 0 or not found:
            raise RuntimeError("counting %r failed: %s" % (who, res.stderr[-500:]))
        return int(found.group(1).replace(",", ""))

    def __call__(self, who: str) -> int:
        if self.none is None:
            self.none = self.process("none")
        return self.process(who) - self.none


def counted_benchmark(counter: Counter, job: str) -> Benchmark:
    def contestant(label: str, who: str) -> Contestant:
        return Contestant(label, lambda: counter("%s %s" % (job, who)))
    return Benchmark("JSON %s, %d objects, client instructions" % (job, COUNTED_OBJECTS), measure="instructions",
                     warmup=False, min_runs=1, max_runs=1,
                     ours=contestant("Brevanto", "Brevanto"), others=[contestant("plain Python", "plain Python")],
                     floor=contestant("PyMySQL alone", "PyMySQL alone"))


def benchmarks(stack):
    Quillast = brevanto("Quillast")
    admin = admin_connection(stack)
    text = document()
    # Each side imports into databases of its own; both read back one tree.
    ours_in = stack.enter_context(connect(cursorclass=pymysql.cursors.Cursor))
    plain_in = stack.enter_context(connect(cursorclass=pymysql.cursors.Cursor))
    ours_mapper, plain_mapper = Quillast.CLASS_Quillast(ours_in), PlainMapper(plain_in)
    ours_fresh, plain_fresh = FreshDatabase(stack, admin, ours_in), FreshDatabase(stack, admin, plain_in)

    tree_db = scratch_database(stack, admin)
    reader_conn = stack.enter_context(connect(tree_db, cursorclass=pymysql.cursors.Cursor))
    ours_reader, plain_reader = Quillast.CLASS_Quillast(reader_conn), PlainMapper(reader_conn)
    ours_reader.CUF_jsonContent_to_mysql(ROOT, text)


    # The floors: the same client library calls as plain Python's, replayed with nothing around them.
    export_calls = recorded(reader_conn, lambda c: PlainMapper(c).restore_table(ROOT))
    floor_in = stack.enter_context(connect(cursorclass=pymysql.cursors.Cursor))
    floor_fresh = FreshDatabase(stack, admin, floor_in)
    floor_fresh()
    import_calls = recorded(floor_in, lambda c: PlainMapper(c).import_text(ROOT, text))

    def same_trees():
        # Table names are random: compare what each side stored, read back by one reader.
        mine, theirs = (PlainMapper(c).restore_table(ROOT) for c in (ours_in, plain_in))
        ours_in.commit()
        plain_in.commit()
        return None if mine == theirs else "the trees stored differ"
    try:
        counter = Counter()
        counted = [counted_benchmark(counter, "export"), counted_benchmark(counter, "import")]
    except Skip:
        counted = []
    # The export goes first, while the server holds only the one tree it reads.
    return [
        Benchmark("JSON export, 2k objects", check=same_result, show_cpu=True, min_runs=5, budget=90,
                  ours=Contestant("CUF_mysql_to_json", lambda: ours_reader.CUF_mysql_to_json(ROOT)),
                  others=[Contestant("plain Python", lambda: plain_reader.restore_table(ROOT))],
                  floor=Contestant("PyMySQL alone", lambda: replay(reader_conn, export_calls))),
        Benchmark("JSON import, 2k objects", min_runs=3, max_runs=5, budget=60, warmup=False,
                  verify=same_trees, show_cpu=True,
                  ours=Contestant("CUF_jsonContent_to_mysql",
                                  lambda: ours_mapper.CUF_jsonContent_to_mysql(ROOT, text), ours_fresh),
                  others=[Contestant("plain Python", lambda: plain_mapper.import_text(ROOT, text),
                                     plain_fresh)],
                  floor=Contestant("PyMySQL alone", lambda: replay(floor_in, import_calls), floor_fresh)),
        *counted,
    ]


if __name__ == "__main__" and sys.argv[1:2] == ["count"] and sys.argv[2] in COUNTED:
    count(sys.argv[2])
