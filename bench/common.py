"""What the benchmarks share: the servers named in the environment, Brevanto's modules when they are
there, and scratch databases."""

from __future__ import annotations

import importlib
import os
import uuid

import pymysql


class Skip(Exception):
    """A benchmark that cannot run here; the text says why."""


def brevanto(name: str):
    """The module Brevanto.<name>, or Skip when it is not built into this installation."""
    try:
        return importlib.import_module("Brevanto." + name)
    except ImportError as e:
        raise Skip("Brevanto.%s is not importable (%s)" % (name, e)) from None


def _env(prefix: str, names: dict, what: str) -> dict:
    if not os.environ.get(prefix + "HOST"):
        raise Skip("no %s given (%sHOST and friends; run it through `make bench`)" % (what, prefix))
    return {key: os.environ.get(prefix + var, "") for var, key in names.items()}


def db_params() -> dict:
    p = _env("BREVANTO_DB_", {"HOST": "host", "PORT": "port", "USER": "user",
                              "PASSWORD": "password", "NAME": "database"}, "MariaDB server")
    p["port"] = int(p["port"] or 3306)
    return p


def ssh_params() -> dict:
    p = _env("BREVANTO_SSH_", {"HOST": "host", "PORT": "port", "USER": "user",
                               "PASSWORD": "password", "KEY": "key_file"}, "SSH server")
    p["port"] = int(p["port"] or 22)
    return p


def connect(database: str | None = None, **kw):
    """A plain PyMySQL connection to the benchmark server (dictionary rows unless told otherwise)."""
    p = db_params()
    kw.setdefault("cursorclass", pymysql.cursors.DictCursor)
    return pymysql.connect(host=p["host"], port=p["port"], user=p["user"], password=p["password"],
                           database=database or p["database"], **kw)


def controller(cls, database: str | None = None):
    """An instance of a Brevanto controller class, connected the way its users connect it."""
    p = db_params()
    ctl = cls()
    if ctl.CUF_OpenConnection(p["host"], p["port"], database or p["database"], p["user"],
                              p["password"]) is None:
        raise Skip("%s could not connect to the benchmark server" % cls.__name__)
    return ctl


def admin_connection(stack):
    """An autocommit connection for creating and dropping databases; a drop blocked by a forgotten
    transaction fails after a while instead of hanging the run."""
    return stack.enter_context(connect(autocommit=True, init_command="SET SESSION lock_wait_timeout = 60"))


def scratch_database(stack, admin) -> str:
    """A new empty database, dropped when the stack closes."""
    name = "bench_" + uuid.uuid4().hex[:12]
    with admin.cursor() as cur:
        cur.execute("CREATE DATABASE `%s` CHARACTER SET utf8mb4" % name)

    def drop():
        with admin.cursor() as cur:
            cur.execute("DROP DATABASE IF EXISTS `%s`" % name)
    stack.callback(drop)
    return name


def renderer_on_scratch(stack, fill):
    """A scratch database filled by `fill`, a connected CLASS_Marvolt on it and a plain PyMySQL
    connection to it with the renderer's session character set; all closed with the stack."""
    marvolt = brevanto("Marvolt")
    db = scratch_database(stack, admin_connection(stack))
    fill(db)
    ours = controller(marvolt.CLASS_Marvolt, db)
    stack.callback(ours.CUF_DB_CloseConn)
    conn = stack.enter_context(connect(db, init_command="SET NAMES utf8mb3"))
    return marvolt, ours, conn
