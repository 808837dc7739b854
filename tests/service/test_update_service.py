"""The update service stand-in over real HTTP on port 80 (run inside the test
namespaces), and the native library against it."""
import ctypes
import hashlib
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVICE = os.path.join(ROOT, "service", "update_service.py")
LIBRARY = os.path.join(ROOT, "build", "native", "bin", "libnimbrel.so")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import stand_in  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
from test_settings import SECRET, SERVICE_ADDRESS as ADDRESS, SERVICE_HOST, SETTINGS  # noqa: E402


def token(soft_id: bytes) -> str:
    return hashlib.md5(soft_id + SECRET.encode()).hexdigest()


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = work_folder("service-")
        catalog = os.path.join(cls.folder, "catalog.toml")
        with open(catalog, "w") as file:
            file.write('files = "files"\n'
                       '[software.134]\nnewest_version = "2.1.0"\n'
                       'download_address = "https://files.nimbrel.test/downes/tavo.rar"\n'
                       '[software."a b"]\nnewest_version = "0.9"\ndownload_address = "x"\n'
                       '[samples]\n"tavo.rar" = 200000\n')
        with open(os.path.join(cls.folder, "secret.txt"), "w") as file:
            file.write("must-not-be-served")
        environment = dict(os.environ, NIMBREL_TOKEN_SECRET=SECRET)
        cls.log_path = os.path.join(cls.folder, "service.log")
        cls.service = stand_in.start(cls.log_path, "--catalog", catalog, "--listen", f"{ADDRESS}:80", env=environment)

    @classmethod
    def tearDownClass(cls):
        cls.service.send_signal(signal.SIGTERM)
        cls.exit_status = cls.service.wait(timeout=10)
        shutil.rmtree(cls.folder)

    def get(self, target):
        connection = http.client.HTTPConnection(ADDRESS, 80, timeout=10)
        connection.putrequest("GET", target, skip_host=True)
        connection.putheader("Host", SERVICE_HOST)
        connection.putheader("Connection", "close")
        connection.endheaders()
        response = connection.getresponse()
        body = response.read()
        length = response.getheader("Content-Length")
        connection.close()
        return response.status, body, length

    def query(self, soft_id="134", only=True, token_value=None, absolute=True):
        target = (f"http://{SERVICE_HOST}" if absolute else "") + "/index.php?m=api&a=getVersion"
        if only:
            target += "&only=1"
        target += f"&uid=10&soft_id={soft_id}&token={token_value or token(soft_id.encode())}"
        return self.get(target)

    def test_latest_version_in_both_target_forms(self):
        for absolute in (True, False):
            status, body, _ = self.query(absolute=absolute)
            self.assertEqual((status, body), (200, b"2.1.0"))

    def test_update_answer(self):
        status, body, _ = self.query(only=False)
        self.assertEqual((status, body), (200, b"2.1.0~https://files.nimbrel.test/downes/tavo.rar"))

    def test_percent_encoded_soft_id_is_decoded_before_the_token_check(self):
        status, body, _ = self.get("/index.php?m=api&a=getVersion&only=1&uid=1&soft_id=a%20b&token=" + token(b"a b"))
        self.assertEqual((status, body), (200, b"0.9"))

    def test_digest_of_the_download_address_file(self):
        status, body, _ = self.get(f"/index.php?m=api&a=getDigest&uid=10&soft_id=134&token={token(b'134')}")
        _, served, _ = self.get("/downes/tavo.rar")
        self.assertEqual((status, body.decode()), (200, hashlib.sha256(served).hexdigest()))
        # The same token rule, and no digest for a file that is not known.
        self.assertEqual(self.get("/index.php?m=api&a=getDigest&uid=10&soft_id=134&token=" + "0" * 32)[0], 403)
        self.assertEqual(self.get(f"/index.php?m=api&a=getDigest&uid=1&soft_id=a%20b&token={token(b'a b')}")[0], 404)

    def test_refusals_carry_no_tilde(self):
        for status, body, _ in (self.query(token_value="0" * 32, only=False),
                                self.query(soft_id="999", only=False),
                                self.get("/index.php?m=api&a=getVersion&uid=10&soft_id=134")):
            self.assertIn(status, (400, 403, 404))
            self.assertNotIn(b"~", body)

    def test_serves_files_with_their_length(self):
        status, body, length = self.get("/downes/tavo.rar")
        self.assertEqual(status, 200)
        self.assertEqual(len(body), 200000)
        self.assertEqual(length, "200000")
        with open(os.path.join(self.folder, "files", "tavo.rar"), "rb") as file:
            self.assertEqual(body, file.read())

    def test_refuses_paths_that_leave_the_folder(self):
        for target in ("/downes/../secret.txt", "/downes/%2e%2e/secret.txt", "/downes//etc/passwd"):
            status, body, _ = self.get(target)
            self.assertIn(status, (403, 404), target)
            self.assertNotIn(b"must-not-be-served", body)

    def test_log_has_no_secret_and_no_token(self):
        self.query()
        with open(self.log_path) as log:
            text = log.read()
        self.assertIn("GET ", text)
        self.assertNotIn(SECRET, text)
        self.assertNotIn(token(b"134"), text)

    def test_native_library_against_the_service(self):
        probe = ("import ctypes,sys;"
                 f"lib=ctypes.CDLL({LIBRARY!r});"
                 "lib.get_latest_version.restype=ctypes.c_void_p;lib.check_update.restype=ctypes.c_void_p;"
                 "libc=ctypes.CDLL(None);"
                 "t=lambda p:(ctypes.string_at(p).decode(),libc.free(ctypes.c_void_p(p)))[0] if p else None;"
                 "print(repr(t(lib.get_latest_version(b'10',b'134'))));"
                 "print(repr(t(lib.check_update(b'10',b'134',b'2.0.0'))));"
                 "print(repr(t(lib.check_update(b'10',b'134',b'2.1.0'))))")
        environment = dict(os.environ, **SETTINGS)
        result = subprocess.run([sys.executable, "-c", probe], env=environment, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [line for line in result.stdout.splitlines() if not line.startswith(("cur version:", "now version:"))]
        self.assertEqual(lines, ["'2.1.0'", "'https://files.nimbrel.test/downes/tavo.rar'", "None"])


class ServiceStartTest(unittest.TestCase):
    def test_taken_port_is_a_clear_error(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.6", 80))
            holder.listen()
            result = subprocess.run(
                [sys.executable, SERVICE, "--catalog", os.path.join(ROOT, "service", "catalog.example.toml"),
                 "--listen", "127.0.0.6:80"],
                env=dict(os.environ, NIMBREL_TOKEN_SECRET=SECRET), capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("cannot listen on 127.0.0.6:80", result.stderr)

    def test_missing_secret_is_a_clear_error(self):
        environment = {key: value for key, value in os.environ.items() if key != "NIMBREL_TOKEN_SECRET"}
        result = subprocess.run([sys.executable, SERVICE, "--catalog",
                                 os.path.join(ROOT, "service", "catalog.example.toml")],
                                env=environment, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("no client secret", result.stderr)


def tearDownModule():
    nothing_left()


if __name__ == "__main__":
    unittest.main()
