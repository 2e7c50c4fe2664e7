"""A sub-interpreter's import of _fenwok, shared by tests/test_hardening.py and tools/stress_calls.py."""

from concurrent import interpreters


def sub_interpreter_import(path):
    """Import _fenwok in a fresh sub-interpreter with `path` (a list) first on its sys.path.

    Returns the ExecutionFailed info of the failed import, or None where the import succeeded.
    A failed import must leave nothing half-done behind in the sub-interpreter.
    """
    interp = interpreters.create()
    try:
        interp.exec(f"import sys; sys.path[:0] = {list(path)!r}")
        try:
            interp.exec("import _fenwok")
        except interpreters.ExecutionFailed as e:
            info = e.excinfo
        else:
            return None
        interp.exec("import sys; assert '_fenwok' not in sys.modules")
        return info
    finally:
        interp.close()
