"""Through real proxies no one here wrote, from Debian's registry: squid and
tinyproxy, each started by the test inside its namespaces. The origin is
nginx with php-fpm serving the dynamic interop's sites (answers in pieces,
streamed files, redirects, static files) and it admits only the proxies'
own outgoing addresses: a request that did not come through a proxy is
refused (403), and its access log says who asked. TLS servers of the tests'
own stand behind the proxies for CONNECT. The native library runs every
case; the x64 DLL under Wine and the x86 DLL under 32-bit Wine run a proxy
address and the system's proxy as the user's settings in the prefix's
registry give it."""
import hashlib
import http.server
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tls"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback import wait_for_port  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
from test_dynamic import DynamicFiles, nginx_php  # noqa: E402
import test_resume  # noqa: E402
from test_servers import CHECK, CHECK_SETTINGS, FILES, LATEST, LATEST_SETTINGS, SIZES, UPDATE_ADDRESS, digest  # noqa: E402
import test_tls  # noqa: E402
from wine import (BUILDS, LOADERS, environment as wine_environment, make_prefix, slow_emulator,  # noqa: E402
                  stop_wine_server)

NATIVE = os.path.join(ROOT, "build", "native", "bin")
# tests/support/hosts: proxy.nimbrel.test and proxy2.nimbrel.test.
SQUID, SQUID_OUT, SQUID_PORT, SQUID_AUTH_PORT = "127.0.0.30", "127.0.0.31", 3128, 3129
TINYPROXY, TINYPROXY_OUT, TINYPROXY_PORT = "127.0.0.32", "127.0.0.33", 8888
DIRECT = "127.0.0.1"  # where a request straight from the library comes from
ONLY_THE_PROXIES = f"allow {SQUID_OUT}; allow {TINYPROXY_OUT}; deny all;"
SYSTEM_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY")
CONNECT_FAILED = "连接失败!!!".encode("gbk").decode("latin-1")
CERTIFICATE_INVALID = "证书无效!!!".encode("gbk").decode("latin-1")
TLS_FILE = "https://files.nimbrel.test/downes/tavo.rar"
UNTRUSTED_FILE = "https://files.nimbrel.test:8446/downes/tavo.rar"
USER_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


def run(command, settings, cwd=None):
    """command with settings over the environment, which passes on none of
    the system's proxy variables the test did not give."""
    environment = {name: value for name, value in os.environ.items() if name not in SYSTEM_VARIABLES}
    environment.update(settings)
    return subprocess.run(command, env=environment, cwd=cwd, capture_output=True, encoding="latin-1", timeout=600)


def run_native(settings, *args):
    return run([os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), *args], settings)


def wine_prefix(arch):
    return os.path.join(BUILDS[arch], "wine-tests")


def run_windows(arch, settings, *args):
    make_prefix(wine_prefix(arch))
    result = run([LOADERS[arch], "call_exports.exe", "nimbrel.dll", *args],
                 wine_environment(wine_prefix(arch), base={}, **settings), cwd=os.path.join(BUILDS[arch], "bin"))
    result.stdout = result.stdout.replace("\r\n", "\n")
    return result


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class TunnelledFiles(test_tls.Files):
    """A TLS server's file, with the address each request came from."""

    def do_GET(self):
        self.server.clients.append(self.client_address[0])
        super().do_GET()


class OriginAsksToSignIn(test_tls.Files):
    """A TLS origin, reached through a tunnel, that answers as a proxy asking for credentials would."""

    def do_GET(self):
        self.server.requests.append(self.requestline + "\n" + str(self.headers))
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="origin"')
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "keep-alive")
        self.end_headers()
        # Kept open, whatever the request asked: a client that answers would be heard.
        self.close_connection = False


class TunnelledAnswers(test_tls.Answers):
    def do_GET(self):
        self.server.clients.append(self.client_address[0])
        super().do_GET()


