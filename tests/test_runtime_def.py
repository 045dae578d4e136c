"""A method registered with a parameter list of another length than its C++ body takes does not
compile (instead of failing at import). Compiles a small module body against the runtime's headers
with the compiler the package is built with."""

import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

RUNTIME = Path(__file__).resolve().parent.parent / "runtime"

SOURCE = """
#include "body.hpp"
using namespace bv;
Ref two(Frame, PyObject*, PyObject*) { return none(); }
void body(ModuleBody& m) {
    ClassBuilder c(m, "C");
    c.def<two>("two", {PARAMS});
}
"""


@pytest.mark.parametrize("params, compiles", [
    ('"self", "a"', True),
    ('"self"', False),
    ('"self", {"a", nullptr}, "b"', False),
], ids=["as many", "fewer", "more"])
def test_parameter_list_must_match_the_body(tmp_path, params, compiles):
    compiler = shutil.which("g++")
    assert compiler, "g++ builds the package"
    source = tmp_path / "def.cpp"
    source.write_text(SOURCE.replace("PARAMS", params))
    res = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-I", str(RUNTIME),
                          "-I", sysconfig.get_paths()["include"], str(source)],
                         capture_output=True, text=True, timeout=120)
    if compiles:
        assert res.returncode == 0, res.stderr
    else:
        assert res.returncode != 0
        assert "the parameter list and the method body differ in length" in res.stderr
