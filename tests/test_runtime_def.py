"""Module bodies written against the runtime: a method registered with a parameter list of another
length than its C++ body takes does not compile (instead of failing at import), and a C++ exception
that is no Python error becomes one where the body returns to the interpreter. Compiles small module
bodies against the runtime with the compiler the package is built with."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from concurrent.futures import ThreadPoolExecutor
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


THROWING = """
#include "body.hpp"
#include <stdexcept>
using namespace bv;
Ref standard(Frame, PyObject*) { throw std::length_error("vector too long: \\xff"); }
Ref other(Frame, PyObject*) { throw 42; }
void body(ModuleBody& m) {
    ClassBuilder c(m, "C");
    c.def<standard>("standard", {"self"});
    c.def<other>("other", {"self"});
    m.set("C", c.finish());
    if (PyDict_GetItemString(PyImport_GetModuleDict(), "throw_in_body")) throw std::runtime_error("in the body");
}
BV_MODULE(throwing, body)
"""


@pytest.fixture(scope="module")
def throwing(tmp_path_factory):
    """The directory of the module `throwing`, built with the runtime's sources."""
    out = tmp_path_factory.mktemp("throwing")
    (out / "throwing.cpp").write_text(THROWING)
    sources = [out / "throwing.cpp", *sorted(RUNTIME.glob("*.cpp"))]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # (the sanitizer run preloads its runtime)
    flags = ["-std=c++20", "-fPIC", "-fvisibility=hidden", "-I", str(RUNTIME), "-I", sysconfig.get_paths()["include"]]

    def compile_one(source):
        obj = out / (source.stem + ".o")
        res = subprocess.run(["g++", *flags, "-c", str(source), "-o", str(obj)], capture_output=True, text=True,
                             env=env, timeout=300)
        assert res.returncode == 0, res.stderr[-2000:]
        return str(obj)

    with ThreadPoolExecutor(len(sources)) as pool:
        objects = list(pool.map(compile_one, sources))
    module = out / ("throwing" + sysconfig.get_config_var("EXT_SUFFIX"))
    res = subprocess.run(["g++", "-shared", *objects, "-o", str(module)], capture_output=True, text=True, env=env,
                         timeout=300)
    assert res.returncode == 0, res.stderr[-2000:]
    return out


# (a module whose body fails is not left in sys.modules)
@pytest.mark.parametrize("code, printed", [
    ("import throwing; throwing.C().standard()", "SystemError: vector too long: \ufffd"),  # what() need not be UTF-8
    ("import throwing; throwing.C().other()", "SystemError: unknown C++ exception"),
    ("sys.modules['throw_in_body'] = sys; import throwing", "SystemError: in the body, not imported"),
], ids=["standard exception", "any other", "in the module body"])
def test_cpp_exceptions_become_python_errors_at_the_boundary(throwing, code, printed):
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        try:
            exec(sys.argv[2])
        except BaseException as e:
            print("%s: %s%s" % (type(e).__name__, e, "" if "throwing" in sys.modules else ", not imported"))
    """)
    res = subprocess.run([sys.executable, "-c", script, str(throwing), code], capture_output=True, text=True,
                         timeout=60)
    assert (res.returncode, res.stdout) == (0, printed + "\n"), res.stderr[-2000:]
