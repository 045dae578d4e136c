"""The __code__ of the package's methods is made on first use from the module's __file__ or, when that
is gone, the function's __module__; both can be deleted or replaced from Python first. Each case runs
in a child interpreter: the module is changed, and a crash shows as a signal."""

import subprocess
import sys
import textwrap

import pytest


@pytest.mark.parametrize("change, filename", [
    ("del f.__module__", "<unknown>"),
    ("f.__module__ = None", "<unknown>"),
    ("f.__module__ = 5", "<unknown>"),
    ("f.__module__ = 'elsewhere'", "elsewhere"),
])
def test_code_without_the_module_file(change, filename):
    code = textwrap.dedent(f"""
        import inspect
        import Brevanto.Felsprit as m
        f = m.CLASS_Felsprit.CUF_AESb64_Encrypt
        del m.__file__
        {change}
        print(f.__code__.co_filename, f.__code__.co_varnames, inspect.signature(f))
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/", timeout=60)
    assert (res.returncode, res.stderr) == (0, "")
    assert res.stdout == (f"{filename} ('self', 'Pms_Content', 'Pms_AES_CODE') "
                          "(self, Pms_Content: str, Pms_AES_CODE: str) -> str\n")
