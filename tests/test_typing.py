"""Type information: the _fenwok stub matches the module, and mypy --strict passes on the package and the README."""

import ast
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _fenwok
import fenwok

ROOT = pathlib.Path(__file__).resolve().parents[1]
PACKAGE = pathlib.Path(fenwok.__file__).parent
MODULE_DIR = pathlib.Path(_fenwok.__file__).parent
INSTALLED = PACKAGE.parent == MODULE_DIR  # the package comes from the pip-installed build
STUB = MODULE_DIR / "_fenwok.pyi" if INSTALLED else ROOT / "src" / "_fenwok.pyi"

ANNOTATION = {"_Int": "typing.SupportsInt | typing.SupportsIndex", "_Float": "typing.SupportsFloat | typing.SupportsIndex"}


def stub_signatures():
    """{name: [signature text as pybind11 writes it, one per overload in order]} from the stub."""
    sigs = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            a = node.args
            assert not (a.args or a.kwonlyargs or a.vararg or a.kwarg or a.defaults), f"{node.name}: positional-only only"
            params = [f"arg{k}: {ANNOTATION[p.annotation.id]}" for k, p in enumerate(a.posonlyargs)]
            assert ast.unparse(node.returns) == "None"
            sigs.setdefault(node.name, []).append("(" + ", ".join(params) + ") -> None")
    return sigs


def test_stub_matches_the_module_signatures():
    sigs = stub_signatures()
    assert set(sigs) == {k for k in vars(_fenwok) if not k.startswith("_")}
    for name, overloads in sigs.items():
        doc = getattr(_fenwok, name).__doc__
        found = re.findall(rf"^(?:\d+\. )?{name}(\(.*\) -> None)$", doc, flags=re.M)
        assert found == overloads, name


@pytest.mark.skipif(not INSTALLED, reason="the package is not from the pip-installed build")
def test_install_carries_the_type_information():
    assert (MODULE_DIR / "_fenwok.pyi").read_text() == (ROOT / "src" / "_fenwok.pyi").read_text()
    assert (PACKAGE / "py.typed").is_file()


# dask ships py.typed without annotating dask.array, so its calls are excused;
# shapely (in a README example), scipy (the sparse matrices), astropy and
# regions (the WCS grids and the regions' shapes) ship no type information
# that mypy reads.
MYPY_CONFIG = """\
[mypy]
strict = True
untyped_calls_exclude = dask
[mypy-dask.*]
implicit_reexport = True
[mypy-shapely.*]
ignore_missing_imports = True
[mypy-scipy.*]
ignore_missing_imports = True
[mypy-astropy.*]
ignore_missing_imports = True
[mypy-regions.*]
ignore_missing_imports = True
"""


def test_mypy_strict_on_the_package_stub_and_readme_examples(tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), flags=re.S)
    assert len(blocks) >= 3
    examples = []
    for i, code in enumerate(blocks):
        examples.append(tmp_path / f"readme_{i}.py")
        examples[-1].write_text(code)
    (tmp_path / "mypy.ini").write_text(MYPY_CONFIG)
    # The package and stub are checked where the tests import them from.
    path = [str(MODULE_DIR)] if INSTALLED else [str(ROOT / "src"), str(MODULE_DIR)]
    env = dict(os.environ, MYPYPATH=os.pathsep.join(path))
    cmd = [sys.executable, "-m", "mypy", "--config-file", str(tmp_path / "mypy.ini"),
           "--cache-dir", str(ROOT / "build" / "mypy-cache"), str(PACKAGE), str(STUB), *map(str, examples)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
