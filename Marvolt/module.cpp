// The module Marvolt: query results rendered as JSON text.
#include "marvolt.hpp"

namespace marvolt {
namespace {

using namespace bv;

void hierarchy_modes(ModuleBody& m) {
    // CUF_HierarchyToJSON reads these members from the module global at each call and compares the
    // mode argument with them by equality.
    m.set("ENUM_HierarchyMode", enumeration(m, "ENUM_HierarchyMode", m.global("IntEnum"),
                                            {{"cE_HIER_TwoLevel", 2},
                                             {"cE_HIER_ThreeLevel", 3},
                                             {"cE_HIER_InfiniteTree", 9}}));
}

void json_encoder(ModuleBody& m) {
    Ref any = m.global("Any");
    // The encoder is a subclass of json.JSONEncoder whose default is encoder_default. stdjson.cpp
    // checks that it still has exactly this shape before writing JSON natively.
    ClassBuilder c(m, "MySQLJSONEncoder", {getattr<"JSONEncoder">(m.global("json"))});
    c.def<encoder_default>("default", {"self", {"obj", any}}, any);
    m.set("MySQLJSONEncoder", c.finish());
}

void renderer(ModuleBody& m) {
    Ref str = m.global("str"), any = m.global("Any"), list = m.global("List");
    Ref list_str = getitem(list, str);
    Ref list_list_str = getitem(list, getitem(list, str));
    // This default matches the fallbacks name_or uses, so leaving the argument out gives the same
    // keys as passing too few names.
    Ref children_names = new_list();
    append(children_names, text<"DETAILS">());
    append(children_names, text<"SUB_DETAILS">());

    // The methods call self.CUF_str_big5 and self.CUF_utf8 and read self.CUobj_Conn, none of which
    // are defined in this class body.
    ClassBuilder c(m, "CLASS_Marvolt", {m.global("CLASS_Tessulk")});
    c.def<init>("__init__", {"self"});
    c.def<CUF_DataSetToJSON>("CUF_DataSetToJSON", {"self", {"Pms_SQL", str}}, str,
                             {"完全繞過父類別控制機制。",
                              "直接承襲父類別 CUF_DB_OpenSQL 核心靈魂，利用 self.CUF_str_big5 進行編碼欺騙。",
                              "100% 確保 LIKE 搜尋結果精準、不漏筆、不噴 1267 錯誤。"});
    c.def<CUF_HierarchyToJSON>("CUF_HierarchyToJSON",
                               {"self",
                                {"PmE_Mode", m.global("ENUM_HierarchyMode")},
                                {"Pmsa_SQLs", list_str},
                                {"Pmsa_KeyFields", list_list_str},
                                {"Pmsa_ParentKeyFields", list_list_str},
                                {"Pmsa_ChildrenNames", list_str, children_names},
                                {"Pobj_RootParentValue", any, Py_None},
                                {"Pmsa_HideFields", list_str, Py_None}},
                               str, {"全能大一統 Hierarchy 組合器（商用複合主鍵 + 舊資料庫特殊符號 ™ 崩潰防護完全體）。"});
    m.set("CLASS_Marvolt", c.finish());
}

// Imports come first because later steps read json, IntEnum, Any and List as globals. The enum
// must exist before renderer uses it as an annotation. The encoder class must exist before
// prepare_json_text.
void body(ModuleBody& m) {
    m.import("json");
    m.import_from("datetime", {"datetime", "date"});
    m.import_from("typing", {"Any", "List", "Dict", "Optional"});
    m.import_from("enum", {"IntEnum"});
    // Level 1 makes this a relative import from the enclosing package.
    m.import_from("Tessulk", {"CLASS_Tessulk"}, 1);
    prepare_tree(m);
    hierarchy_modes(m);
    json_encoder(m);
    prepare_json_text(m);
    renderer(m);
}

}  // namespace
}  // namespace marvolt

BV_MODULE(Marvolt, marvolt::body)
