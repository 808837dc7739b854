"""Power cuts, simulated by LazyFS (a FUSE file system that keeps every write in a cache of its own
until it is synced, and drops what was never synced on command), mounted in the tests' namespace:
a download over an old target that was synced, then the cut. A download that returned 1 must
leave the new file whole; one that failed (-3, -4, -5), or a process that ended while the body
was arriving, the old file whole. Natively and for the x64 DLL under Wine (whose FlushFileBuffers
is an fsync). nginx serves the files; a server of the test's own cuts a body short."""
import hashlib
import http.server
import os
import shutil
import socketserver
import subprocess
import sys
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
from loopback import start_nginx  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
from test_servers import FILES, nginx_config, run_windows, stop_servers  # noqa: E402
from test_signed import make_key, minisign  # noqa: E402

# The native library and its caller; POWER_CUT_NATIVE names another build's bin folder (the
# landed code's, to see what these cases find there).
NATIVE = os.environ.get("POWER_CUT_NATIVE", os.path.join(ROOT, "build", "native", "bin"))
LAZYFS_BUILD = os.path.join(ROOT, "..", "shared", "tools", "lazyfs", "build")
CUT_SHORT = "127.0.0.10"  # files2.nimbrel.test: a body that ends before its length
OLD = bytes((i * 13 + 5) % 256 for i in range(1 << 20)) * 2
NEW = os.urandom(3 << 20)


def run_native(settings, *args):
    result = subprocess.run([os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), *args],
                            env=dict(os.environ, **settings), capture_output=True, encoding="latin-1", timeout=120)
    return result.stdout


class LazyFs:
    """LazyFS over a backing folder, mounted at a folder of work's."""

    def __init__(self, work):
        # Built once into build/lazyfs (a second call is instant and prints nothing).
        folder = os.path.join(ROOT, "build", "lazyfs")
        subprocess.run([LAZYFS_BUILD, folder], capture_output=True, check=True)
        binary = os.path.join(folder, "lazyfs")
        self.mount = os.path.join(work, "lazy")
        backing = os.path.join(work, "backing")
        os.makedirs(self.mount)
        os.makedirs(backing)
        self.fifo = os.path.join(work, "faults.fifo")
        self.log = os.path.join(work, "lazyfs.log")
        config = os.path.join(work, "lazyfs.toml")
        with open(config, "w") as file:
            file.write(f'[faults]\nfifo_path="{self.fifo}"\n[cache]\napply_eviction=false\n[cache.simple]\n'
                       'custom_size="256mb"\nblocks_per_page=1\n[filesystem]\nlog_all_operations=false\nlogfile=""\n')
        with open(self.log, "w") as log:
            self.process = subprocess.Popen([binary, self.mount, "--config-path", config, "-o", "allow_other",
                                             "-o", "modules=subdir", "-o", f"subdir={backing}", "-f"],
                                            stdout=log, stderr=subprocess.STDOUT)
        if not self.wait_for("waiting for fault commands", 0):
            self.stop()
            raise RuntimeError(f"LazyFS did not start; see {self.log}")

    def wait_for(self, text, seen):
        """True once the log holds text more than seen times."""
        deadline = time.time() + 20
        while time.time() < deadline:
            with open(self.log, errors="replace") as log:
                if log.read().count(text) > seen:
                    return True
            time.sleep(0.05)
        return False

    def cut(self):
        """The power goes: every byte never synced is gone."""
        with open(self.log, errors="replace") as log:
            seen = log.read().count("cache is cleared")
        with open(self.fifo, "w") as fifo:
            fifo.write("lazyfs::clear-cache\n")
        if not self.wait_for("cache is cleared", seen):
            raise RuntimeError("LazyFS did not clear its cache")

    def stop(self):
        subprocess.run(["fusermount3", "-u", self.mount], check=False, capture_output=True)
        self.process.terminate()
        self.process.wait(timeout=10)


