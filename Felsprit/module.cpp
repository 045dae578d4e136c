// The module Felsprit: AES encryption and decryption done by the server a
// controller is connected to.
#include "felsprit.hpp"

namespace felsprit {
namespace {

using namespace bv;

void body(ModuleBody& m) {
    m.import_from("Brevanto.Tessulk", {"CLASS_Tessulk"});
    Ref str = m.global("str");
    ClassBuilder c(m, "CLASS_Felsprit");
    c.def<init>("__init__", {"self", {"Pobj_Tessulk", m.global("CLASS_Tessulk")}});
    c.def<CUF_AESb64_Encrypt>("CUF_AESb64_Encrypt", {"self", {"Pms_Content", str}, {"Pms_AES_CODE", str}}, str);
    c.def<CUF_AESb64_Decrypt>("CUF_AESb64_Decrypt", {"self", {"Pms_Content", str}, {"Pms_AES_CODE", str}}, str);
    m.set("CLASS_Felsprit", c.finish());
}

}  // namespace
}  // namespace felsprit

BV_MODULE(Felsprit, felsprit::body)
