/*
 * Builds MySQL DDL text from field and index records and, optionally, runs it on self.CUobj_Conn.
 * Names go through quoted_name and defaults through the literal paste, both tied to the
 * CUF_DB_ExecSQL path. type_text, engine_name and index_kind turn enum values into SQL words.
 * CUF_TABLE_Create assembles one CREATE TABLE, and the index methods use alter_each, which builds
 * and runs one ALTER TABLE per item. Each public method returns the SQL it built even when nothing
 * was executed.
 */
#include "iterate.hpp"
#include "sql.hpp"
#include "tessulk.hpp"

namespace tessulk {

using namespace bv;

namespace {

// "`" + name + "`"
Ref quoted_name(const SqlPath& path, PyObject* name, const char* what) {
    return join({text<"`">(), pasted(path, name, SqlPlace::identifier, what), text<"`">()});
}

// ",".join(f"`{name}`" for name in names)
Ref quoted_names(const SqlPath& path, PyObject* names, const char* what) {
    Ref list = new_list();
    // Items are quoted in iteration order and joined with bare commas; an empty iterable gives an
    // empty string.
    for_each(names, [&](PyObject* name) { append(list, quoted_name(path, name, what)); });
    return check(PyUnicode_Join(text<",">(), list));
}

// The SQL type of a column definition, or "" for an unknown type.
Ref type_text(Frame f, PyObject* field) {
    Ref type = getattr<"mE_Type">(field);
    Ref types = f.global<"ENUM_FIELD_TYPE">();
    // mi_Length goes in as its formatted text, so 50 gives VARCHAR(50).
    if (eq(type, getattr<"cE_FLDTP_VARCHAR">(types)))
        return join({text<"VARCHAR(">(), format(getattr<"mi_Length">(field)), text<")">()});
    if (eq(type, getattr<"cE_FLDTP_INT">(types))) return ref(text<"INT">());
    if (eq(type, getattr<"cE_FLDTP_FLOAT">(types))) return ref(text<"FLOAT">());
    if (eq(type, getattr<"cE_FLDTP_DATETIME">(types))) return ref(text<"DATETIME">());
    if (eq(type, getattr<"cE_FLDTP_TEXT">(types))) return ref(text<"TEXT">());
    // A value matched by no branch yields an empty string, which leaves the column line with no
    // type word.
    return ref(text<"">());
}

// One column line: `name` TYPE[ NOT NULL][ DEFAULT '...'][ AUTO_INCREMENT][ UNIQUE]
// Mend: names have back-quotes doubled and defaults their quotes (and backslashes, where they escape) escaped.
Ref column_line(Frame f, const SqlPath& path, PyObject* field) {
    Ref pieces = new_list();
    append(pieces, quoted_name(path, getattr<"ms_Name">(field), "ms_Name"));
    append(pieces, text<" ">());
    append(pieces, type_text(f, field));
    // mB_Nullable defaults to true, so NOT NULL appears only when it is set false.
    if (!truthy(getattr<"mB_Nullable">(field))) append(pieces, text<" NOT NULL">());
    Ref default_value = getattr<"mU_Default">(field);
    // The test is against None, not truthiness, so a default of 0 or an empty string still gets a
    // DEFAULT clause.
    if (default_value.get() != Py_None)
        append(pieces, join({text<" DEFAULT '">(), pasted(path, default_value, SqlPlace::literal, "mU_Default"),
                             text<"'">()}));
    if (truthy(getattr<"mB_AutoInc">(field))) append(pieces, text<" AUTO_INCREMENT">());
    if (truthy(getattr<"mB_Unique">(field))) append(pieces, text<" UNIQUE">());
    // Example: name id, type INT, mB_Nullable false and mB_AutoInc true give `id` INT NOT NULL
    // AUTO_INCREMENT.
    return check(PyUnicode_Join(text<"">(), pieces));
}

Ref engine_name(Frame f, PyObject* table_type) {
    Ref types = f.global<"ENUM_TABLE_TYPE">();
    if (eq(table_type, getattr<"cE_TABTP_Memory">(types))) return ref(text<"MEMORY">());
    if (eq(table_type, getattr<"cE_TABTP_MyISAM">(types))) return ref(text<"MyISAM">());
    // cE_TABTP_Standard and any unmatched value both map to InnoDB.
    return ref(text<"InnoDB">());
}

Ref index_kind(Frame f, PyObject* index_type) {
    Ref types = f.global<"ENUM_INDEX_TYPE">();
    if (eq(index_type, getattr<"cE_IDX_Unique">(types))) return ref(text<"UNIQUE INDEX">());
    if (eq(index_type, getattr<"cE_IDX_FullText">(types))) return ref(text<"FULLTEXT INDEX">());
    if (eq(index_type, getattr<"cE_IDX_Spatial">(types))) return ref(text<"SPATIAL INDEX">());
    // cE_IDX_Normal and any unmatched value both map to a plain INDEX.
    return ref(text<"INDEX">());
}

// try: self.CUF_DB_ExecSQL(self.CUobj_Conn, sql)
// except: pass
void exec_quietly(PyObject* self, PyObject* statement) {
    try {
        method<"CUF_DB_ExecSQL">(self, getattr<"CUobj_Conn">(self), statement);
    } catch (PyError&) {
        // Handler with nullptr takes any error, so a failed statement never stops the loop in
        // alter_each.
        Handler any(nullptr);
    }
}

// One statement per item of `items`, each run right after it is built when
// `exec` is true; the list of all of them.  Nothing when the table is missing.
template <class Build>
Ref alter_each(PyObject* self, PyObject* table, PyObject* items, PyObject* exec, Build build) {
    // A missing table returns an empty list before any item is built or run.
    if (!truthy(method<"CUF_Table_Find">(self, table))) return new_list();
    Ref statements = new_list();
    for_each(items, [&](PyObject* item) {
        Ref statement = build(item);
        // Each statement runs as soon as it is built, before the next item is read. A failure is
        // swallowed, and the statement is still added to the list.
        if (truthy(exec)) exec_quietly(self, statement);
        append(statements, statement);
    });
    return statements;
}

}  // namespace

Ref CUF_TABLE_Create(Frame f, PyObject* self, PyObject* table_type, PyObject* table, PyObject* fields, PyObject* exec,
                     PyObject* force) {
    const SqlPath path = statement_path(self, id<"CUF_DB_ExecSQL">());
    Ref lines = new_list();
    Ref keys = new_list();
    const bool forced = truthy(force);  // forcing implies executing
    for_each(fields, [&](PyObject* field) {
        append(lines, column_line(f, path, field));
        // Primary key columns are gathered in field order into a single composite key clause.
        if (truthy(getattr<"mB_PrimaryKey">(field))) append(keys, getattr<"ms_Name">(field));
    });
    // When no field is a primary key, no PRIMARY KEY line is added.
    if (PyList_GET_SIZE(keys.get()) > 0)
        append(lines, join({text<"PRIMARY KEY (">(), quoted_names(path, keys, "ms_Name"), text<")">()}));
    Ref engine = engine_name(f, table_type);
    // Example: table t with one key field id of type INT gives "CREATE TABLE `t` (\n  `id` INT,\n
    // PRIMARY KEY (`id`)\n) ENGINE=InnoDB;".
    Ref statement = join({text<"CREATE TABLE ">(), quoted_name(path, table, "Pms_TableName"), text<" (\n  ">(),
                          check(PyUnicode_Join(text<",\n  ">(), lines)), text<"\n) ENGINE=">(), engine, text<";">()});
    // With no connection, nothing runs even when forced; the built text is still returned.
    if ((forced || truthy(exec)) && ne(getattr<"CUobj_Conn">(self), Py_None)) {
        try {
            // The table is dropped first only when forced and it exists. An unforced create on an
            // existing table goes to the server as is, and its error is reported below.
            if (forced && truthy(method<"CUF_Table_Find">(self, table))) method<"CUF_Table_Drop">(self, table);
            method<"CUF_DB_ExecSQL">(self, getattr<"CUobj_Conn">(self), statement);
        } catch (PyError&) {
            // A failure prints the error and the SQL, then re-raises, so in that case the caller
            // never gets the statement back.
            Handler e(PyExc_Exception);
            f.print(add(text<"[ERROR] Create Table Failed: ">(), str(e.value())));
            f.print(text<"SQL =">(), statement);
            e.reraise();
        }
    }
    return statement;
}

// ALTER TABLE `table`
//                 ADD <kind> `name` (`column`,...);
Ref CUF_INDEX_Create(Frame f, PyObject* self, PyObject* table, PyObject* indexes, PyObject* exec) {
    const SqlPath path = statement_path(self, id<"CUF_DB_ExecSQL">());
    // Example: table t with index ix on columns a and b of type cE_IDX_Unique gives ALTER TABLE
    // `t`, then a newline and padding, then ADD UNIQUE INDEX `ix` (`a`,`b`);
    return alter_each(self, table, indexes, exec, [&](PyObject* index) {
        Ref name = getattr<"ms_IndexName">(index);
        Ref columns = quoted_names(path, getattr<"obj_FieldList">(index), "obj_FieldList");
        Ref kind = index_kind(f, getattr<"mE_IndexType">(index));
        return join({text<"ALTER TABLE ">(), quoted_name(path, table, "Pms_TableName"),
                     text<"\n                ADD ">(), kind, text<" ">(), quoted_name(path, name, "ms_IndexName"),
                     text<" (">(), columns, text<");">()});
    });
}

// ALTER TABLE `table` DROP INDEX `name`;
Ref CUF_INDEX_Drop(Frame, PyObject* self, PyObject* table, PyObject* names, PyObject* exec) {
    const SqlPath path = statement_path(self, id<"CUF_DB_ExecSQL">());
    // Each name gets its own ALTER TABLE ... DROP INDEX, so a missing index fails only its own
    // statement.
    return alter_each(self, table, names, exec, [&](PyObject* name) {
        return join({text<"ALTER TABLE ">(), quoted_name(path, table, "Pms_TableName"), text<" DROP INDEX ">(),
                     quoted_name(path, name, "Pobj_IndexNameList"), text<";">()});
    });
}

}  // namespace tessulk
