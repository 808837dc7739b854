"""Interop with a real web server no one here wrote: nginx, with a
configuration of ours, on loopback port 80 inside the test namespaces. The
native library and the x64 DLL under Wine both fetch from it."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import start_nginx  # noqa: E402
from wine import WINE, environment as wine_environment  # noqa: E402
NATIVE = os.path.join(ROOT, "build", "native", "bin")
WINDOWS = os.path.join(ROOT, "build", "mingw-x64", "bin")
SETTINGS = {"NIMBREL_SERVICE_HOST": "svc.nimbrel.test", "NIMBREL_EXPECTED_SERVICE_ADDRESS": "127.0.0.5",
            "NIMBREL_TOKEN_SECRET": "Tk9-secret"}
SIZES = {"small.bin": 1 << 20, "large.bin": 64 << 20}

CONFIG = """
daemon off;
# Root of the test namespaces; other users are not mapped there.
user root root;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {work}/access.log;
  client_body_temp_path {work}/tmp; proxy_temp_path {work}/tmp; fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp; scgi_temp_path {work}/tmp;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.5:80;
    location = /index.php {{
      default_type text/plain;
      if ($arg_only = "1") {{ return 200 "2.1.0"; }}
      return 200 "2.1.0~http://files.nimbrel.test/downes/large.bin";
    }}
  }}
  server {{
    listen 127.0.0.7:80;
    root {work}/www;
    location /downes/ {{ }}
  }}
}}
"""


def native(*args):
    result = subprocess.run([os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), *args],
                            env=dict(os.environ, **SETTINGS), capture_output=True, encoding="latin-1", timeout=600)
    return result.stdout


def windows(*args):
    environment = wine_environment(os.path.join(ROOT, "build", "mingw-x64", "wine-tests"), **SETTINGS)
    result = subprocess.run([WINE, "call_exports.exe", "nimbrel.dll", *args], cwd=WINDOWS, env=environment,
                            capture_output=True, encoding="latin-1", timeout=600)
    return result.stdout.replace("\r\n", "\n")


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


class Nginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="nimbrel-nginx-")
        os.makedirs(os.path.join(cls.work, "www", "downes"))
        cls.digests = {}
        for name, size in SIZES.items():
            path = os.path.join(cls.work, "www", "downes", name)
            with open(path, "wb") as file:
                file.write(os.urandom(size))
            cls.digests[name] = digest(path)
        cls.nginx = start_nginx(cls.work, CONFIG.format(work=cls.work), ("127.0.0.5", "127.0.0.7"))

    @classmethod
    def tearDownClass(cls):
        cls.nginx.terminate()
        cls.nginx.wait(timeout=10)
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=os.path.join(
            ROOT, "build", "mingw-x64", "wine-tests")), check=False)
        shutil.rmtree(cls.work)

    def check_queries(self, call):
        self.assertIn("text: 2.1.0\n", call("latest", "10", "134"))
        self.assertIn("text: http://files.nimbrel.test/downes/large.bin\n", call("check", "10", "134", "2.0.0"))
        self.assertIn("text: (null)\n", call("check", "10", "134", "2.1.0"))

    def check_downloads(self, call, folder, path_of):
        for name in SIZES:
            target = os.path.join(folder, name)
            output = call("download", f"http://files.nimbrel.test/downes/{name}", path_of(target))
            self.assertIn("result: 1 ", output, name)
            self.assertIn(" last: 100", output, name)
            self.assertEqual(digest(target), self.digests[name], name)
            os.remove(target)
        output = call("download", "http://files.nimbrel.test/downes/missing.bin", path_of(os.path.join(folder, "m")))
        self.assertIn("result: -3 ", output)
        self.assertFalse(os.path.exists(os.path.join(folder, "m")))

    def test_native_library(self):
        self.check_queries(native)
        self.check_downloads(native, self.work, lambda path: path)

    def test_windows_dll_under_wine(self):
        self.check_queries(windows)
        self.check_downloads(windows, self.work, lambda path: "Z:" + path.replace("/", "\\"))


if __name__ == "__main__":
    unittest.main()