def start_nested(command, log):
    """command as user 1000 of a nested user namespace: the proxies will not
    run as root, and no other user is mapped in the test namespaces."""
    with open(log, "w") as output:
        return subprocess.Popen(["unshare", "--user", "--map-user=1000", "--map-group=1000", *command],
                                stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def squid(work):
    """squid on proxy.nimbrel.test: 3128 open to all, 3129 asking for credentials."""
    config = os.path.join(work, "squid.conf")
    with open(config, "w") as file:
        file.write(f"http_port {SQUID}:{SQUID_PORT}\nhttp_port {SQUID}:{SQUID_AUTH_PORT}\n"
                   "visible_hostname proxy.nimbrel.test\npinger_enable off\ncache deny all\n"
                   f"tcp_outgoing_address {SQUID_OUT}\nshutdown_lifetime 0 seconds\n"
                   "auth_param basic program /usr/lib/squid/basic_fake_auth\nauth_param basic realm nimbrel tests\n"
                   f"acl credentials proxy_auth REQUIRED\nacl asks localport {SQUID_AUTH_PORT}\n"
                   "http_access allow asks credentials\nhttp_access deny asks\nhttp_access allow all\n"
                   f"access_log stdio:{work}/access.log\ncache_log {work}/cache.log\n"
                   f"pid_filename {work}/squid.pid\ncoredump_dir {work}\n")
    return start_nested(["squid", "-N", "-f", config], os.path.join(work, "squid.out"))


def tinyproxy(work):
    config = os.path.join(work, "tinyproxy.conf")
    with open(config, "w") as file:
        file.write(f"Port {TINYPROXY_PORT}\nListen {TINYPROXY}\nBind {TINYPROXY_OUT}\nTimeout 60\nMaxClients 20\n"
                   f"LogFile \"{work}/access.log\"\nLogLevel Connect\nPidFile \"{work}/tinyproxy.pid\"\n"
                   "ConnectPort 443\nConnectPort 8446\n")
    return start_nested(["tinyproxy", "-d", "-c", config], os.path.join(work, "tinyproxy.out"))


class Origin:
    """nginx with php-fpm for the sites, TLS servers for the tunnels; started once."""
    work = None

    @classmethod
    def start(cls):
        if cls.work:
            return
        DynamicFiles.make()
        cls.work = work_folder("proxy-origin-")
        os.makedirs(os.path.join(cls.work, "tmp"))
        cls.processes = nginx_php(cls.work, DynamicFiles.sites(), extra=ONLY_THE_PROXIES)
        for address in (LATEST, CHECK, FILES):
            if not wait_for_port(address):
                cls.stop()
                raise RuntimeError(f"the origin does not listen on {address}:80; see {cls.work}/error.log")
        cls.certificates = os.path.join(cls.work, "certificates")
        os.makedirs(cls.certificates)
        test_tls.make_certificates(cls.certificates)
        cls.tls = {"good": test_tls.Server((FILES, 443), TunnelledFiles, "good", cls.certificates),
                   "self-signed": test_tls.Server((FILES, 8446), TunnelledFiles, "self-signed", cls.certificates),
                   "service": test_tls.Server((LATEST, 443), TunnelledAnswers, "service-good", cls.certificates)}
        for server in cls.tls.values():
            server.clients = []

    @classmethod
    def stop(cls):
        if not cls.work:
            return
        for server in getattr(cls, "tls", {}).values():
            server.shutdown()
            server.server_close()
        for process in cls.processes:
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(cls.work)
        cls.work = None

    @classmethod
    def log(cls):
        """The clients' addresses of the requests the origin's access log holds so far."""
        with open(os.path.join(cls.work, "access.log")) as file:
            return [line.split(" ", 1)[0] for line in file]


def wait_for_log(count, seconds=5):
    """The origin's log once it holds count lines (nginx writes a line as a request ends)."""
    deadline = time.time() + seconds
    while len(Origin.log()) < count and time.time() < deadline:
        time.sleep(0.02)
    return Origin.log()


def setUpModule():
    Origin.start()


def tearDownModule():
    Origin.stop()
    DynamicFiles.remove()
    nothing_left()


class ProxyCase:
    """One proxy's cases: start_proxy(work) starts it, the rest names it."""
    start_proxy = None
    name = None      # its host name in tests/support/hosts
    address = None
    port = None
    outgoing = None  # the address it connects to the origin from
    request_mark = None  # in the lines of its log that are requests

    @classmethod
    def setUpClass(cls):
        cls.work = work_folder("proxy-")
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
        cls.process = cls.start_proxy(cls.work)
        if not wait_for_port(cls.address, cls.port, seconds=30):
            cls.tearDownClass()
            raise RuntimeError(f"{cls.__name__} did not listen on {cls.address}:{cls.port}; see {cls.work}")

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait(timeout=20)
        for build in BUILDS.values():
            stop_wine_server(os.path.join(build, "wine-tests"))
        shutil.rmtree(cls.work)

    def setting(self, port=None):
        return {"NIMBREL_PROXY": f"http://{self.name}:{port or self.port}"}

    def check_through_the_proxy(self, before):
        """Every request since before came to the origin from the proxy."""
        clients = Origin.log()[before:]
        self.assertTrue(clients, "nothing reached the origin")
        self.assertEqual(set(clients), {self.outgoing})

    def check_queries(self, call, proxy):
        before = len(Origin.log())
        self.assertIn("text: 2.1.0\n", call(dict(LATEST_SETTINGS, **proxy), "latest", "10", "134").stdout)
        self.assertIn(f"text: {UPDATE_ADDRESS}\n", call(dict(CHECK_SETTINGS, **proxy), "check", "10", "134",
                                                         "2.0.0").stdout)
        wait_for_log(before + 2)
        self.check_through_the_proxy(before)

    def check_download(self, call, proxy, address, name, path_of):
        target = os.path.join(self.downloads, name)
        output = call(proxy, "download", address, path_of(target)).stdout
        self.assertIn("result: 1 ", output, address)
        self.assertEqual(digest(target), DynamicFiles.digests[name], address)
        os.remove(target)

    def check_downloads(self, call, proxy, names, path_of):
        before = len(Origin.log())
        for name in names:
            # A static file with its length, a PHP script's stream sent chunked, two redirects.
            quoted = urllib.parse.quote(name, safe="")
            for address in (f"http://files.nimbrel.test/downes/{name}", f"http://files.nimbrel.test/readfile.php?f={quoted}",
                            f"http://files.nimbrel.test/moved/{name}"):
                self.check_download(call, proxy, address, name, path_of)
        kept = os.path.join(self.downloads, "kept.bin")
        with open(kept, "wb") as file:
            file.write(b"old content")
        output = call(proxy, "download", "http://files.nimbrel.test/downes/missing.bin", path_of(kept)).stdout
        self.assertIn("result: -3 ", output)
        with open(kept, "rb") as file:
            self.assertEqual(file.read(), b"old content")
        self.assertEqual(os.listdir(self.downloads), ["kept.bin"])
        os.remove(kept)
        wait_for_log(before + 5 * len(names) + 1)
        self.check_through_the_proxy(before)

    def check_tunnels(self, call, proxy, path_of):
        """CONNECT to the TLS servers: the certificate is checked inside the tunnel as without a proxy."""
        target = os.path.join(self.downloads, "tunnelled.bin")
        good, untrusted = Origin.tls["good"], Origin.tls["self-signed"]
        before = len(good.clients)
        output = call(dict(proxy, NIMBREL_TLS="on"), "download", TLS_FILE, path_of(target)).stdout
        self.assertIn("port 443\nresult: 1 ", output)
        with open(target, "rb") as file:
            self.assertEqual(hashlib.sha256(file.read()).digest(), hashlib.sha256(test_tls.BODY).digest())
        os.remove(target)
        self.assertEqual(good.clients[before:], [self.outgoing])
        self.assertTrue(good.requests[-1].startswith("GET /downes/tavo.rar HTTP/1.1\n"), good.requests[-1])
        before = len(untrusted.requests)
        output = call(dict(proxy, NIMBREL_TLS="on"), "download", UNTRUSTED_FILE, path_of(target)).stdout
        self.assertIn("port 8446" + CERTIFICATE_INVALID + "\nresult: 0 ", output)
        self.assertEqual(len(untrusted.requests), before, "a request was sent")
        self.assertFalse(os.path.exists(target))

    def native(self, settings, *args):
        return run_native(dict(settings, SSL_CERT_FILE=os.path.join(Origin.certificates, "ca.pem")), *args)

    def test_native_queries_and_downloads_go_through_the_proxy(self):
        self.check_queries(self.native, self.setting())
        self.check_downloads(self.native, self.setting(), SIZES, lambda path: path)

    def test_native_long_signed_addresses_go_through_the_proxy(self):
        # The target a proxy is sent is the whole address, its signed query too.
        before = len(Origin.log())
        query = "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=" + "5" * 4000
        self.check_download(self.native, self.setting(), f"http://files.nimbrel.test/downes/1024.bin{query}", "1024.bin",
                            lambda path: path)
        wait_for_log(before + 1)
        self.check_through_the_proxy(before)

    def test_native_tls_goes_through_a_tunnel(self):
        self.check_tunnels(self.native, self.setting(), lambda path: path)
        service = Origin.tls["service"]
        before = len(service.clients)
        settings = dict(LATEST_SETTINGS, NIMBREL_SERVICE_TLS="on", **self.setting())
        self.assertIn("text: 2.1.0\n", self.native(settings, "latest", "10", "134").stdout)
        self.assertEqual(service.clients[before:], [self.outgoing])

    def test_native_system_variables(self):
        name = "1024.bin"
        address = f"http://files.nimbrel.test/downes/{name}"
        target = os.path.join(self.downloads, name)
        proxy = {"NIMBREL_PROXY": "system", "http_proxy": f"http://{self.name}:{self.port}/",
                 "https_proxy": f"{self.name}:{self.port}"}
        self.check_download(self.native, proxy, address, name, lambda path: path)
        self.check_queries(self.native, proxy)
        self.check_tunnels(self.native, proxy, lambda path: path)
        # Where no_proxy names the host the request goes direct, and the origin refuses it.
        for exceptions in ("files.nimbrel.test", ".nimbrel.test", "*"):
            with self.subTest(exceptions):
                output = self.native(dict(proxy, no_proxy=exceptions), "download", address, target).stdout
                self.assertIn("result: -3 ", output)
                self.assertEqual(Origin.log()[-1], "127.0.0.1")
        # HTTP_PROXY is not read, as curl reads none: the request goes direct.
        before = len(Origin.log())
        output = self.native({"NIMBREL_PROXY": "system", "HTTP_PROXY": proxy["http_proxy"]}, "download", address,
                             target).stdout
        self.assertIn("result: -3 ", output)
        self.assertEqual(wait_for_log(before + 1)[before:], [DIRECT])
        # A proxy of a kind not spoken connects nowhere, and says why once.
        before = len(Origin.log())
        result = self.native({"NIMBREL_PROXY": "system", "https_proxy": f"socks5://{self.name}:{self.port}",
                              "NIMBREL_TLS": "on"}, "download", TLS_FILE, target)
        self.assertIn("port 443" + CONNECT_FAILED + "\nresult: 0 ", result.stdout)
        self.assertEqual(result.stderr.count("nimbrel: the system's proxy is not an http:// proxy"), 1, result.stderr)
        self.assertEqual(len(Origin.log()), before)
        self.assertEqual(os.listdir(self.downloads), [])

    def requests_logged(self):
        """The requests the proxy's own log holds, a line each."""
        with open(os.path.join(self.work, "access.log")) as file:
            return [line for line in file if self.request_mark in line]

    def test_native_pinned_address_is_checked_before_the_proxy_is_asked(self):
        before = self.requests_logged()
        settings = dict(LATEST_SETTINGS, NIMBREL_EXPECTED_SERVICE_ADDRESS="127.0.0.9", **self.setting())
        self.assertIn("text: -100\n", self.native(settings, "latest", "10", "134").stdout)
        self.assertIn("text: 2.1.0\n", self.native(dict(LATEST_SETTINGS, **self.setting()), "latest", "10", "134").stdout)
        time.sleep(0.2)
        self.assertEqual(len(self.requests_logged()), len(before) + 1, "the proxy was asked")

    def check_windows(self, arch):
        call = lambda settings, *args: run_windows(arch, settings, *args)  # noqa: E731
        self.check_queries(call, self.setting())
        self.check_downloads(call, self.setting(), ["1024.bin"], windows_path)
        self.check_tunnels(call, self.setting(), windows_path)

    def check_windows_user_settings(self, arch):
        """system, with the user's proxy settings written to the prefix's registry as Windows keeps them."""
        call = lambda settings, *args: run_windows(arch, settings, *args)  # noqa: E731
        name = "1024.bin"
        address = f"http://files.nimbrel.test/downes/{name}"
        system = {"NIMBREL_PROXY": "system"}
        try:
            write_user_settings(arch, f"{self.name}:{self.port}", "<local>")
            before = len(Origin.log())
            self.check_download(call, system, address, name, windows_path)
            wait_for_log(before + 1)
            self.check_through_the_proxy(before)
            self.check_queries(call, system)
            # A host the bypass list names goes direct, and the origin refuses it.
            write_user_settings(arch, f"http={self.name}:{self.port};https={self.name}:{self.port}",
                                "*.nimbrel.test;<local>")
            target = os.path.join(self.downloads, name)
            before = len(Origin.log())
            self.assertIn("result: -3 ", call(system, "download", address, windows_path(target)).stdout)
            self.assertEqual(wait_for_log(before + 1)[before:], [DIRECT])
        finally:
            remove_user_settings(arch)
        # Without settings of its own the user has auto-detection, which finds no script here: the
        # call goes as the settings say without one, directly, and the origin refuses it.
        before = len(Origin.log())
        result = call(system, "download", address, windows_path(os.path.join(self.downloads, name)))
        self.assertIn("result: -3 ", result.stdout)
        self.assertNotIn("nimbrel:", result.stderr)
        self.assertEqual(wait_for_log(before + 1)[before:], [DIRECT])
        self.assertEqual(os.listdir(self.downloads), [])

    def check_windows_configuration_scripts(self, arch):
        """system, with a configuration script named in the prefix's registry, served by a server of the
        test's own: its answer is followed (through the proxy, or direct where it says so); a script that
        cannot be fetched or run falls back to the named proxy, or connects nowhere."""
        call = lambda settings, *args: run_windows(arch, settings, *args)  # noqa: E731
        system = {"NIMBREL_PROXY": "system"}
        name = "1024.bin"
        address = f"http://files.nimbrel.test/downes/{name}"
        target = os.path.join(self.downloads, name)
        scripts = ConfigurationScripts(self.work, f"{self.name}:{self.port}")
        try:
            write_user_settings(arch, "", "", scripts.address("split.pac"))
            before = len(Origin.log())
            self.check_download(call, system, address, name, windows_path)
            self.check_queries(call, system)
            self.check_through_the_proxy(before)
            # Where the script says DIRECT the call goes direct, and the origin refuses it.
            before = len(Origin.log())
            self.assertIn("result: -3 ", call(system, "download", address + "?direct", windows_path(target)).stdout)
            self.assertEqual(wait_for_log(before + 1)[before:], [DIRECT])
            for script in ("missing.pac", "broken.pac"):
                with self.subTest(script):
                    # Nothing named: nowhere, said once.
                    write_user_settings(arch, "", "", scripts.address(script))
                    before = len(Origin.log())
                    result = call(system, "download", address, windows_path(target))
                    self.assertIn("port 80" + CONNECT_FAILED + "\nresult: 0 ", result.stdout)
                    self.assertEqual(result.stderr.count(SCRIPT_FAILED), 1, result.stderr)
                    self.assertIn("text: -101\n", call(dict(LATEST_SETTINGS, **system), "latest", "10", "134").stdout)
                    self.assertEqual(len(Origin.log()), before)
                    # A proxy named beside it: through that.
                    write_user_settings(arch, f"{self.name}:{self.port}", "", scripts.address(script))
                    before = len(Origin.log())
                    self.check_download(call, system, address, name, windows_path)
                    wait_for_log(before + 1)
                    self.check_through_the_proxy(before)
            self.assertEqual(os.listdir(self.downloads), [])
            self.assertTrue(scripts.requests, "the script was not fetched")
            remove_user_settings(arch)
            self.check_windows_wpad(arch, scripts)
        finally:
            scripts.stop()
            remove_user_settings(arch)

    def check_windows_wpad(self, arch, scripts):
        """Auto-detection, as a fresh prefix asks for it, on a host in corp.nimbrel.test (a UTS namespace
        of each call's own names it so): Wine finds wpad.corp.nimbrel.test through the test's name
        server and fetches wpad.dat, whose answer is followed."""
        names = WpadNames(self.work)
        prefix = os.path.join(self.work, f"wpad-prefix-{arch}")
        in_corp = ["unshare", "--uts", "sh", "-c", 'hostname client.corp.nimbrel.test && exec "$@"', "sh"]
        try:
            # The prefix too is made on that host: Wine takes its domain from the host's name.
            subprocess.run([*in_corp, "bash", "-c", '. "$0" "$1" && make_prefix',
                            os.path.join(ROOT, "scripts", "lib", "wine-env"), prefix], check=True)

            def call(*args):
                return subprocess.run([*in_corp, LOADERS[arch], "call_exports.exe", "nimbrel.dll", *args],
                                      cwd=os.path.join(BUILDS[arch], "bin"),
                                      env=wine_environment(prefix, NIMBREL_PROXY="system"), capture_output=True,
                                      encoding="latin-1", timeout=600)
            name = "1024.bin"
            target = os.path.join(self.downloads, name)
            before = len(Origin.log())
            fetched = len([path for path in scripts.requests if "wpad.dat" in path])
            output = call("download", f"http://files.nimbrel.test/downes/{name}", windows_path(target)).stdout
            self.assertIn("result: 1 ", output)
            self.assertEqual(digest(target), DynamicFiles.digests[name])
            os.remove(target)
            wait_for_log(before + 1)
            self.check_through_the_proxy(before)
            self.assertIn(WpadNames.NAME, names.asked)
            self.assertGreater(len([path for path in scripts.requests if "wpad.dat" in path]), fetched)
        finally:
            stop_wine_server(prefix)
            names.stop()
            shutil.rmtree(prefix, ignore_errors=True)


def connection_settings(proxy, bypass, script=""):
    """DefaultConnectionSettings as Windows writes it: a version, a counter,
    the flags (direct, a proxy where one is named, a configuration script
    where one is named), then the proxy, the bypass list and the
    configuration script's address, each a length and its bytes."""
    def text(value):
        encoded = value.encode("ascii")
        return struct.pack("<I", len(encoded)) + encoded
    flags = 0x1 | (0x2 if proxy else 0) | (0x4 if script else 0)
    return struct.pack("<III", 0x46, 1, flags) + text(proxy) + text(bypass) + text(script) + bytes(32)


SCRIPTS = "127.0.0.41"  # config.nimbrel.test
SCRIPT_FAILED = "nimbrel: the system's proxy configuration script could not be found, fetched or run"


class ConfigurationScripts:
    """Configuration scripts served on config.nimbrel.test: split.pac sends addresses with "direct" in them
    direct and the rest through the proxy (then DIRECT, which Wine's WinHTTP does not pass on: it
    answers with the first entry alone); broken.pac does not parse; missing.pac is not there."""

    def __init__(self, work, proxy):
        folder = os.path.join(work, "scripts")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "split.pac"), "w") as file:
            file.write('function FindProxyForURL(url, host) {\n'
                       '  if (shExpMatch(url, "*direct*")) return "DIRECT";\n'
                       f'  return "PROXY {proxy}; DIRECT";\n}}\n')
        shutil.copy(os.path.join(folder, "split.pac"), os.path.join(folder, "wpad.dat"))  # what WPAD asks for
        with open(os.path.join(folder, "broken.pac"), "w") as file:
            file.write('function FindProxyForURL(url, host) { return "PROXY ; \n')
        self.requests = []
        requests = self.requests

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def log_message(self, *args):
                requests.append(self.path)
        self.server = http.server.ThreadingHTTPServer((SCRIPTS, 80), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def address(self, name):
        return f"http://config.nimbrel.test/{name}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class WpadNames:
    """A name server of the test's own on 127.0.0.53, named in a resolv.conf bind-mounted over the
    system's (in the test's mount namespace only): it answers wpad.corp.nimbrel.test with the scripts'
    address, the name Wine looks up by DNS alone for a host in corp.nimbrel.test."""
    ADDRESS = "127.0.0.53"
    NAME = "wpad.corp.nimbrel.test"

    def __init__(self, work):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((self.ADDRESS, 53))
        self.socket.settimeout(0.1)
        self.stopping = False
        self.asked = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        self.resolv = os.path.join(work, "resolv.conf")
        with open(self.resolv, "w") as file:
            file.write(f"nameserver {self.ADDRESS}\nsearch corp.nimbrel.test\noptions timeout:1 attempts:1\n")
        subprocess.run(["mount", "--bind", self.resolv, "/etc/resolv.conf"], check=True)

    def serve(self):
        while not self.stopping:
            try:
                query, client = self.socket.recvfrom(512)
            except socket.timeout:
                continue
            # The question: its labels, then its type and class.
            at, labels = 12, []
            while at < len(query) and query[at]:
                labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
                at += 1 + query[at]
            question = query[12:at + 5]
            qtype = struct.unpack(">H", query[at + 1:at + 3])[0] if at + 3 <= len(query) else 0
            name = ".".join(labels).lower()
            self.asked.append(name)
            known = name == self.NAME
            answers = b""
            if known and qtype == 1:
                answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(SCRIPTS)
            flags = 0x8180 if known else 0x8183  # a response, recursion available; NXDOMAIN when unknown
            header = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if answers else 0, 0, 0)
            self.socket.sendto(header + question + answers, client)

    def stop(self):
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        self.stopping = True
        self.thread.join()
        self.socket.close()


