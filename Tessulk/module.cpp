// The module Tessulk: the database controller.
#include "own.hpp"
#include "tessulk.hpp"

namespace tessulk {
namespace {

using namespace bv;

// Defines four IntEnum types. ENUM_DB_CHARSET counts from 0, so each value indexes the matching
// name in kCharsets; the other three start at 1.
void enumerations(ModuleBody& m) {
    // IntEnum must already be imported, which is why body runs enumerations after its imports.
    Ref base = m.global("IntEnum");
    m.set("ENUM_DB_CHARSET", enumeration(m, "ENUM_DB_CHARSET", base,
                                         {{"cE_DBCS_ascii", 0},
                                          {"cE_DBCS_big5", 1},
                                          {"cE_DBCS_binary", 2},
                                          {"cE_DBCS_cp1250", 3},
                                          {"cE_DBCS_gb2312", 4},
                                          {"cE_DBCS_gbk", 5},
                                          {"cE_DBCS_latin1", 6},
                                          {"cE_DBCS_latin2", 7},
                                          {"cE_DBCS_latin5", 8},
                                          {"cE_DBCS_latin7", 9},
                                          {"cE_DBCS_utf16", 10},
                                          {"cE_DBCS_utf16le", 11},
                                          {"cE_DBCS_utf32", 12},
                                          {"cE_DBCS_utf8mb3", 13},
                                          {"cE_DBCS_utf8mb4", 14}}));
    // engine_name maps Memory and MyISAM by name and sends Standard to InnoDB by default.
    m.set("ENUM_TABLE_TYPE", enumeration(m, "ENUM_TABLE_TYPE", base,
                                         {{"cE_TABTP_Standard", 1}, {"cE_TABTP_Memory", 2}, {"cE_TABTP_MyISAM", 3}}));
    // type_text has one branch per member here; a member added without its own branch would write
    // no SQL type.
    m.set("ENUM_FIELD_TYPE", enumeration(m, "ENUM_FIELD_TYPE", base,
                                         {{"cE_FLDTP_INT", 1},
                                          {"cE_FLDTP_VARCHAR", 2},
                                          {"cE_FLDTP_FLOAT", 3},
                                          {"cE_FLDTP_DATETIME", 4},
                                          {"cE_FLDTP_TEXT", 5}}));
    m.set("ENUM_INDEX_TYPE", enumeration(m, "ENUM_INDEX_TYPE", base,
                                         {{"cE_IDX_Normal", 1},
                                          {"cE_IDX_Unique", 2},
                                          {"cE_IDX_FullText", 3},
                                          {"cE_IDX_Spatial", 4}}));
}

// Defines three record types. Each field is a name and an annotation, with an optional third entry
// as its default; in each record the fields without a default come first.
void records(ModuleBody& m) {
    Ref str = m.global("str"), int_ = m.global("int"), bool_ = m.global("bool"), list = m.global("list");
    Ref optional = m.global("Optional");
    // Optional[int] and Optional[Any] are built by subscripting the imported typing names.
    Ref optional_int = getitem(optional, int_);
    Ref optional_any = getitem(optional, m.global("Any"));
    // Field definitions read by column_line. Only ms_Name and mE_Type must be given; the defaults
    // describe a nullable column that is not a key, not unique and has no DEFAULT clause.
    m.set("STRU_DEF_Fields", record(m, "STRU_DEF_Fields",
                                    {{"ms_Name", str},
                                     {"mE_Type", m.global("ENUM_FIELD_TYPE")},
                                     {"mi_Length", optional_int, Py_None},
                                     {"mB_PrimaryKey", bool_, Py_False},
                                     {"mB_AutoInc", bool_, Py_False},
                                     {"mB_Nullable", bool_, Py_True},
                                     {"mU_Default", optional_any, Py_None},
                                     {"mB_Unique", bool_, Py_False}}));
    Ref index_type = m.global("ENUM_INDEX_TYPE");
    // Index definitions read by CUF_INDEX_Create, which uses ms_IndexName, obj_FieldList and
    // mE_IndexType. The default cE_IDX_Normal becomes a plain INDEX.
    m.set("STRU_DEF_Index", record(m, "STRU_DEF_Index",
                                   {{"ms_IndexName", str},
                                    {"obj_FieldList", list},
                                    {"mE_IndexType", index_type, getattr<"cE_IDX_Normal">(index_type)},
                                    {"mB_Unique", bool_, Py_False},
                                    {"mB_FullText", bool_, Py_False},
                                    {"mB_Spatial", bool_, Py_False}}));
    // Connection settings read by CUF_DB_OpenConn; the defaults equal the ones init puts on self.
    m.set("STRU_mySQLDBInfo", record(m, "STRU_mySQLDBInfo",
                                     {{"ms_DB_HostIP", str, text<"127.0.0.1">()},
                                      {"mi_DB_Port", int_, integer<3306>()},
                                      {"ms_DB_Name", str, text<"">()},
                                      {"ms_User", str, text<"">()},
                                      {"ms_Password", str, text<"">()}}));
}

// Builds CLASS_Tessulk. Each def binds a C++ function to a method name with its parameter list,
// followed by an optional return annotation and docstring. A parameter is a bare name, a name with
// an annotation, or a name with an annotation and a default.
void controller(ModuleBody& m) {
    Ref object = m.global("object"), str = m.global("str"), int_ = m.global("int"), bool_ = m.global("bool");
    Ref list = m.global("list");
    Ref charset = m.global("ENUM_DB_CHARSET");
    // tuple[object, object] is the return annotation of the two OpenSQL methods, whose results
    // clock.cpp unpacks as cursor and row.
    Ref pair = getitem(m.global("tuple"), tuple(object, object));

    ClassBuilder c(m, "CLASS_Tessulk");
    c.def<init>("__init__", {"self"});
    // Has no default, so a charset must always be passed; CUF_OpenConnection_DBCS passes its own
    // charset argument.
    c.def<CUF_SET_Charset>("CUF_SET_Charset", {"self", {"PmE_DB_Charset", charset}});
    // The parameter name PmE_DB_CHARSET is the keyword CUF_OpenConnection passes by name, so both
    // spellings must stay equal.
    c.def<CUF_OpenConnection_DBCS>("CUF_OpenConnection_DBCS",
                                   {"self", {"Pms_DB_HostIP", str}, {"Pmi_DB_Port", int_}, {"Pms_DB_Name", str},
                                    {"Pms_User", str}, {"Pms_Password", str}, {"PmE_DB_CHARSET", charset}},
                                   object);
    // No parameter is annotated, and the charset is fixed to utf8mb3 inside.
    c.def<CUF_OpenConnection>("CUF_OpenConnection",
                              {"self", "Pms_DB_HostIP", "Pmi_DB_Port", "Pms_DB_Name", "Pms_User", "Pms_Password"},
                              object);
    c.def<CUF_DB_OpenConn>("CUF_DB_OpenConn", {"self", {"Pstru_mySQLDBInfo", m.global("STRU_mySQLDBInfo")}}, object);
    // The None default selects the branch that closes self.CUobj_Conn. The nullptr entries leave
    // the parameter and the return unannotated.
    c.def<CUF_DB_CloseConn>("CUF_DB_CloseConn", {"self", {"Pobj_Connection", nullptr, Py_None}}, nullptr,
                            {"關閉資料庫連線。若傳入特定連線則關閉該連線，否則關閉 self.CUobj_Conn"});
    c.def<CUF_DB_GetConnection>("CUF_DB_GetConnection", {"self"}, object);
    // The plain and _utf8 variants share a signature; they differ only in the send kind registered
    // after finish.
    c.def<CUF_DB_OpenSQL>("CUF_DB_OpenSQL", {"self", {"Pobj_Connection", object}, {"Pms_SQL", str}}, pair);
    c.def<CUF_DB_OpenSQL_utf8>("CUF_DB_OpenSQL_utf8", {"self", {"Pobj_Connection", object}, {"Pms_SQL", str}}, pair);
    c.def<CUF_DB_CloseSQL>("CUF_DB_CloseSQL", {"self", {"Pobj_Query", object}}, nullptr,
                           {"關閉特定的 SQL 查詢游標，釋放遠端伺服器上的快取資源"});
    c.def<CUF_DB_FETCH>("CUF_DB_FETCH", {"self", {"Pobj_Query", object}}, object);
    // Both names take an unannotated query and declare no return.
    c.def<CUF_DB_Next>("CUF_DB_Next", {"self", "Pobj_Query"});
    c.def<CUF_Next>("CUF_Next", {"self", "Pobj_Query"});
    c.def<CUF_DB_ExecSQL>("CUF_DB_ExecSQL", {"self", {"Pobj_Connection", object}, {"Pms_SQL", str}}, object);
    c.def<CUF_DB_ExecSQL_utf8>("CUF_DB_ExecSQL_utf8", {"self", "Pobj_Connection", "Pms_SQL"}, object);
    c.def<CUF_DB_RecordCount>("CUF_DB_RecordCount", {"self", {"Pobj_Query", object}}, int_);
    c.def<CUF_DB_RECCOUNT>("CUF_DB_RECCOUNT", {"self", "Pobj_Query"}, int_);
    c.def<CUF_DB_Eof>("CUF_DB_Eof", {"self", {"Pobj_Query", object}}, bool_);
    c.def<CUF_Eof>("CUF_Eof", {"self", {"Pobj_Query", object}}, bool_);
    c.def<CUF_str_utf8>("CUF_str_utf8", {"self", {"Pobj_DataSet", object}}, str);
    c.def<CUF_utf8>("CUF_utf8", {"self", {"Pobj_DataSet", object}}, str);
    // One docstring is shared by both big5 conversions, which make the same to_carrier call.
    const Doc big5_doc = {"將輸入字串轉為 big5 bytes，再以 latin1 形式包成 str。", "用於將字串安全地寫入 Big5 編碼的資料庫或檔案。"};
    c.def<CUF_str_big5>("CUF_str_big5", {"self", {"Pobj_DataSet", object}}, str, big5_doc);
    c.def<CUF_big5>("CUF_big5", {"self", {"Pobj_DataSet", object}}, str, big5_doc);
    // The first parameter is the row, under the name Pobj_DataSet; CUF_GET_BLOB forwards its
    // Pobj_Query positionally into that slot.
    c.def<CUF_GetBlobField>("CUF_GetBlobField",
                            {"self", {"Pobj_DataSet", object}, {"Pms_BlobFieldName", str}, {"Pms_FileName", str}});
    c.def<CUF_GET_BLOB>("CUF_GET_BLOB", {"self", "Pobj_Query", "Pms_BlobFieldName", "Pms_FileName"});
    // The order table, condition, field, file matches the C++ function, so Pms_QUERY becomes the
    // WHERE condition.
    c.def<CUF_SetBlobField>("CUF_SetBlobField", {"self", {"Pobj_Query", object}, {"Pms_TableName", str},
                                                 {"Pms_QUERY", str}, {"Pms_BlobFieldName", str}, {"Pms_FileName", str}});
    c.def<CUF_SET_BLOB>("CUF_SET_BLOB", {"self", "Pobj_Query", {"Pms_TableName", str}, {"Pms_QUERY", str},
                                         {"Pms_BlobFieldName", str}, {"Pms_FileName", str}});
    // CUF_Table_Find is what CUF_TABLE_Create and alter_each consult before they drop or alter.
    c.def<CUF_Table_Find>("CUF_Table_Find", {"self", {"Pms_TableName", str}}, bool_, {"檢查資料表是否存在"});
    c.def<CUF_Table_Drop>("CUF_Table_Drop", {"self", {"Pms_TableName", str}}, bool_, {"刪除資料表，成功時回傳 True"});
    c.def<CUF_Table_List>("CUF_Table_List", {"self", {"Pobj_TableNameList", list}}, bool_,
                          {"將所有資料表名稱寫進 Pobj_TableNameList"});
    // PmB_ExecSQL defaults to True, so a call with only type, name and fields already runs the
    // CREATE; PmB_ForceCreate adds dropping an existing table first.
    c.def<CUF_TABLE_Create>("CUF_TABLE_Create",
                            {"self", {"PmE_TableType", m.global("ENUM_TABLE_TYPE")}, {"Pms_TableName", str},
                             {"Pobj_FieldsList", getitem(list, m.global("STRU_DEF_Fields"))},
                             {"PmB_ExecSQL", bool_, Py_True}, {"PmB_ForceCreate", bool_, Py_False}},
                            str);
    // Both index methods run their statements by default and return the list of SQL texts.
    c.def<CUF_INDEX_Create>("CUF_INDEX_Create",
                            {"self", {"Pms_TableName", str}, {"Pobj_IndexList", getitem(list, m.global("STRU_DEF_Index"))},
                             {"PmB_ExecSQL", bool_, Py_True}},
                            list, {"建立 index，可一次建立多個。", "回傳所有 SQL 字串（list）"});
    c.def<CUF_INDEX_Drop>("CUF_INDEX_Drop",
                          {"self", {"Pms_TableName", str}, {"Pobj_IndexNameList", list}, {"PmB_ExecSQL", bool_, Py_True}},
                          list, {"刪除 index，可一次刪多個。", "回傳 SQL 字串 list。"});
    // The three separators are annotated str, and a value of another type reaching literal_text
    // raises TypeError.
    c.def<CUF_GetServerDateTime>(
        "CUF_GetServerDateTime",
        {"self", {"Pms_SEPCHAR_DATE", str}, {"Pms_SEPCHAR_TIME", str}, {"Pms_SEPERATOR", str}});
    // The flag is compared with True, so only a value equal to True gives the "/", ":" and " "
    // separators.
    c.def<CUF_GetServerDateTime1>("CUF_GetServerDateTime1", {"self", {"PmB_DELIMITER", bool_}});
    c.def<CUF_GetServerDateTime2>("CUF_GetServerDateTime2", {"self"});
    c.def<CUF_GetServerDate>("CUF_GetServerDate", {"self", {"Pms_DELIMITER", str}});
    c.def<CUF_GetServerTime>("CUF_GetServerTime", {"self", {"Pms_DELIMITER", str}});
    // Pmi_TimeSecond is annotated int, but CUF_AddTime takes any value and pastes its str bare
    // only when it reads as a number.
    c.def<CUF_AddTime>("CUF_AddTime", {"self", {"Pms_DateTime", str}, {"Pmi_TimeSecond", int_}}, str);
    c.def<CUF_AddTime_Current>("CUF_AddTime_Current", {"self", {"Pmi_TimeSecond", int_}}, str);
    // finish yields the class object. The registrations below need that object, so they come after
    // finish and before the class is stored in the module.
    Ref cls = c.finish();
    // The two big5 names are registered as carrier writers and the two utf8 names as carrier
    // readers, matching to_carrier and from_carrier in big5.cpp.
    register_own_methods(cls, OwnMethod::carrier_write, {"CUF_str_big5", "CUF_big5"});
    register_own_methods(cls, OwnMethod::carrier_read, {"CUF_str_utf8", "CUF_utf8"});
    // The plain OpenSQL and ExecSQL pair is registered as send_converted, and the _utf8 pair as
    // send_as_is.
    register_own_methods(cls, OwnMethod::send_converted, {"CUF_DB_OpenSQL", "CUF_DB_ExecSQL"});
    register_own_methods(cls, OwnMethod::send_as_is, {"CUF_DB_OpenSQL_utf8", "CUF_DB_ExecSQL_utf8"});
    m.set("CLASS_Tessulk", cls);
}

// The order is required: enumerations needs IntEnum, records needs the field and index enums, and
// controller needs the enums and STRU_mySQLDBInfo.
void body(ModuleBody& m) {
    // os is read by CUF_SetBlobField for os.path.getsize.
    m.import("os");
    // Bound under the name Gobj_pymysql, which CUF_OpenConnection_DBCS looks up as a module
    // global.
    m.import("pymysql", "Gobj_pymysql");
    m.import_from("enum", {"IntEnum"});
    m.import_from("dataclasses", {"dataclass"});
    m.import_from("typing", {"Optional", "Any"});
    enumerations(m);
    records(m);
    controller(m);
}

}  // namespace
}  // namespace tessulk

// Registers the module Tessulk, with body as the code that fills it.
BV_MODULE(Tessulk, tessulk::body)