class CutShort(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(NEW)))
        self.end_headers()
        self.wfile.write(NEW[:len(NEW) // 2])
        self.close_connection = True

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class PowerCut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = work_folder("power-cut-")
        cls.processes = []
        cls.lazy = None
        cls.cut_short = None
        try:
            root = os.path.join(cls.work, "files")
            keys = os.path.join(cls.work, "keys")
            os.makedirs(root)
            os.makedirs(keys)
            cls.key = make_key(keys, "publisher")
            for name in ("app.exe", "bad-signature.exe"):
                with open(os.path.join(root, name), "wb") as file:
                    file.write(NEW)
                minisign("-S", "-s", os.path.join(keys, "publisher.key"), "-m", os.path.join(root, name),
                         "-t", f"file:{name} version:2.1.0 size:{len(NEW)}", check=True)
            # A signature of another file beside this one.
            with open(os.path.join(root, "bad-signature.exe"), "r+b") as file:
                file.write(b"\0")
            cls.digest = hashlib.sha256(NEW).hexdigest()
            servers = f"server {{ listen {FILES}:80; root {root}; }}\n"
            cls.processes = [start_nginx(cls.work, nginx_config(cls.work, servers), [FILES])]
            cls.cut_short = Server((CUT_SHORT, 80), CutShort)
            threading.Thread(target=cls.cut_short.serve_forever, daemon=True).start()
            cls.lazy = LazyFs(cls.work)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.lazy:
            cls.lazy.stop()
        if cls.cut_short:
            cls.cut_short.shutdown()
            cls.cut_short.server_close()
        stop_servers(cls.processes, cls.work)

    def target(self):
        return os.path.join(self.lazy.mount, "app.exe")

    def synced_old_target(self):
        descriptor = os.open(self.target(), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(descriptor, OLD)
        os.fsync(descriptor)
        os.close(descriptor)

    def after_the_cut(self):
        self.lazy.cut()
        with open(self.target(), "rb") as file:
            return file.read()

    def check(self, call, path_of):
        cases = [
            ("download_file", {}, ("download", f"http://{FILES}/app.exe"), 1, NEW),
            ("download_file_verified", {}, ("verified", f"http://{FILES}/app.exe", self.digest), 1, NEW),
            ("download_file_signed", {}, ("signed", f"http://{FILES}/app.exe", self.key), 1, NEW),
            ("download_update", {}, ("update", f"http://{FILES}/app.exe", path_of(self.target()), self.key, "2.0.0"),
             1, NEW),
            ("a body cut short (-3)", {}, ("download", f"http://{CUT_SHORT}/app.exe"), -3, OLD),
            ("a wrong digest (-4)", {}, ("verified", f"http://{FILES}/app.exe", "0" * 64), -4, OLD),
            ("a bad signature (-5)", {}, ("signed", f"http://{FILES}/bad-signature.exe", self.key), -5, OLD),
            ("the process ends while the body arrives", {"CALL_EXPORTS_EXIT_AT": "50"},
             ("download", f"http://{FILES}/app.exe"), None, OLD),
            ("the same in download_update", {"CALL_EXPORTS_EXIT_AT": "50"},
             ("update", f"http://{FILES}/app.exe", path_of(self.target()), self.key, "2.0.0"), None, OLD),
        ]
        for case, settings, (what, *args), result, expected in cases:
            with self.subTest(case):
                self.synced_old_target()
                if what != "update":
                    args.insert(1, path_of(self.target()))
                output = call(settings, what, *args)
                if result is None:
                    self.assertIn("exited at ", output)
                else:
                    self.assertIn(f"result: {result} ", output)
                kept = self.after_the_cut()
                self.assertEqual(len(kept), len(expected), "the file after the cut is not whole")
                self.assertTrue(kept == expected, "the file after the cut is another")
        for name in os.listdir(self.lazy.mount):
            # A process that ended mid-body leaves its partial file, as a crash would.
            if name != "app.exe":
                os.remove(os.path.join(self.lazy.mount, name))

    def test_native_library(self):
        self.check(run_native, lambda path: path)

    def test_x64_dll_under_wine(self):
        self.check(lambda settings, *args: run_windows("x64", settings, *args),
                   lambda path: "Z:" + path.replace("/", "\\"))


def tearDownModule():
    nothing_left()


if __name__ == "__main__":
    unittest.main()