def reg(arch, *args):
    make_prefix(wine_prefix(arch))
    subprocess.run([LOADERS["x64"], "reg", *args, "/f"], env=wine_environment(wine_prefix(arch)), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_user_settings(arch, proxy, bypass, script=""):
    """The user's settings as Windows writes them: a named proxy (where proxy is not empty), its bypass
    list, and a configuration script's address (where script is not empty); never auto-detection."""
    reg(arch, "add", USER_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1" if proxy else "0")
    reg(arch, "add", USER_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", proxy)
    reg(arch, "add", USER_SETTINGS, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", bypass)
    if script:
        reg(arch, "add", USER_SETTINGS, "/v", "AutoConfigURL", "/t", "REG_SZ", "/d", script)
    else:
        subprocess.run([LOADERS["x64"], "reg", "delete", USER_SETTINGS, "/v", "AutoConfigURL", "/f"],
                       env=wine_environment(wine_prefix(arch)), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    reg(arch, "add", USER_SETTINGS + r"\Connections", "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
        "/d", connection_settings(proxy, bypass, script).hex())


def remove_user_settings(arch):
    for key, value in ((USER_SETTINGS, "ProxyEnable"), (USER_SETTINGS, "ProxyServer"), (USER_SETTINGS, "ProxyOverride"),
                       (USER_SETTINGS, "AutoConfigURL"), (USER_SETTINGS + r"\Connections", "DefaultConnectionSettings")):
        subprocess.run([LOADERS["x64"], "reg", "delete", key, "/v", value, "/f"],
                       env=wine_environment(wine_prefix(arch)), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Squid(ProxyCase, unittest.TestCase):
    start_proxy = staticmethod(squid)
    name, address, port, outgoing = "proxy.nimbrel.test", SQUID, SQUID_PORT, SQUID_OUT
    request_mark = "nimbrel.test"  # the address asked for; a connection without a request names none

    def test_native_a_resume_goes_through_the_proxy(self):
        # A relay in front of the origin, on files2's address, cuts squid's connection to it.
        relay = test_resume.Relay(FILES, listen="127.0.0.10", source=self.outgoing)
        relay.cuts = [20000]
        try:
            target = os.path.join(self.downloads, "resumed.bin")
            output = self.native(self.setting(), "download", "http://files2.nimbrel.test/downes/64KiB+1.bin", target).stdout
            self.assertIn("result: 1 ", output, output)
            self.assertEqual(digest(target), DynamicFiles.digests["64KiB+1.bin"])
            os.remove(target)
            self.assertEqual(len(relay.requests), 2, relay.statuses)
            self.assertIn("\r\nRange: bytes=20000-\r\n", relay.requests[1])
        finally:
            relay.close()

    def test_native_a_proxy_asking_for_credentials_fails_every_call(self):
        proxy = self.setting(SQUID_AUTH_PORT)
        before = len(Origin.log())
        target = os.path.join(self.downloads, "001.rar")
        with open(target, "wb") as file:
            file.write(b"old content")
        self.assertIn("result: -3 ", self.native(proxy, "download", f"http://files.nimbrel.test/downes/one.bin",
                                                   target).stdout)
        output = self.native(dict(proxy, NIMBREL_TLS="on"), "download", TLS_FILE, target).stdout
        self.assertIn("port 443" + CONNECT_FAILED + "\nresult: 0 ", output)
        self.assertIn("text: -101\n", self.native(dict(LATEST_SETTINGS, **proxy), "latest", "10", "134").stdout)
        self.assertIn("text: (null)\n", self.native(dict(CHECK_SETTINGS, **proxy), "check", "10", "134",
                                                    "2.0.0").stdout)
        with open(target, "rb") as file:
            self.assertEqual(file.read(), b"old content")
        os.remove(target)
        time.sleep(0.2)
        self.assertEqual(len(Origin.log()), before, "a request reached the origin")
        self.assertIn("TCP_DENIED/407", "".join(self.requests_logged()))

    def test_native_an_origin_that_asks_inside_a_tunnel_never_gets_the_proxys_credentials(self):
        origin = test_tls.Server((FILES, 8447), OriginAsksToSignIn, "good", Origin.certificates)
        try:
            proxy = {"NIMBREL_PROXY": f"http://tunnel-user:tunnel-secret@{self.name}:{SQUID_AUTH_PORT}",
                     "NIMBREL_TLS": "on"}
            target = os.path.join(self.downloads, "001.rar")
            output = self.native(proxy, "download", "https://files.nimbrel.test:8447/downes/tavo.rar", target).stdout
            self.assertIn("result: -3 ", output)
            # squid asked and was answered; the origin's 407 was not, and it saw no credentials.
            self.assertEqual(len(origin.requests), 1, origin.requests)
            self.assertNotIn("Proxy-Authorization", origin.requests[0])
            self.assertNotIn("tunnel-secret", "".join(origin.requests))
            self.assertFalse(os.path.exists(target))
        finally:
            origin.shutdown()
            origin.server_close()

    def test_windows_dlls(self):
        trust_test_authority(self.work)
        try:
            for arch in LOADERS:
                with self.subTest(arch):
                    if arch == "x86" and slow_emulator():
                        self.skipTest("the x86 DLL runs its main cases only, under the slow emulator")
                    self.check_windows(arch)
                    self.check_windows_user_settings(arch)
                    self.check_windows_configuration_scripts(arch)
        finally:
            subprocess.run(["umount", test_tls.SYSTEM_BUNDLE], check=False)


class Tinyproxy(ProxyCase, unittest.TestCase):
    start_proxy = staticmethod(tinyproxy)
    name, address, port, outgoing = "proxy2.nimbrel.test", TINYPROXY, TINYPROXY_PORT, TINYPROXY_OUT
    request_mark = "]: Request ("


def trust_test_authority(work):
    """crypt32 under Wine trusts the host's bundle: the test authority is
    added over it, in the test's own mount namespace only."""
    bundle = os.path.join(work, "bundle.crt")
    with open(bundle, "w") as out:
        for path in (test_tls.SYSTEM_BUNDLE, os.path.join(Origin.certificates, "ca.pem")):
            with open(path) as file:
                out.write(file.read())
    subprocess.run(["mount", "--bind", bundle, test_tls.SYSTEM_BUNDLE], check=True)


class Failures(unittest.TestCase):
    """What happens without a way through."""

    @classmethod
    def setUpClass(cls):
        cls.work = work_folder("proxy-failures-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_without_the_proxy_the_origin_refuses(self):
        before = len(Origin.log())
        target = os.path.join(self.work, "one.bin")
        self.assertIn("result: -3 ", run_native({}, "download", "http://files.nimbrel.test/downes/one.bin",
                                                 target).stdout)
        self.assertNotIn("text: 2.1.0\n", run_native(LATEST_SETTINGS, "latest", "10", "134").stdout)
        self.assertEqual(wait_for_log(before + 2)[before:], [DIRECT, DIRECT])
        self.assertEqual(os.listdir(self.work), [])

    def test_a_proxy_that_is_down_reaches_nothing(self):
        before = len(Origin.log())
        down = {"NIMBREL_PROXY": f"http://proxy.nimbrel.test:{SQUID_PORT + 10}"}
        output = run_native(down, "download", "http://files.nimbrel.test/downes/one.bin",
                            os.path.join(self.work, "one.bin")).stdout
        self.assertIn("port 80" + CONNECT_FAILED + "\nresult: 0 ", output)
        self.assertIn("text: -101\n", run_native(dict(LATEST_SETTINGS, **down), "latest", "10", "134").stdout)
        self.assertIn("text: (null)\n", run_native(dict(CHECK_SETTINGS, **down), "check", "10", "134", "2.0.0").stdout)
        time.sleep(0.2)
        self.assertEqual(len(Origin.log()), before)
        self.assertEqual(os.listdir(self.work), [])

    def test_a_malformed_setting_is_said_once_and_connects_nowhere(self):
        before = len(Origin.log())
        folder = os.path.join(self.work, "library")
        os.makedirs(folder)
        shutil.copy(os.path.join(NATIVE, "libnimbrel.so"), folder)
        with open(os.path.join(folder, "nimbrel.ini"), "w") as file:
            file.write("[nimbrel]\nproxy = proxy.nimbrel.test:3128\n")
        result = subprocess.run([os.path.join(NATIVE, "call_exports"), os.path.join(folder, "libnimbrel.so"),
                                 "download", "http://files.nimbrel.test/downes/one.bin",
                                 os.path.join(self.work, "one.bin")], capture_output=True, encoding="latin-1",
                                timeout=60)
        self.assertIn("port 80" + CONNECT_FAILED + "\nresult: 0 ", result.stdout)
        self.assertEqual(result.stderr.count("proxy is not off, system or an address http://host:port"), 1,
                         result.stderr)
        self.assertEqual(len(Origin.log()), before)
        shutil.rmtree(folder)
        self.assertEqual(os.listdir(self.work), [])


if __name__ == "__main__":
    unittest.main()
