"""Each built module exports one symbol, its PyInit_<module>: nothing of the C++ library or of the
package's runtime can clash with another library loaded into the same process."""

import importlib.util
import subprocess
from pathlib import Path

import pytest

MODULES = ["Brevanto.Tessulk", "Brevanto.Quillast", "Brevanto.Marvolt", "Brevanto.Felsprit",
           "Brevanto.Dornwick", "ulid"]


@pytest.mark.parametrize("module", MODULES)
def test_module_exports_only_its_init_function(module):
    # Found, not imported: Dornwick needs paramiko to import, and what it exports does not.
    path = Path(importlib.util.find_spec(module).origin)
    assert path.suffix == ".so"
    listed = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True,
                            check=True).stdout
    exported = [line.split()[-1] for line in listed.splitlines() if line.strip()]
    assert exported == ["PyInit_" + module.rpartition(".")[2]]
