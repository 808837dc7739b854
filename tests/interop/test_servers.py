"""Interop with real web servers no one here wrote, from Debian's registry:
nginx, Apache httpd, lighttpd, busybox httpd and Python's http.server, each
started by the test inside its namespaces on loopback port 80 and serving the
same files and the two query answers as static files. The native library runs
every case against each; the x64 DLL under Wine and the x86 DLL under 32-bit
Wine run the main ones."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import unittest
from functools import partial

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import start_nginx, wait_for_port  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
from test_settings import SECRET, SERVICE_ADDRESS, SETTINGS  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "tls"))
import test_tls  # noqa: E402
from wine import (BUILDS, LOADERS, environment as wine_environment, make_prefix, slow_emulator,  # noqa: E402
                  stop_wine_server)
NATIVE = os.path.join(ROOT, "build", "native", "bin")

# Three sites, one address each (tests/support/hosts): the latest-version
# answer, the update answer, and the files.
LATEST, CHECK, FILES = SERVICE_ADDRESS, "127.0.0.11", "127.0.0.7"
LATEST_SETTINGS = dict(SETTINGS)
CHECK_SETTINGS = {"NIMBREL_SERVICE_HOST": "check.nimbrel.test", "NIMBREL_EXPECTED_SERVICE_ADDRESS": CHECK,
                  "NIMBREL_TOKEN_SECRET": SECRET}
UPDATE_ADDRESS = "http://files.nimbrel.test/downes/64MiB.bin"
SIZES = {"empty.bin": 0, "one.bin": 1, "1023.bin": 1023, "1024.bin": 1024, "64KiB+1.bin": 65537,
         "64MiB.bin": 64 << 20}
WINE_FILES = ("empty.bin", "1024.bin", "64KiB+1.bin")  # under Wine every receive is slow


def run_native(settings, *args):
    result = subprocess.run([os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), *args],
                            env=dict(os.environ, **settings), capture_output=True, encoding="latin-1", timeout=600)
    return result.stdout


def run_windows(arch, settings, *args):
    prefix = os.path.join(BUILDS[arch], "wine-tests")
    make_prefix(prefix)
    result = subprocess.run([LOADERS[arch], "call_exports.exe", "nimbrel.dll", *args],
                            cwd=os.path.join(BUILDS[arch], "bin"), env=wine_environment(prefix, **settings),
                            capture_output=True, encoding="latin-1", timeout=600)
    output = result.stdout.replace("\r\n", "\n")
    if "elapsed: " not in output:
        # The program did not run to its end: what Wine or the program said goes with the output,
        # so that a failure shows why.
        output += f"\n[exit {result.returncode}; standard error:]\n" + result.stderr[-2000:]
    return output


def failure_of(output):
    """nimbrel_last_failure's words, as call_exports prints them after its call."""
    found = re.search(r"^failure: (.*)$", output, re.M)
    return found.group(1) if found else "(no failure line)"


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def stop_servers(processes, work):
    """Ends a class's servers and its Wine servers (so the next class's Wine starts afresh, not on one
    shutting down), and removes its work folder."""
    for process in processes:
        process.terminate()
        process.wait(timeout=10)
    for build in BUILDS.values():
        stop_wine_server(os.path.join(build, "wine-tests"))
    shutil.rmtree(work)


def expect_incomplete_keeps(test, call, url, kept, path_of, settings=None):
    """A download of url over kept, which holds old content, is -3 and leaves it as it was."""
    with open(kept, "wb") as file:
        file.write(b"old content")
    test.assertIn("result: -3 ", call(settings or {}, "download", url, path_of(kept)))
    with open(kept, "rb") as file:
        test.assertEqual(file.read(), b"old content")


# The servers: each start function takes the work folder and the sites
# ({address: document root}) and returns the processes it started.

def nginx_config(work, servers):
    """nginx in the foreground, its files in work, serving the server blocks given."""
    return f"""
daemon off; user root root; master_process off; worker_processes 1;
pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {work}/access.log;
  client_body_temp_path {work}/tmp; proxy_temp_path {work}/tmp; fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp; scgi_temp_path {work}/tmp;
  default_type application/octet-stream;
  {servers}
}}
"""


def nginx(work, sites):
    servers = "".join(f"server {{ listen {address}:80; root {root}; }}\n" for address, root in sites.items())
    return [start_nginx(work, nginx_config(work, servers), sites)]


