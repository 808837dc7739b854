"""download_update against things no one here wrote: releases signed by Debian's minisign with a
statement in the trusted comment (-t "file:... version:... size:..."), served by nginx on a port
of its own, over TLS without tls = on, after a redirect to a presigned address on another host,
and through squid; keys changed over; a save path in Cyrillic and in Chinese, natively and
through both DLLs under Wine; the callback that cancels at its first, a middle and its last call,
and hands its context back unchanged."""
import base64
import http.server
import os
import shutil
import socketserver
import subprocess
import sys
import threading
import unittest
from functools import partial

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tls"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback import start_nginx, wait_for_port  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
import test_tls  # noqa: E402
from test_proxies import SQUID, SQUID_OUT, SQUID_PORT, squid  # noqa: E402
from test_servers import FILES, STORAGE, nginx_config, run_native, run_windows, stop_servers  # noqa: E402
from test_signed import make_key, minisign, minisign_accepts, read, write  # noqa: E402
from wine import LOADERS  # noqa: E402

SIGNATURE_INVALID = "签名验证失败!!!".encode("gbk").decode("latin-1")
NOT_NEWER = "版本不是更新的!!!".encode("gbk").decode("latin-1")
INCOMPLETE = "下载未完成!!!".encode("gbk").decode("latin-1")
CANCELLED = "下载已取消!!!".encode("gbk").decode("latin-1")
KEY_INVALID = "公钥无效!!!".encode("gbk").decode("latin-1")
NAME = "app-2.1.0.exe"
RELEASE = bytes((i * 7 + 11) % 256 for i in range(300 * 1024))
PORT = 8080  # nginx's port of its own for the releases
ENDLESS = "127.0.0.13"  # a server of the test's own that streams a chunked body without end
FOLDERS = ("Обновления", "更新")  # a user's folder in another script


def statement(version="2.1.0", file=NAME, size=len(RELEASE), more=""):
    return f"file:{file} version:{version} size:{size}{more}"


class Endless(http.server.BaseHTTPRequestHandler):
    """The signature (a good one, given by the test) and then a chunked body that never ends."""
    protocol_version = "HTTP/1.1"
    signature = b""

    def do_GET(self):
        if self.path.endswith(".minisig"):
            self.send_response(200)
            self.send_header("Content-Length", str(len(self.signature)))
            self.end_headers()
            self.wfile.write(self.signature)
            return
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            while True:
                self.wfile.write(b"4000\r\n" + RELEASE[:0x4000] + b"\r\n")
        except OSError:
            pass

    def log_message(self, *args):
        pass


class EndlessServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class UpdateReleases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = work_folder("update-")
        cls.keys = os.path.join(cls.work, "keys")
        cls.root = os.path.join(cls.work, "files")
        cls.downloads = os.path.join(cls.work, "downloads")
        cls.certificates = os.path.join(cls.work, "certificates")
        for folder in (cls.keys, cls.root, cls.downloads, cls.certificates):
            os.makedirs(folder)
        cls.processes = []
        cls.endless = None
        try:
            cls.old_key = make_key(cls.keys, "old")
            cls.new_key = make_key(cls.keys, "new")
            cls.releases()
            test_tls.make_certificates(cls.certificates)
            cls.processes = cls.servers()
        except (RuntimeError, subprocess.CalledProcessError):
            stop_servers(cls.processes, cls.work)
            raise

    @classmethod
    def release(cls, folder, comment, key="old", data=RELEASE):
        """The release at /folder/app-2.1.0.exe, signed by key with comment as its statement."""
        os.makedirs(os.path.join(cls.root, folder), exist_ok=True)
        path = os.path.join(cls.root, folder, NAME)
        write(path, data)
        minisign("-S", "-s", os.path.join(cls.keys, key + ".key"), "-m", path, "-t", comment, check=True)
        return path

    @classmethod
    def releases(cls):
        cls.release("newer", statement())
        cls.release("by-new-key", statement(), "new")
        cls.release("older", statement("1.4.0"))
        cls.release("2.10", statement("2.10"))
        cls.release("no-version", f"file:{NAME} size:{len(RELEASE)}")
        cls.release("no-size", f"file:{NAME} version:2.1.0")
        cls.release("doubled", statement(more=" size:1"))
        cls.release("other-case", statement(file="App-2.1.0.exe"))
        cls.release("with-folder", statement(file="downes/" + NAME))
        cls.release("other-product", statement(file="uninstall.exe"))
        cls.release("a-byte-short", statement(size=len(RELEASE) - 1))
        cls.release("a-byte-over", statement(size=len(RELEASE) + 1))
        # minisign's own default comment beside the statement's fields is no obstacle.
        cls.release("with-timestamp", "timestamp:1765960000\t" + statement().replace(" ", "\t") + "\thashed")
        # The statement edited after signing: minisign itself refuses it.
        path = cls.release("edited", statement("1.4.0"))
        signature = read(path + ".minisig").replace(b"version:1.4.0", b"version:9.9.9")
        write(path + ".minisig", signature)
        Endless.signature = read(os.path.join(cls.root, "newer", NAME + ".minisig"))

    @classmethod
    def servers(cls):
        """nginx on files:8080 and :443 (its /moved/ a redirect to a presigned address on files2), files2
        serving that address's object, squid, and the endless server."""
        tls = f"ssl_certificate {cls.certificates}/good.pem; ssl_certificate_key {cls.certificates}/good.key; "
        presigned = "http://files2.nimbrel.test/objects/4f2a9c$1?X-Amz-Expires=300&X-Amz-Signature=5e1f"
        servers = (f"server {{ listen {FILES}:{PORT}; root {cls.root}; "
                   f"location /moved/ {{ rewrite ^/moved/{NAME}(.*)$ {presigned} redirect; }} }}\n"
                   f"server {{ listen {FILES}:443 ssl; {tls}root {cls.root}; }}\n"
                   f"server {{ listen {STORAGE}:80; root {cls.root}; "
                   f"location /objects/ {{ rewrite ^/objects/4f2a9c(.*)$ /newer/{NAME}$1 break; }} }}\n")
        processes = [start_nginx(cls.work, nginx_config(cls.work, servers), [STORAGE])]
        if not wait_for_port(FILES, PORT):
            raise RuntimeError("nginx does not listen on the releases' port")
        processes.append(squid(cls.work))
        wait_for_port(SQUID, SQUID_PORT)
        cls.endless = EndlessServer((ENDLESS, 80), Endless)
        threading.Thread(target=cls.endless.serve_forever, daemon=True).start()
        return processes

    @classmethod
    def tearDownClass(cls):
        if cls.endless:
            cls.endless.shutdown()
            cls.endless.server_close()
        stop_servers(cls.processes, cls.work)

    def tearDown(self):
        for name in os.listdir(self.downloads):
            path = os.path.join(self.downloads, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)

    def target(self):
        return os.path.join(self.downloads, "app.exe")

    def url(self, folder, scheme="http", port=PORT):
        """A release's address; port None names no port."""
        authority = "files.nimbrel.test" + (f":{port}" if port else "")
        return f"{scheme}://{authority}/{folder}/{NAME}"

    def update(self, url, current="2.0.0", keys=None, settings=None, call=run_native, target=None, cancel=None):
        write(self.target(), b"old content")
        args = ["update", url, target or self.target(), keys or self.old_key, current]
        return call(settings or {}, *args, *([cancel] if cancel else []))

    def expect_saved(self, output, target=None):
        self.assertIn(f"result: 1 ", output)
        self.assertIn(f"last: {len(RELEASE)}/{len(RELEASE)} context: kept\n", output)
        self.assertEqual(read(target or self.target()), RELEASE)

    def expect_kept(self, output, result, text):
        self.assertIn(f"{text}\nresult: {result} ", output)
        self.assertEqual(read(self.target()), b"old content")
        self.assertEqual(os.listdir(self.downloads), ["app.exe"])

    def asked(self, path):
        with open(os.path.join(self.work, "access.log")) as log:
            return sum(f"GET {path} " in line for line in log)

    def test_the_statement_decides_which_release_is_taken(self):
        self.assertFalse(minisign_accepts(self.keys, "old", os.path.join(self.root, "edited", NAME),
                                          os.path.join(self.root, "edited", NAME + ".minisig")))
        cases = [
            ("newer", "newer", "2.0.0", 1, ""),
            ("with minisign's own timestamp", "with-timestamp", "2.0.0", 1, ""),
            ("2.10 after 2.9", "2.10", "2.9", 1, ""),
            ("an older release replayed", "older", "2.0.0", -6, NOT_NEWER),
            ("the same release", "newer", "2.1.0", -6, NOT_NEWER),
            ("2.9 is not after 2.10", "newer", "2.10", -6, NOT_NEWER),
            ("no version", "no-version", "2.0.0", -5, SIGNATURE_INVALID),
            ("no size", "no-size", "2.0.0", -5, SIGNATURE_INVALID),
            ("a field twice", "doubled", "2.0.0", -5, SIGNATURE_INVALID),
            ("the name in another case", "other-case", "2.0.0", -5, SIGNATURE_INVALID),
            ("the name with a folder", "with-folder", "2.0.0", -5, SIGNATURE_INVALID),
            ("another product's file", "other-product", "2.0.0", -5, SIGNATURE_INVALID),
            ("the statement edited", "edited", "2.0.0", -5, SIGNATURE_INVALID),
            ("a size a byte short", "a-byte-short", "2.0.0", -3, INCOMPLETE),
            ("a size a byte over", "a-byte-over", "2.0.0", -3, INCOMPLETE),
        ]
        for case, folder, current, result, text in cases:
            with self.subTest(case):
                before = self.asked(f"/{folder}/{NAME}")
                output = self.update(self.url(folder), current)
                if result == 1:
                    self.expect_saved(output)
                else:
                    self.expect_kept(output, result, text)
                # A statement that does not hold costs the signature's request alone.
                self.assertEqual(self.asked(f"/{folder}/{NAME}") - before, 1 if result in (1, -3) else 0, case)
        with self.subTest("an endless chunked body"):
            self.expect_kept(self.update(f"http://{ENDLESS}/newer/{NAME}"), -3, INCOMPLETE)

    def test_keys_change_over(self):
        forged = base64.b64encode(base64.b64decode(self.old_key)[:10] + base64.b64decode(self.new_key)[10:]).decode()
        both = read(os.path.join(self.keys, "old.pub")).decode() + "\n" + read(os.path.join(self.keys, "new.pub")).decode()
        cases = [
            ("the old key's, both listed", "newer", both, 1, ""),
            ("the new key's, both listed", "by-new-key", both, 1, ""),
            ("the new key's, the old one listed", "by-new-key", self.old_key, -5, SIGNATURE_INVALID),
            ("another key under the same id before it", "newer", forged + "\n" + self.old_key, 1, ""),
            ("another key under the same id alone", "newer", forged, -5, SIGNATURE_INVALID),
            ("one key of the list malformed", "newer", both + self.new_key[:-2], 0, KEY_INVALID),
        ]
        for case, folder, keys, result, text in cases:
            with self.subTest(case):
                output = self.update(self.url(folder), keys=keys)
                if result == 1:
                    self.expect_saved(output)
                else:
                    self.expect_kept(output, result, text)

    def test_tls_for_https_a_presigned_redirect_and_squid(self):
        trust = {"SSL_CERT_FILE": os.path.join(self.certificates, "ca.pem")}
        through_squid = {"NIMBREL_PROXY": f"http://proxy.nimbrel.test:{SQUID_PORT}"}
        cases = [
            ("over TLS, tls off in the settings", trust, self.url("newer", "https", None)),
            ("after a redirect to a presigned address", {}, self.url("moved")),
            ("through squid", through_squid, self.url("newer")),
            ("through squid, over TLS", dict(trust, **through_squid), self.url("newer", "https", None)),
        ]
        for case, settings, url in cases:
            with self.subTest(case):
                self.expect_saved(self.update(url, settings=settings))
        with open(os.path.join(self.work, "access.log")) as log:
            log = log.read()
        # The presigned address was asked for the signature and the file; squid fetched both.
        self.assertIn("GET /objects/4f2a9c.minisig?X-Amz-Expires=300&X-Amz-Signature=5e1f ", log)
        self.assertIn("GET /objects/4f2a9c?X-Amz-Expires=300&X-Amz-Signature=5e1f ", log)
        self.assertTrue(any(line.startswith(SQUID_OUT) and f"GET /newer/{NAME}.minisig" in line
                            for line in log.splitlines()))
        # Without the test authority the certificate does not verify: nothing in clear text instead.
        self.expect_kept(self.update(self.url("newer", "https", None)), 0, "证书无效!!!".encode("gbk").decode("latin-1"))

    def check_folders_and_cancels(self, call, path_of):
        for name in FOLDERS:
            with self.subTest(folder=name):
                folder = os.path.join(self.downloads, name)
                os.makedirs(folder)
                try:
                    # The UTF-8 path goes through a file, so no code page comes between it and the library.
                    path_file = os.path.join(self.work, "save-path")
                    write(path_file, path_of(folder + "/").encode("utf-8"))
                    output = self.update(self.url("newer"), call=call, target="@" + path_of(path_file))
                    self.expect_saved(output, os.path.join(folder, NAME))
                finally:
                    shutil.rmtree(folder)
        for cancel in ("first", "middle", "last"):
            with self.subTest(cancel=cancel):
                output = self.update(self.url("newer"), call=call, target=path_of(self.target()), cancel=cancel)
                self.expect_kept(output, -7, CANCELLED)
                self.assertIn("context: kept\n", output)

    def test_utf8_folders_and_cancels_natively(self):
        self.check_folders_and_cancels(run_native, lambda path: path)

    def test_utf8_folders_and_cancels_under_wine(self):
        def call(arch, settings, *args):
            # Wine names the Linux side's files in the locale's character set: UTF-8 here.
            return run_windows(arch, dict(settings, LC_ALL="C.UTF-8"), *args)
        for arch in LOADERS:
            with self.subTest(arch=arch):
                self.check_folders_and_cancels(partial(call, arch), lambda path: "Z:" + path.replace("/", "\\"))


def tearDownModule():
    nothing_left()


if __name__ == "__main__":
    unittest.main()
