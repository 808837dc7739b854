"""Downloads over TLS with tls = on, natively, through the x64 DLL under Wine
and through the x86 DLL under 32-bit Wine: TLS servers of the tests' own (Python's ssl) with a test certificate
authority made by openssl. Every failure to verify or to shake hands is
result 0 before anything is sent; tls = off keeps the https address on port
80 in clear text.

How each side is made to trust the test authority:
- natively, the library's OpenSSL reads SSL_CERT_FILE, set to the authority;
- under Wine, crypt32 builds its Root store from the host's certificate
  bundle (/etc/ssl/certs/ca-certificates.crt, among other places it knows)
  whenever it loads: the Wine tests bind-mount, in the test's own mount
  namespace only, a copy of that bundle with the test authority added over
  it. Without it the same server's certificate is refused."""
import hashlib
import http.server
import os
import re
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import unittest
from functools import partial

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NATIVE = os.path.join(ROOT, "build", "native", "bin")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import stand_in  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
from test_settings import SECRET  # noqa: E402
from wine import (BUILDS, LOADERS, environment as wine_environment, make_prefix, slow_emulator,  # noqa: E402
                  stop_wine_server)
FILES = "127.0.0.7"  # files.nimbrel.test in tests/support/hosts
OTHER = "127.0.0.10"  # files2.nimbrel.test
BODY = bytes((i * 7 + 3) % 256 for i in range(300000))
CERTIFICATE_INVALID = "证书无效!!!".encode("gbk").decode("latin-1")
CONNECT_FAILED = "连接失败!!!".encode("gbk").decode("latin-1")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    """A test CA and the servers' certificates: good, for another host, expired, self-signed."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
            "-subj", "/CN=nimbrel test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    os.makedirs(os.path.join(folder, "issued"))
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "serial"), "w") as file:
        file.write("1000\n")
    with open(os.path.join(folder, "ca.cnf"), "w") as file:
        file.write(f"[ca]\ndefault_ca = test\n[test]\ndatabase = {folder}/index.txt\nnew_certs_dir = {folder}/issued\n"
                   f"serial = {folder}/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                   "[any]\ncommonName = supplied\n")
    expired = ("-startdate", "20200101000000Z", "-enddate", "20200201000000Z")
    for name, host, dates in (("good", "files.nimbrel.test", ("-days", "30")),
                              ("storage", "files2.nimbrel.test", ("-days", "30")),
                              ("wrong-host", "other.nimbrel.test", ("-days", "30")),
                              ("expired", "files.nimbrel.test", expired),
                              ("service-good", "svc.nimbrel.test", ("-days", "30")),
                              ("service-expired", "mirror1.nimbrel.test", expired),
                              ("address", "127.0.0.7", ("-days", "30")),
                              ("address-v6", "::1", ("-days", "30"))):
        kind = "IP" if host[0].isdigit() or ":" in host else "DNS"
        with open(os.path.join(folder, f"{name}.ext"), "w") as file:
            file.write(f"subjectAltName = {kind}:{host}\nextendedKeyUsage = serverAuth\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={host}", cwd=folder)
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", f"{name}.csr",
                "-out", f"{name}.pem", "-extfile", f"{name}.ext", "-notext", *dates, cwd=folder)
    for name, host in (("self-signed", "files.nimbrel.test"), ("service-self-signed", "mirror2.nimbrel.test")):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
                "-days", "30", "-subj", f"/CN={host}", "-addext", f"subjectAltName=DNS:{host}", cwd=folder)


class Files(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body = BODY
    announced = len(BODY)

    def do_GET(self):
        self.server.requests.append(self.requestline + "\n" + str(self.headers))
        self.send_response(200)
        self.send_header("Content-Length", str(self.announced))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


class Answers(Files):
    """The update service's two answers, by the query's a= and only= keys."""

    def do_GET(self):
        self.server.requests.append(self.requestline + "\n" + str(self.headers))
        body = b"2.1.0" if "only=1" in self.path else b"2.1.0~https://files.nimbrel.test/downes/tavo.rar"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


class CutShort(Files):
    body = BODY[:1000]  # then the connection is closed without a TLS close


class Segments(Files):
    """The body in segments with pauses between them, so each is read alone."""
    sizes = (500, 3000, 100, 5000, 1023, 1024, 2)
    body = b"".join(bytes([ord("a") + i]) * size for i, size in enumerate(sizes))

    def do_GET(self):
        self.server.requests.append(self.requestline + "\n" + str(self.headers))
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        at = 0
        for size in self.sizes:
            time.sleep(0.04)
            self.wfile.write(self.body[at:at + size])
            self.wfile.flush()
            at += size


class Resumable(Files):
    """Breaks the first answer after 1000 body bytes without a TLS close, then answers a range
    request with the rest."""
    etag = '"tls-1"'

    def do_GET(self):
        self.server.requests.append(self.requestline + "\n" + str(self.headers))
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and self.headers.get("If-Range") == self.etag:
            start = int(wanted[6:].rstrip("-"))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(self.body) - 1}/{len(self.body)}")
            self.send_header("Content-Length", str(len(self.body) - start))
            self.send_header("ETag", self.etag)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(self.body[start:])
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", self.etag)
        self.end_headers()
        # Then the connection is closed without a TLS close, as CutShort's is.
        self.wfile.write(self.body[:1000])
        self.close_connection = True


class ChunkedAtOnce(Files):
    """Several chunks in one write: one receive holds them with their framing between them."""
    body = b"abcEVIL!"

    def do_GET(self):
        self.server.requests.append(self.requestline + "\n" + str(self.headers))
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(b"3\r\nabc\r\n5;x=1\r\nEVIL!\r\n0\r\n\r\n")


class GoneAfterTheHandshake(Files):
    """Shakes hands, then closes the socket without a word: the client's request and its TLS close
    meet a peer that is gone."""

    def setup(self):
        super().setup()
        self.request.shutdown(socket.SHUT_RDWR)

    def handle(self):
        pass


class Redirect(Files):
    """Sends every request on to location."""
    location = "https://files.nimbrel.test/downes/tavo.rar"

    def do_GET(self):
        self.server.requests.append(self.requestline + "\n" + str(self.headers))
        self.send_response(302)
        self.send_header("Location", self.location)
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()


class RedirectToClearText(Redirect):
    location = "http://files.nimbrel.test/downes/tavo.rar"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, certificate=None, folder=None):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler)
        self.requests = []
        self.server_names = []  # the server name of each handshake, None when the client sent none
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(folder, f"{certificate}.pem"), os.path.join(folder, f"{certificate}.key"))
            context.sni_callback = lambda connection, name, context: self.server_names.append(name)
            self.socket = context.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def native_download(url, target, tls, folder, **extra):
    environment = dict(os.environ, NIMBREL_TLS=tls, SSL_CERT_FILE=os.path.join(folder, "ca.pem"), **extra)
    result = subprocess.run([os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "download",
                             url, target], env=environment, capture_output=True, encoding="latin-1", timeout=120)
    return result.stdout


def native_query(settings, *args):
    result = subprocess.run([os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), *args],
                            env=dict(os.environ, **settings), capture_output=True, encoding="latin-1", timeout=120)
    return result.stdout


def windows_query(arch, settings, *args):
    make_prefix(wine_prefix(arch))
    settings = {name: value for name, value in settings.items() if name != "SSL_CERT_FILE"}
    result = subprocess.run([LOADERS[arch], "call_exports.exe", "nimbrel.dll", *args],
                            cwd=os.path.join(BUILDS[arch], "bin"), env=wine_environment(wine_prefix(arch), **settings),
                            capture_output=True, encoding="latin-1", timeout=120)
    return result.stdout.replace("\r\n", "\n")


def wine_prefix(arch):
    return os.path.join(BUILDS[arch], "wine-tests")


def windows_download(arch, url, target, tls, folder):
    make_prefix(wine_prefix(arch))
    environment = wine_environment(wine_prefix(arch), NIMBREL_TLS=tls)
    result = subprocess.run([LOADERS[arch], "call_exports.exe", "nimbrel.dll", "download", url,
                             "Z:" + target.replace("/", "\\")], cwd=os.path.join(BUILDS[arch], "bin"),
                            env=environment, capture_output=True, encoding="latin-1", timeout=120)
    output = result.stdout.replace("\r\n", "\n")
    if "elapsed: " not in output:
        # The program did not run to its end: what Wine or the program said goes with the output.
        output += f"\n[exit {result.returncode}; standard error:]\n" + result.stderr[-2000:]
    return output


class TlsCases:
    fetch = None  # native_download or windows_download
    query = None  # native_query or windows_query

    @classmethod
    def setUpClass(cls):
        cls.folder = work_folder("tls-")
        make_certificates(cls.folder)
        cls.trust()
        cls.servers = {
            "good": Server((FILES, 443), Files, "good", cls.folder),
            "wrong-host": Server((FILES, 8444), Files, "wrong-host", cls.folder),
            "expired": Server((FILES, 8445), Files, "expired", cls.folder),
            "self-signed": Server((FILES, 8446), Files, "self-signed", cls.folder),
            "cut": Server((FILES, 8447), CutShort, "good", cls.folder),
            "plain on 443": Server((OTHER, 443), Files),
            "plain on 80": Server((FILES, 80), Files),
            "to https": Server((OTHER, 80), Redirect),
            "to http": Server((FILES, 8449), RedirectToClearText, "good", cls.folder),
            "address": Server((FILES, 8450), Files, "address", cls.folder),
            "IPv6 address": Server(("::1", 8453), Files, "address-v6", cls.folder),
            "IPv6, a name's certificate": Server(("::1", 8454), Files, "good", cls.folder),
            "segments": Server((FILES, 8451), Segments, "good", cls.folder),
            "resumable": Server((FILES, 8452), Resumable, "good", cls.folder),
            "chunked at once": Server((FILES, 8455), ChunkedAtOnce, "good", cls.folder),
            "gone after the handshake": Server((FILES, 8456), GoneAfterTheHandshake, "good", cls.folder),
            # The update service over TLS, and what a query must never reach.
            "service": Server(("127.0.0.5", 443), Answers, "service-good", cls.folder),
            "service on 80": Server(("127.0.0.5", 80), Answers),
            "service, wrong host": Server(("127.0.0.20", 443), Answers, "wrong-host", cls.folder),
            "service, expired": Server(("127.0.0.21", 443), Answers, "service-expired", cls.folder),
            "service, self-signed": Server(("127.0.0.22", 443), Answers, "service-self-signed", cls.folder),
            "service, plain on 443": Server(("127.0.0.23", 443), Answers),
        }
        for mirror in range(4):
            cls.servers[f"mirror{mirror} on 80"] = Server((f"127.0.0.2{mirror}", 80), Answers)

    @classmethod
    def trust(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.shutdown()
            server.server_close()
        shutil.rmtree(cls.folder)

    def download(self, url, target, tls="on", folder=None):
        return type(self).fetch(url, target, tls, folder)

    def setUp(self):
        self.target = os.path.join(self.folder, "001.rar")
        with open(self.target, "wb") as file:
            file.write(b"old content")

    def target_bytes(self):
        with open(self.target, "rb") as file:
            return file.read()

    def test_good_certificate_gives_the_file_byte_for_byte(self):
        output = self.download("https://files.nimbrel.test/downes/tavo.rar", self.target, folder=self.folder)
        self.assertIn("result: 1 ", output)
        self.assertIn(" last: 100\n", output)
        self.assertEqual(hashlib.sha256(self.target_bytes()).digest(), hashlib.sha256(BODY).digest())
        request = self.servers["good"].requests[-1]
        self.assertTrue(request.startswith("GET /downes/tavo.rar HTTP/1.1\n"), request)
        self.assertIn("Host: files.nimbrel.test:443\n", request)

    def test_failures_to_verify_or_to_shake_hands_send_nothing(self):
        # The port line names the port the address names, as its Host line does.
        untrusted = "the certificate of files.nimbrel.test is not trusted: "
        cases = [("wrong host", "https://files.nimbrel.test:8444/f", "port 8444" + CERTIFICATE_INVALID, "wrong-host",
                  untrusted),
                 ("expired", "https://files.nimbrel.test:8445/f", "port 8445" + CERTIFICATE_INVALID, "expired",
                  untrusted),
                 ("self-signed, not trusted", "https://files.nimbrel.test:8446/f", "port 8446" + CERTIFICATE_INVALID,
                  "self-signed", untrusted),
                 ("plain HTTP on 443", "https://files2.nimbrel.test/f", "port 443" + CONNECT_FAILED, "plain on 443",
                  "TLS with files2.nimbrel.test:443 could not be had: ")]
        for name, url, text, server, said in cases:
            with self.subTest(name):
                before = len(self.servers[server].requests)
                output = self.download(url, self.target, folder=self.folder)
                self.assertIn(text + "\nresult: 0 ", output)
                words = re.search(r"^failure: (.*)$", output, re.M)
                self.assertTrue(words and words.group(1).startswith(said), output)
                # and a reason after it
                self.assertGreater(len(words.group(1)), len(said) + 3, output)
                self.assertEqual(len(self.servers[server].requests), before, "a request was sent")
                self.assertEqual(self.target_bytes(), b"old content")

    def test_segments_read_alone_give_their_own_pieces(self):
        # 10649 bytes: 500; 1023, 1023, 954; 100; 1023 four times, 908; 1023; 1023, 1; 2; and the last once more.
        output = self.download("https://files.nimbrel.test:8451/f", self.target, folder=self.folder)
        self.assertIn("result: 1 calls: 15 last: 100\n", output)
        self.assertEqual(self.target_bytes(), Segments.body)

    def test_a_connection_cut_without_a_tls_close_is_resumed_over_tls(self):
        output = self.download("https://files.nimbrel.test:8452/f", self.target, folder=self.folder)
        self.assertIn("result: 1 ", output)
        self.assertEqual(hashlib.sha256(self.target_bytes()).digest(), hashlib.sha256(BODY).digest())
        self.assertIn("Range: bytes=1000-\n", self.servers["resumable"].requests[-1])

    def test_failure_after_the_request_is_incomplete(self):
        output = self.download("https://files.nimbrel.test:8447/f", self.target, folder=self.folder)
        self.assertIn("port 8447", output)
        self.assertIn("result: -3 ", output)
        self.assertEqual(self.target_bytes(), b"old content")
        # The address's own port, once, in the Host line.
        self.assertIn("Host: files.nimbrel.test:8447\n", self.servers["cut"].requests[-1])

    def test_an_address_is_sent_as_no_server_name_and_checked_against_the_certificate(self):
        output = self.download("https://127.0.0.7:8450/downes/tavo.rar", self.target, folder=self.folder)
        self.assertIn("result: 1 ", output)
        self.assertEqual(self.target_bytes(), BODY)
        self.assertEqual(self.servers["address"].server_names[-1:], [None])
        # The certificate for files.nimbrel.test does not name the address.
        with open(self.target, "wb") as file:
            file.write(b"old content")
        before = len(self.servers["good"].requests)
        output = self.download("https://127.0.0.7/downes/tavo.rar", self.target, folder=self.folder)
        self.assertIn("port 443" + CERTIFICATE_INVALID + "\nresult: 0 ", output)
        self.assertEqual(len(self.servers["good"].requests), before)
        self.assertEqual(self.target_bytes(), b"old content")
        # A host name is still sent.
        self.download("https://files.nimbrel.test/downes/tavo.rar", self.target, folder=self.folder)
        self.assertEqual(self.servers["good"].server_names[-1:], ["files.nimbrel.test"])

    def test_an_ipv6_address_is_sent_as_no_server_name_and_checked_against_the_certificate(self):
        output = self.download("https://[::1]:8453/downes/tavo.rar", self.target, folder=self.folder)
        self.assertIn("port 8453\nresult: 1 ", output)
        self.assertEqual(self.target_bytes(), BODY)
        self.assertEqual(self.servers["IPv6 address"].server_names[-1:], [None])
        self.assertIn("Host: [::1]:8453\n", self.servers["IPv6 address"].requests[-1])
        with open(self.target, "wb") as file:
            file.write(b"old content")
        before = len(self.servers["IPv6, a name's certificate"].requests)
        output = self.download("https://[::1]:8454/downes/tavo.rar", self.target, folder=self.folder)
        self.assertIn("port 8454" + CERTIFICATE_INVALID + "\nresult: 0 ", output)
        self.assertEqual(len(self.servers["IPv6, a name's certificate"].requests), before)
        self.assertEqual(self.target_bytes(), b"old content")

    def test_https_in_any_case_is_tls(self):
        for url in ("HTTPS://files.nimbrel.test/downes/tavo.rar", "Https://files.nimbrel.test/downes/tavo.rar"):
            with self.subTest(url):
                before = len(self.servers["plain on 80"].requests)
                output = self.download(url, self.target, folder=self.folder)
                self.assertIn("port 443\nresult: 1 ", output)
                self.assertEqual(self.target_bytes(), BODY)
                self.assertEqual(len(self.servers["plain on 80"].requests), before, "sent in clear text")
                with open(self.target, "wb") as file:
                    file.write(b"old content")

    def test_a_redirect_to_https_is_followed_over_tls_only_with_tls_on(self):
        before = len(self.servers["good"].requests)
        output = self.download("http://files2.nimbrel.test/downes/tavo.rar", self.target, folder=self.folder)
        self.assertIn("port 80\nresult: 1 ", output)
        self.assertEqual(self.target_bytes(), BODY)
        self.assertEqual(len(self.servers["good"].requests), before + 1)
        with open(self.target, "wb") as file:
            file.write(b"old content")
        before_plain = len(self.servers["plain on 80"].requests)
        output = self.download("http://files2.nimbrel.test/downes/tavo.rar", self.target, tls="off", folder=self.folder)
        self.assertIn("result: -3 ", output)
        self.assertEqual(self.target_bytes(), b"old content")
        self.assertEqual(len(self.servers["plain on 80"].requests), before_plain, "sent in clear text")

    def test_a_redirect_from_https_to_http_is_not_followed(self):
        before = len(self.servers["plain on 80"].requests)
        output = self.download("https://files.nimbrel.test:8449/downes/tavo.rar", self.target, folder=self.folder)
        self.assertIn("result: -3 ", output)
        self.assertEqual(self.target_bytes(), b"old content")
        self.assertEqual(len(self.servers["plain on 80"].requests), before)

    def test_the_stand_in_serves_files_over_tls(self):
        files = os.path.join(self.folder, "service-files")
        catalog = os.path.join(self.folder, "catalog.toml")
        with open(catalog, "w") as file:
            file.write('files = "service-files"\n[software.134]\nnewest_version = "2.1.0"\n'
                       'download_address = "https://files.nimbrel.test:8448/downes/tavo.rar"\n'
                       '[samples]\n"tavo.rar" = 100000\n')
        service = stand_in.start(os.path.join(self.folder, "service.log"), "--catalog", catalog,
                                 "--listen", f"{FILES}:8448", "--tls-cert", os.path.join(self.folder, "good.pem"),
                                 "--tls-key", os.path.join(self.folder, "good.key"),
                                 env=dict(os.environ, NIMBREL_TOKEN_SECRET=SECRET))
        try:
            output = self.download("https://files.nimbrel.test:8448/downes/tavo.rar", self.target, folder=self.folder)
            self.assertIn("result: 1 ", output)
            with open(os.path.join(files, "tavo.rar"), "rb") as file:
                self.assertEqual(self.target_bytes(), file.read())
        finally:
            service.terminate()
            service.wait(timeout=10)

    def test_tls_off_keeps_port_80_in_clear_text(self):
        before = len(self.servers["plain on 80"].requests)
        output = self.download("https://files.nimbrel.test/downes/tavo.rar", self.target, tls="off", folder=self.folder)
        self.assertIn("port 443\nresult: 1 ", output)
        self.assertEqual(len(self.servers["plain on 80"].requests), before + 1)
        self.assertIn("Host: files.nimbrel.test:443\n", self.servers["plain on 80"].requests[-1])
        self.assertEqual(self.target_bytes(), BODY)

    def service_settings(self, host="svc.nimbrel.test", address="127.0.0.5", service_tls="on"):
        return {"NIMBREL_SERVICE_HOST": host, "NIMBREL_EXPECTED_SERVICE_ADDRESS": address,
                "NIMBREL_TOKEN_SECRET": SECRET, "NIMBREL_SERVICE_TLS": service_tls,
                "SSL_CERT_FILE": os.path.join(self.folder, "ca.pem")}

    def test_service_tls_asks_both_queries_over_tls(self):
        before = len(self.servers["service on 80"].requests)
        self.assertIn("text: 2.1.0\n", type(self).query(self.service_settings(), "latest", "10", "134"))
        output = type(self).query(self.service_settings(), "check", "10", "134", "2.0.0")
        self.assertIn("text: https://files.nimbrel.test/downes/tavo.rar\n", output)
        request = self.servers["service"].requests[-1]
        self.assertTrue(request.startswith("GET /index.php?m=api&a=getVersion&uid=10&soft_id=134&token="), request)
        self.assertIn("Host: svc.nimbrel.test\n", request)
        self.assertEqual(len(self.servers["service on 80"].requests), before, "a query went in clear text")

    def test_service_tls_failures_send_nothing_in_clear_text(self):
        cases = [("wrong host", "mirror0.nimbrel.test", "127.0.0.20", "service, wrong host"),
                 ("expired", "mirror1.nimbrel.test", "127.0.0.21", "service, expired"),
                 ("self-signed", "mirror2.nimbrel.test", "127.0.0.22", "service, self-signed"),
                 ("plain HTTP on 443", "mirror3.nimbrel.test", "127.0.0.23", "service, plain on 443")]
        for index, (name, host, address, server) in enumerate(cases):
            with self.subTest(name):
                before = len(self.servers[server].requests)
                settings = self.service_settings(host, address)
                self.assertIn("text: -101\n", type(self).query(settings, "latest", "10", "134"))
                self.assertIn("text: (null)\n", type(self).query(settings, "check", "10", "134", "2.0.0"))
                self.assertEqual(len(self.servers[server].requests), before, "a request was sent")
                self.assertEqual(self.servers[f"mirror{index} on 80"].requests, [], "a query went in clear text")

    def test_service_tls_keeps_the_pin_and_its_other_values(self):
        before = len(self.servers["service"].requests)
        # The pinned address is checked before any connection.
        self.assertIn("text: -100\n", type(self).query(self.service_settings(address="127.0.0.9"), "latest", "10", "134"))
        self.assertEqual(len(self.servers["service"].requests), before)
        # Off: port 80, in clear text, as always.
        plain = len(self.servers["service on 80"].requests)
        self.assertIn("text: 2.1.0\n", type(self).query(self.service_settings(service_tls="off"), "latest", "10", "134"))
        self.assertEqual(len(self.servers["service on 80"].requests), plain + 1)
        # Neither on nor off: the queries are refused, nothing is asked.
        settings = self.service_settings(service_tls="yes")
        self.assertIn("text: -103\n", type(self).query(settings, "latest", "10", "134"))
        self.assertIn("text: (null)\n", type(self).query(settings, "check", "10", "134", "2.0.0"))
        self.assertEqual(len(self.servers["service"].requests), before)
        self.assertEqual(len(self.servers["service on 80"].requests), plain + 1)

    def test_tls_setting_neither_on_nor_off_sends_nothing_in_clear(self):
        before = len(self.servers["plain on 80"].requests)
        output = self.download("https://files.nimbrel.test/downes/tavo.rar", self.target, tls="yes", folder=self.folder)
        self.assertIn("port 443" + CONNECT_FAILED + "\nresult: 0 ", output)
        self.assertEqual(len(self.servers["plain on 80"].requests), before)


class NativeTls(TlsCases, unittest.TestCase):
    fetch = staticmethod(native_download)
    query = staticmethod(native_query)

    def test_a_peer_gone_after_the_handshake_raises_no_sigpipe(self):
        # A host that handles SIGPIPE: the request and the TLS close sent to a peer that is gone
        # are ordinary failures.
        settings = {"NIMBREL_TLS": "on", "SSL_CERT_FILE": os.path.join(self.folder, "ca.pem"),
                    "CALL_EXPORTS_COUNT_SIGPIPE": "1"}
        long_target = "https://files.nimbrel.test:8456/f?" + "q" * 7000
        for _ in range(5):
            output = native_query(settings, "download", long_target, self.target)
            self.assertIn("sigpipes: 0\n", output)
            self.assertEqual(self.target_bytes(), b"old content")

    def test_the_bytes_hashed_over_tls_are_the_bytes_saved(self):
        settings = {"NIMBREL_TLS": "on", "SSL_CERT_FILE": os.path.join(self.folder, "ca.pem")}
        url = "https://files.nimbrel.test:8455/f"
        for digest, result, saved in ((hashlib.sha256(b"abcEVIL!").hexdigest(), 1, b"abcEVIL!"),
                                      (hashlib.sha256(b"abc").hexdigest(), -4, b"old content")):
            with self.subTest(result=result):
                with open(self.target, "wb") as file:
                    file.write(b"old content")
                self.assertIn(f"result: {result} ", native_query(settings, "verified", url, self.target, digest))
                self.assertEqual(self.target_bytes(), saved)

    def test_handled_signals_do_not_fail_a_download(self):
        # A host program that handles a signal and gets one every millisecond,
        # through the handshake and the body alike.
        output = native_download("https://files.nimbrel.test/downes/tavo.rar", self.target, "on", self.folder,
                                 CALL_EXPORTS_SIGNAL_MS="1")
        self.assertIn("result: 1 ", output)
        self.assertEqual(self.target_bytes(), BODY)
        settings = self.service_settings()
        output = native_query(dict(settings, CALL_EXPORTS_SIGNAL_MS="1"), "latest", "10", "134")
        self.assertIn("text: 2.1.0\n", output)


class WindowsDllTls(TlsCases, unittest.TestCase):
    arch = "x64"
    fetch = staticmethod(partial(windows_download, "x64"))
    query = staticmethod(partial(windows_query, "x64"))

    @classmethod
    def trust(cls):
        # The bundle comes with Debian's ca-certificates (scripts/bootstrap installs it).
        bundle = os.path.join(cls.folder, "bundle.crt")
        with open(bundle, "w") as out:
            for path in (SYSTEM_BUNDLE, os.path.join(cls.folder, "ca.pem")):
                with open(path) as file:
                    out.write(file.read())
        subprocess.run(["mount", "--bind", bundle, SYSTEM_BUNDLE], check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", SYSTEM_BUNDLE], check=False)
        stop_wine_server(wine_prefix(cls.arch))
        super().tearDownClass()


class X86DllTls(WindowsDllTls):
    """The x86 DLL under 32-bit Wine: its own Schannel and crypt32."""
    arch = "x86"
    fetch = staticmethod(partial(windows_download, "x86"))
    query = staticmethod(partial(windows_query, "x86"))

    @classmethod
    def setUpClass(cls):
        if slow_emulator():
            raise unittest.SkipTest("the x86 DLL runs its main cases only, under the slow emulator")
        super().setUpClass()


def tearDownModule():
    nothing_left()


if __name__ == "__main__":
    unittest.main()
