"""Work folders of the Python-driven tests: each is made in a folder of this
process's own, which is removed when the process ends, after a failure or
an interrupt too; nothing_left() fails a module whose tests left any."""
import atexit
import os
import shutil
import tempfile

_root = None


def work_folder(prefix):
    """A new folder for one test class or module, removed with the run's."""
    global _root
    if _root is None:
        _root = tempfile.mkdtemp(prefix=f"nimbrel-tests-{os.getpid()}-")
        atexit.register(shutil.rmtree, _root, True)
    return tempfile.mkdtemp(prefix=prefix, dir=_root)


def nothing_left():
    """Raises when a folder of this run is still there; call it from tearDownModule."""
    left = os.listdir(_root) if _root and os.path.isdir(_root) else []
    if left:
        shutil.rmtree(_root, ignore_errors=True)
        raise AssertionError(f"the tests left {', '.join(left)} behind")