def apache(work, sites, modules=("mpm_event", "authz_core", "mime"), more=""):
    """Apache with the modules named, and more configuration lines before the hosts."""
    modules = "".join(f"LoadModule {name}_module /usr/lib/apache2/modules/mod_{name}.so\n" for name in modules)
    hosts = "".join(f"Listen {address}:80\n<VirtualHost {address}:80>\n  DocumentRoot {root}\n"
                    f"  <Directory {root}>\n    Require all granted\n  </Directory>\n</VirtualHost>\n"
                    for address, root in sites.items())
    config = os.path.join(work, "httpd.conf")
    with open(config, "w") as file:
        file.write(f"ServerRoot {work}\nServerName localhost\nPidFile {work}/httpd.pid\n"
                   f"ErrorLog {work}/error.log\nMutex file:{work}\nDefaultRuntimeDir {work}\n"
                   f"TypesConfig /etc/mime.types\n{modules}{more}{hosts}")
    # Apache will not serve as root, and no other user is mapped in the test
    # namespaces: it runs as user 1000 of a nested user namespace, with the
    # low ports opened to every user of this network namespace.
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as file:
        file.write("0")
    # A session of its own: at its end a prefork parent signals its whole
    # process group, which would otherwise be the test's.
    return [subprocess.Popen(["unshare", "--user", "--map-user=1000", "--map-group=1000",
                              "apache2", "-f", config, "-DFOREGROUND"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)]


def lighttpd(work, sites, more=""):
    """lighttpd serving the sites, with more configuration lines."""
    first, *others = sites.items()
    config = os.path.join(work, "lighttpd.conf")
    with open(config, "w") as file:
        file.write(f'server.document-root = "{first[1]}"\nserver.bind = "{first[0]}"\nserver.port = 80\n'
                   f'server.errorlog = "{work}/error.log"\nmimetype.assign = ( "" => "application/octet-stream" )\n'
                   f'{more}')
        for address, root in others:
            file.write(f'$SERVER["socket"] == "{address}:80" {{ server.document-root = "{root}" }}\n')
    return [subprocess.Popen(["lighttpd", "-D", "-f", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]


def busybox(work, sites):
    return [subprocess.Popen(["busybox", "httpd", "-f", "-p", f"{address}:80", "-h", root],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for address, root in sites.items()]


def python_http_server(work, sites):
    return [subprocess.Popen([sys.executable, "-m", "http.server", "--bind", address, "--directory", root, "80"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for address, root in sites.items()]


class Files:
    """The served files, made once for every server."""
    work = None
    digests = {}
    prefix = "interop-"
    pages = {"latest": "2.1.0", "check": "2.1.0~" + UPDATE_ADDRESS}  # each site's index.php

    @classmethod
    def make(cls):
        if cls.work:
            return
        cls.work = work_folder(cls.prefix)
        os.makedirs(os.path.join(cls.work, "files", "downes"))
        for name, size in SIZES.items():
            path = os.path.join(cls.work, "files", "downes", name)
            with open(path, "wb") as file:
                file.write(os.urandom(size))
            cls.digests[name] = digest(path)
        for site, page in cls.pages.items():
            os.makedirs(os.path.join(cls.work, site))
            with open(os.path.join(cls.work, site, "index.php"), "w") as file:
                file.write(page)

    @classmethod
    def sites(cls):
        return {LATEST: os.path.join(cls.work, "latest"), CHECK: os.path.join(cls.work, "check"),
                FILES: os.path.join(cls.work, "files")}

    @classmethod
    def remove(cls):
        if cls.work:
            shutil.rmtree(cls.work)
            cls.work = None


class ServerCase:
    start = None  # set by each server's class
    files = Files  # what the servers serve
    prefix = "server-"
    wine_files = WINE_FILES

    @classmethod
    def setUpClass(cls):
        cls.files.make()
        cls.work = work_folder(cls.prefix)
        os.makedirs(os.path.join(cls.work, "tmp"))
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
        cls.processes = cls.start(cls.work, cls.files.sites())
        for address in (LATEST, CHECK, FILES):
            if not wait_for_port(address):
                cls.tearDownClass()
                raise RuntimeError(f"{cls.__name__}: nothing listens on {address}:80")

    @classmethod
    def tearDownClass(cls):
        stop_servers(cls.processes, cls.work)

    def check_queries(self, call):
        self.assertIn("text: 2.1.0\n", call(LATEST_SETTINGS, "latest", "10", "134"))
        self.assertIn(f"text: {UPDATE_ADDRESS}\n", call(CHECK_SETTINGS, "check", "10", "134", "2.0.0"))
        self.assertIn("text: (null)\n", call(CHECK_SETTINGS, "check", "10", "134", "2.1.0"))

    def check_downloads(self, call, names, path_of):
        for name in names:
            target = os.path.join(self.downloads, name)
            output = call({}, "download", f"http://files.nimbrel.test/downes/{name}", path_of(target))
            self.assertIn("result: 1 ", output, name)
            if SIZES[name] > 0:
                calls = int(output.split("calls: ")[1].split()[0])
                self.assertGreaterEqual(calls, 2, name)  # every piece, then the last percentage again
                self.assertIn(" last: 100\n", output, name)
            else:
                self.assertIn("calls: 0 ", output, name)
            self.assertEqual(digest(target), Files.digests[name], name)
            os.remove(target)
        kept = os.path.join(self.downloads, "kept.bin")
        expect_incomplete_keeps(self, call, "http://files.nimbrel.test/downes/missing.bin", kept, path_of)
        self.assertEqual(os.listdir(self.downloads), ["kept.bin"])
        os.remove(kept)

    def test_native_library(self):
        self.check_queries(run_native)
        self.check_downloads(run_native, SIZES, lambda path: path)

    def test_windows_dll_under_wine(self):
        for arch in LOADERS:
            with self.subTest(arch):
                if arch == "x86" and slow_emulator():
                    self.skipTest("the x86 DLL runs its main cases only, under the slow emulator")
                call = partial(run_windows, arch)
                self.check_queries(call)
                self.check_downloads(call, self.wine_files, lambda path: "Z:" + path.replace("/", "\\"))


def signed_target(size, path="/downes/1024.bin"):
    """A presigned object-store address's target of size bytes: the file's path and a long signed query."""
    start = f"{path}?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=300&X-Amz-Signature="
    return start + "5" * (size - len(start))


class LongAddresses:
    """Addresses with a signed query, as release hosts hand them out: fetched while the target is at
    most 8000 bytes, refused before anything is sent past that."""

    def test_long_signed_addresses(self):
        for size in (900, 1500, 4000, 7900):
            with self.subTest(size):
                target = os.path.join(self.downloads, "signed.bin")
                output = run_native({}, "download", "http://files.nimbrel.test" + signed_target(size), target)
                self.assertIn("result: 1 ", output)
                self.assertEqual(digest(target), Files.digests["1024.bin"])
                os.remove(target)
        output = run_native({}, "download", "http://files.nimbrel.test" + signed_target(9000),
                            os.path.join(self.downloads, "signed.bin"))
        self.assertIn("result: 0 ", output)
        self.assertEqual(os.listdir(self.downloads), [])

    def test_long_signed_addresses_under_wine(self):
        for arch in LOADERS:
            with self.subTest(arch):
                target = os.path.join(self.downloads, "signed.bin")
                output = run_windows(arch, {}, "download", "http://files.nimbrel.test" + signed_target(4000),
                                     "Z:" + target.replace("/", "\\"))
                self.assertIn("result: 1 ", output)
                self.assertEqual(digest(target), Files.digests["1024.bin"])
                os.remove(target)


class Nginx(ServerCase, LongAddresses, unittest.TestCase):
    start = staticmethod(nginx)


class ApacheHttpd(ServerCase, LongAddresses, unittest.TestCase):
    start = staticmethod(apache)


class Lighttpd(ServerCase, LongAddresses, unittest.TestCase):
    start = staticmethod(lighttpd)


STORAGE = "127.0.0.10"  # files2.nimbrel.test


def nginx_long_redirects(work, sites, certificates):
    """nginx answering /signed/N with a 302 to a presigned address of N bytes on a second host, which
    serves the files; over TLS too, on 443 of both, with the test authority's certificates."""
    def location(size, scheme="http"):
        # nginx takes no single parameter over 4 KB: the address is set in parts.
        url = f"{scheme}://files2.nimbrel.test" + signed_target(size)
        parts = [url[at:at + 3000] for at in range(0, len(url), 3000)]
        sets = "".join(f"set $part{i} {part}; " for i, part in enumerate(parts))
        joined = "".join(f"$part{i}" for i in range(len(parts)))
        return f"location = /signed/{size} {{ {sets}return 302 {joined}; }}\n"
    sizes = (1200, 2500, 9000)
    redirects = "".join(location(size) for size in sizes)
    tls_redirects = "".join(location(size, "https") for size in sizes)

    def tls(name):
        return (f"ssl_certificate {certificates}/{name}.pem; ssl_certificate_key {certificates}/{name}.key; ")
    servers = "".join(f"server {{ listen {address}:80; root {root}; }}\n" for address, root in sites.items()
                      if address != FILES)
    servers += f"server {{ listen {FILES}:80; root {sites[FILES]}; {redirects} }}\n"
    servers += f"server {{ listen {STORAGE}:80; root {sites[FILES]}; }}\n"
    servers += f"server {{ listen {FILES}:443 ssl; {tls('good')}root {sites[FILES]}; {tls_redirects} }}\n"
    servers += f"server {{ listen {STORAGE}:443 ssl; {tls('storage')}root {sites[FILES]}; }}\n"
    return [start_nginx(work, nginx_config(work, servers), [*sites, STORAGE])]


class NginxLongRedirects(unittest.TestCase):
    """nginx's return 302 to a 1.2 KB and a 2.5 KB Location on a second host name is followed; one
    of 9000 bytes ends the download."""

    @classmethod
    def setUpClass(cls):
        Files.make()
        cls.work = work_folder("redirects-")
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
        cls.certificates = os.path.join(cls.work, "certificates")
        os.makedirs(cls.certificates)
        try:
            test_tls.make_certificates(cls.certificates)
            cls.processes = nginx_long_redirects(cls.work, Files.sites(), cls.certificates)
        except RuntimeError:
            shutil.rmtree(cls.work)
            raise

    @classmethod
    def tearDownClass(cls):
        stop_servers(cls.processes, cls.work)

    def check(self, call, path_of, scheme="http", settings=None):
        target = os.path.join(self.downloads, "signed.bin")
        settings = settings or {}
        for size in (1200, 2500):
            with self.subTest(size):
                output = call(settings, "download", f"{scheme}://files.nimbrel.test/signed/{size}", path_of(target))
                self.assertIn("result: 1 ", output)
                self.assertEqual(digest(target), Files.digests["1024.bin"])
                os.remove(target)
        expect_incomplete_keeps(self, call, f"{scheme}://files.nimbrel.test/signed/9000", target, path_of, settings)
        os.remove(target)
        with open(os.path.join(self.work, "access.log")) as log:
            served = [line for line in log if "X-Amz-Signature" in line and "/downes/1024.bin" in line]
        self.assertTrue(served, "the storage host was not asked")

    def test_native_library(self):
        self.check(run_native, lambda path: path)

    def test_native_library_over_tls(self):
        self.check(run_native, lambda path: path, "https",
                   {"NIMBREL_TLS": "on", "SSL_CERT_FILE": os.path.join(self.certificates, "ca.pem")})

    def test_windows_dll_under_wine(self):
        for arch in LOADERS:
            with self.subTest(arch):
                self.check(partial(run_windows, arch), lambda path: "Z:" + path.replace("/", "\\"))


DUAL = "127.0.0.12"  # dual.nimbrel.test's IPv4 address, beside ::1


class NginxOnBothFamilies(unittest.TestCase):
    """nginx listening on [::1] and on 127.0.0.12: a host of both addresses is fetched from the IPv6 one
    (the resolver's first), a host whose only address is ::1 and the literal http://[::1]/ from it too;
    the access log names the address each request came to."""

    @classmethod
    def setUpClass(cls):
        Files.make()
        cls.work = work_folder("families-")
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
        root = Files.sites()[FILES]
        servers = (f"log_format where '$server_addr $request_uri'; access_log {cls.work}/where.log where;\n"
                   f"server {{ listen [::1]:80; listen {DUAL}:80; root {root}; }}\n")
        cls.processes = [start_nginx(cls.work, nginx_config(cls.work, servers), [DUAL, "::1"])]

    @classmethod
    def tearDownClass(cls):
        stop_servers(cls.processes, cls.work)

    def check(self, call, path_of):
        for address, served in (("http://dual.nimbrel.test/downes/1024.bin?dual", "::1"),
                                ("http://v6only.nimbrel.test/downes/1024.bin?v6only", "::1"),
                                ("http://[::1]/downes/1024.bin?literal", "::1"),
                                (f"http://{DUAL}/downes/1024.bin?v4", DUAL)):
            with self.subTest(address):
                target = os.path.join(self.downloads, "1024.bin")
                self.assertIn("result: 1 ", call({}, "download", address, path_of(target)))
                self.assertEqual(digest(target), Files.digests["1024.bin"])
                os.remove(target)
                query = address.split("?")[1]
                with open(os.path.join(self.work, "where.log")) as log:
                    self.assertIn(f"{served} /downes/1024.bin?{query}\n", log.read())

    def test_native_library(self):
        self.check(run_native, lambda path: path)

    def test_windows_dll_under_wine(self):
        for arch in LOADERS:
            with self.subTest(arch):
                self.check(partial(run_windows, arch), lambda path: "Z:" + path.replace("/", "\\"))


class BusyboxHttpd(ServerCase, unittest.TestCase):
    start = staticmethod(busybox)


class PythonHttpServer(ServerCase, unittest.TestCase):
    start = staticmethod(python_http_server)


def tearDownModule():
    Files.remove()
    nothing_left()


if __name__ == "__main__":
    unittest.main()
