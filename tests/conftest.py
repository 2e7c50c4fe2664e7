"""Puts the build under test on sys.path and sets the hypothesis profiles.

FENWOK_BUILD names the folder that holds the built _fenwok (default
build/site, the pip-installed build); where it holds no fenwok package, the
one in src/ is used.
"""

import os
import pathlib
import sys

import hypothesis

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("FENWOK_BUILD", ROOT / "build" / "site")).resolve()
sys.path.insert(0, str(BUILD))
if not (BUILD / "fenwok").is_dir():
    sys.path.insert(1, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tests"))

hypothesis.settings.register_profile("ci", max_examples=2000, deadline=None, derandomize=True)
hypothesis.settings.register_profile("dev", max_examples=200, deadline=None)
hypothesis.settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "dev"))


def pytest_configure(config):
    config.addinivalue_line("markers", "kernel: bit-exact kernel tests, also run on other builds")


def pytest_report_header(config):
    import numpy

    import _fenwok

    return [
        f"_fenwok: {_fenwok.__file__}",
        f"python {sys.version.split()[0]}, numpy {numpy.__version__}, hypothesis {hypothesis.__version__}",
    ]
