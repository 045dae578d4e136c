// The module Quillast: the JSON table mapper.
#include "own.hpp"
#include "quillast.hpp"

namespace quillast {
namespace {

using namespace bv;

// Builds the Python class CLASS_Quillast: it first makes the typing annotations, then declares the
// class attributes with their defaults, then binds each method name to its C++ body with parameter
// names, annotations, defaults and any docstring lines.
void mapper(ModuleBody& m) {
    Ref str = m.global("str"), int_ = m.global("int"), bool_ = m.global("bool"), any = m.global("Any");
    Ref dict = m.global("Dict"), list = m.global("List");
    // Dict[str, Any] annotates a single row, such as create_table's sample_row or restore_row's
    // row and result, and is the element type of the rows list on the next line.
    Ref row = getitem(dict, tuple(str, any));                              // Dict[str, Any]
    Ref rows = getitem(list, row);                                         // List[Dict[str, Any]]
    // The annotation for a whole JSON document. It is taken by CUF_json_to_mysql and
    // CUF_Export_json and returned by CUF_mysql_to_json.
    Ref document = getitem(m.global("Union"), tuple(dict, list));          // Union[Dict, List]

    ClassBuilder c(m, "CLASS_Quillast");
    c.annotate("CVobj_ZConn", m.global("Connection"));
    // gen_table_name uses the base62 suffix only while this equals "base62". Any other value makes
    // it use the ULID suffix.
    c.annotate("USE_ID_MODE", str, text<"base62">());
    // CHARSET is pasted into every CREATE TABLE as DEFAULT CHARSET. It has the same default as the
    // charset parameter of __init__.
    c.annotate("CHARSET", str, text<"utf8mb4">());
    c.def<init>("__init__", {"self", {"Pobj_ZConn", m.global("Connection")}, {"charset", str, text<"utf8mb4">()}});
    c.def<CUF_str_big5>("CUF_str_big5", {"self", "Pobj_DataSet"});
    c.def<CUF_str_utf8>("CUF_str_utf8", {"self", "Pobj_DataSet"});
    c.def<CUF_is_utf8>("CUF_is_utf8", {"self", {"text", str}}, bool_);
    c.def<CUF_try_fix_encoding>("CUF_try_fix_encoding", {"self", {"text", str}}, str,
                                {"嘗試將來源非 UTF-8 的字串修正為 UTF-8。", "原理：",
                                 "- 把 text encode 回 bytes（避免錯字碼噴例外）",
                                 "- 再依 Big5/CP950/Latin1 試 decode 成正確中文字"});
    // nullptr leaves length unannotated with a default of 10. gen_table_name passes 10 explicitly,
    // so the default matters only to direct callers.
    c.def<gen_base62_id>("_gen_base62_id", {"self", {"length", nullptr, integer<10>()}}, str);
    c.def<gen_ulid_short>("_gen_ulid_short", {"self", {"length", nullptr, integer<10>()}}, str);
    c.def<gen_table_name>("gen_table_name", {"self", {"base", str}}, str);
    c.def<infer_mysql_type>("infer_mysql_type", {"self", {"value", any}}, str);
    c.def<sanitize_colname>("_sanitize_colname", {"self", {"name", str}}, str);
    c.def<create_table>("create_table", {"self", {"table_name", str}, {"sample_row", row}});
    c.def<insert_rows>("insert_rows", {"self", {"table", str}, {"rows", rows}});
    c.def<process_value>("process_value", {"self", {"parent_table", str}, {"key", str}, {"value", any}}, any);
    c.def<CUF_json_to_mysql>("CUF_json_to_mysql", {"self", {"table_name", str}, {"json_data", document}});
    c.def<CUF_jsonContent_to_mysql>("CUF_jsonContent_to_mysql",
                                    {"self", {"Pms_TableName", str}, {"Pms_Json_Content", str}}, nullptr,
                                    {"提供 JSON 原始字串，一次匯入至 MySQL。",
                                     "內部自動 json.loads()，並呼叫原本的 CUF_json_to_mysql()。"});
    c.def<load_table_rows>("load_table_rows", {"self", {"table_name", str}}, rows);
    c.def<restore_value>("restore_value", {"self", {"value", any}}, any);
    c.def<restore_row>("restore_row", {"self", {"row", row}}, row);
    c.def<CUF_mysql_to_json>("CUF_mysql_to_json", {"self", {"table_name", str}}, document);
    // Pmi_Ident, default 2, reaches CUF_Export_json as its indent argument.
    c.def<CUF_Export_json>("CUF_Export_json",
                           {"self", {"Pobj_json_DataSet", document}, {"Pmi_Ident", int_, integer<2>()}});
    // With the defaults, Build("orders") writes to "orders_dict" on a MEMORY engine. A blank or
    // whitespace-only dictionary name falls back to that name, and passing False selects InnoDB.
    c.def<CUF_RelDict_Build>("CUF_RelDict_Build",
                             {"self", {"Pms_Json_TableName", str}, {"Pms_Dict_TableName", str, text<"">()},
                              {"PmB_IsMemTable", bool_, Py_True}},
                             nullptr,
                             {"建立關聯字典表 (預設為 MEMORY table)：",
                              "- 若 Pms_Dict_TableName 空白，會用 Pms_Json_TableName + \"_dict\"",
                              "- 會遞迴掃描 parent->child 的 @childtable 標記",
                              "- 對每個 child table 取 sample 欄位，寫入 dict"});
    c.def<CUF_RelDict_Remove>("CUF_RelDict_Remove", {"self", {"Pms_Dict_TableName", str}});
    c.def<CUF_RelDict_FindTable>("CUF_RelDict_FindTable",
                                 {"self", {"Pms_Json_TableName", str}, {"Pms_KeyName", str},
                                  {"Pms_Dict_TableName", str, text<"">()}});
    c.def<CUF_RelDict_FindKeys>("CUF_RelDict_FindKeys",
                                {"self", {"Pms_Json_TableName", str}, {"Pms_Dict_TableName", str, text<"">()}});
    c.def<CUF_RemoveJsonTable>("CUF_RemoveJsonTable", {"self", {"table_name", str}});
    Ref cls = c.finish();
    // These registrations need the finished class from c.finish(), so they must follow it.
    // CUF_str_big5 is marked carrier_write and CUF_str_utf8 carrier_read.
    register_own_methods(cls, OwnMethod::carrier_write, {"CUF_str_big5"});
    register_own_methods(cls, OwnMethod::carrier_read, {"CUF_str_utf8"});
    m.set("CLASS_Quillast", cls);
}

void body(ModuleBody& m) {
    m.import("os");
    m.import("base64");
    m.import("ulid");
    m.import("json");
    m.import("uuid");
    m.import("pymysql");
    m.import_from("pymysql.connections", {"Connection"});
    m.import_from("typing", {"Any", "Dict", "List", "Union"});
    // mapper reads Connection, Any, Dict, List and Union from the module globals, so it must run
    // after the imports above.
    mapper(m);
}

}  // namespace
}  // namespace quillast

BV_MODULE(Quillast, quillast::body)
