"""A download whose connection breaks is resumed, against real servers no one
here wrote: nginx, Apache httpd and lighttpd from Debian's registry serve the
files, and a relay of the tests' own between the library and the server cuts
each connection after a given number of body bytes, by a close or a reset.
The server answers the resume itself: a 206 from where it broke, or a 200
when the file changed in between."""
import hashlib
import os
import shutil
import socket
import struct
import sys
import threading
import time
import unittest
from functools import partial

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
from loopback import start_nginx, wait_for_port  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
from test_servers import apache, lighttpd, nginx_config, run_native, run_windows, stop_servers  # noqa: E402
from wine import LOADERS  # noqa: E402

RELAY = "127.0.0.7"      # files.nimbrel.test, where the library connects
BACKEND = "127.0.0.12"   # the real server behind the relay
NO_ETAG = "127.0.0.13"   # nginx without ETags: Last-Modified is the validator
NO_RANGES = "127.0.0.14"  # nginx serving no byte ranges
URL = "http://files.nimbrel.test/downes/file.bin"
SIZE = 300000


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Relay:
    """Relays each connection on listen:80 to backend; the n-th is cut after cuts[n] body bytes (None:
    not cut), by a close or, with reset, an abortive close. on_cut runs after a cut, before the next
    connection. With strip_if_range, the If-Range field is taken out of every request on its way, as
    a server (or a cache before it) that ignores it would answer."""

    def __init__(self, backend, listen=RELAY, source=None):
        self.backend = backend
        self.source = source  # the address it connects to the backend from
        self.cuts = []
        self.reset = False
        self.strip_if_range = False
        self.on_cut = None
        self.requests = []
        self.statuses = []  # each answer's status line
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((listen, 80))
        self.listener.listen(8)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(0.1)
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.relay(client, len(self.requests))

    def relay(self, client, index):
        source = (self.source, 0) if self.source else None
        with client, socket.create_connection((self.backend, 80), source_address=source) as server:
            request = b""
            while b"\r\n\r\n" not in request:
                piece = client.recv(65536)
                if not piece:
                    return
                request += piece
            self.requests.append(request.decode("latin-1"))
            if self.strip_if_range:
                head_end = request.index(b"\r\n\r\n")
                lines = request[:head_end].split(b"\r\n")
                request = b"\r\n".join(line for line in lines if not line.lower().startswith(b"if-range:")) + \
                    request[head_end:]
            server.sendall(request)
            cut = self.cuts[index] if index < len(self.cuts) else None
            head, body = b"", 0
            # A server (or a proxy's connection) kept alive ends with the relay.
            server.settimeout(0.2)
            while not self.stopping:
                try:
                    data = server.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                if b"\r\n\r\n" not in head:
                    head += data
                    if b"\r\n\r\n" not in head:
                        continue
                    data = head[head.index(b"\r\n\r\n") + 4:]
                    client.sendall(head[:head.index(b"\r\n\r\n") + 4])
                    self.statuses.append(head.split(b"\r\n", 1)[0].decode("latin-1"))
                if cut is not None and body + len(data) >= cut:
                    client.sendall(data[:cut - body])
                    if self.reset:
                        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    if self.on_cut:
                        self.on_cut(index)
                    return
                client.sendall(data)
                body += len(data)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.listener.close()


def nginx_backends(work, root):
    servers = (f"server {{ listen {BACKEND}:80; root {root}; }}\n"
               f"server {{ listen {NO_ETAG}:80; root {root}; etag off; }}\n"
               f"server {{ listen {NO_RANGES}:80; root {root}; max_ranges 0; }}\n")
    return [start_nginx(work, nginx_config(work, servers), [BACKEND, NO_ETAG, NO_RANGES])]


class ResumeCase:
    start = None  # the server, given the work folder and {address: root}

    @classmethod
    def setUpClass(cls):
        cls.work = work_folder("resume-")
        cls.root = os.path.join(cls.work, "files")
        os.makedirs(os.path.join(cls.root, "downes"))
        os.makedirs(os.path.join(cls.work, "tmp"))
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
        try:
            cls.processes = cls.start(cls.work, cls.root)
            if not wait_for_port(BACKEND):
                raise RuntimeError(f"{cls.__name__}: nothing listens on {BACKEND}:80")
        except Exception:
            shutil.rmtree(cls.work)
            raise

    @classmethod
    def tearDownClass(cls):
        stop_servers(cls.processes, cls.work)

    def setUp(self):
        self.content = os.urandom(SIZE)
        self.write_file(self.content)
        self.relay = Relay(BACKEND)
        self.target = os.path.join(self.downloads, "file.bin")

    def tearDown(self):
        self.relay.close()
        if os.path.exists(self.target):
            os.remove(self.target)
        self.assertEqual(os.listdir(self.downloads), [])

    def write_file(self, content, age=3600):
        # A file made this very second has weak validators on some servers (Apache): age it.
        path = os.path.join(self.root, "downes", "file.bin")
        with open(path, "wb") as file:
            file.write(content)
        stamp = time.time() - age
        os.utime(path, (stamp, stamp))

    def fetch(self, call=run_native, path_of=lambda path: path):
        return call({}, "download", URL, path_of(self.target))

    def saved(self):
        with open(self.target, "rb") as file:
            return file.read()

    def ranges(self):
        return [line for request in self.relay.requests for line in request.split("\r\n") if line.startswith("Range:")]

    def test_cut_once_by_a_close_and_by_a_reset(self):
        for reset in (False, True):
            with self.subTest(reset=reset):
                self.relay.requests.clear()
                self.relay.cuts, self.relay.reset = [100000], reset
                output = self.fetch()
                self.assertIn("result: 1 ", output)
                self.assertIn(" last: 100\n", output)
                self.assertEqual(sha256(self.saved()), sha256(self.content))
                # A reset may throw away what was still on its way: the rest is asked from what arrived.
                (asked,) = self.ranges()
                start = int(asked[len("Range: bytes="):-1])
                self.assertTrue(start == 100000 if not reset else 0 < start <= 100000, asked)
                os.remove(self.target)

    def test_cut_three_times(self):
        self.relay.cuts = [1000, 70000, 200000]
        output = self.fetch()
        self.assertIn("result: 1 ", output)
        self.assertEqual(sha256(self.saved()), sha256(self.content))
        self.assertEqual(self.ranges(), ["Range: bytes=1000-", "Range: bytes=71000-", "Range: bytes=271000-"])

    def test_six_cuts_end_the_download(self):
        self.relay.cuts = [1000] * 6
        with open(self.target, "wb") as file:
            file.write(b"old content")
        output = self.fetch()
        self.assertIn("result: -3 ", output)
        self.assertEqual(len(self.relay.requests), 6)
        self.assertEqual(self.saved(), b"old content")

    def test_a_file_that_changed_is_fetched_anew(self):
        changed = os.urandom(SIZE * 2 // 3)
        self.relay.cuts = [150000]
        self.relay.on_cut = lambda index: self.write_file(changed, age=60)
        output = self.fetch()
        self.assertIn("result: 1 ", output, self.relay.statuses)
        self.assertEqual(sha256(self.saved()), sha256(changed))
        self.assertEqual(self.ranges(), ["Range: bytes=150000-"])

    def test_a_server_that_ignores_if_range_never_splices_two_files(self):
        # The file changes between the first answer and the resume, to another of the same size;
        # the server, not seeing If-Range, answers the range of the new one: a 206 of another file.
        changed = os.urandom(SIZE)
        self.relay.cuts = [150000]
        self.relay.strip_if_range = True
        self.relay.on_cut = lambda index: self.write_file(changed, age=60)
        with open(self.target, "wb") as file:
            file.write(b"old content")
        output = self.fetch()
        self.assertIn("result: -3 ", output, self.relay.statuses)
        self.assertEqual(self.relay.statuses[1:], ["HTTP/1.1 206 Partial Content"])
        self.assertEqual(self.saved(), b"old content")

    def test_under_wine(self):
        for arch in LOADERS:
            with self.subTest(arch):
                self.relay.requests.clear()
                self.relay.cuts = [100000]
                output = self.fetch(partial(run_windows, arch), lambda path: "Z:" + path.replace("/", "\\"))
                self.assertIn("result: 1 ", output)
                self.assertEqual(sha256(self.saved()), sha256(self.content))
                self.assertEqual(self.ranges(), ["Range: bytes=100000-"])
                os.remove(self.target)


class Nginx(ResumeCase, unittest.TestCase):
    start = staticmethod(nginx_backends)

    def test_last_modified_as_the_validator(self):
        self.relay.backend = NO_ETAG
        self.relay.cuts = [100000]
        output = self.fetch()
        self.assertIn("result: 1 ", output)
        self.assertEqual(sha256(self.saved()), sha256(self.content))
        if_range = [line for line in self.relay.requests[1].split("\r\n") if line.startswith("If-Range:")]
        self.assertEqual(len(if_range), 1)
        self.assertTrue(if_range[0].endswith(" GMT"), if_range)

    def test_without_etags_a_server_that_ignores_if_range_never_splices_two_files(self):
        self.relay.backend = NO_ETAG
        self.test_a_server_that_ignores_if_range_never_splices_two_files()

    def test_a_server_without_byte_ranges_is_not_asked_again(self):
        self.relay.backend = NO_RANGES
        self.relay.cuts = [100000]
        output = self.fetch()
        self.assertIn("result: -3 ", output)
        self.assertEqual(len(self.relay.requests), 1)
        self.assertFalse(os.path.exists(self.target))


class ApacheHttpd(ResumeCase, unittest.TestCase):
    start = staticmethod(lambda work, root: apache(work, {BACKEND: root}))


def lighttpd_uncached(work, root):
    # lighttpd keeps what it learnt of a file for a second: a file changed within it would be
    # served with the old length and ETag. Here every request looks at the file itself.
    return lighttpd(work, {BACKEND: root}, 'server.stat-cache-engine = "disable"\n')


class Lighttpd(ResumeCase, unittest.TestCase):
    start = staticmethod(lighttpd_uncached)


def tearDownModule():
    nothing_left()


if __name__ == "__main__":
    unittest.main()
