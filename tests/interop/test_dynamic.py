"""Interop with dynamic services as they are deployed, from Debian's registry:
nginx with php-fpm, Apache httpd with mod_php, PHP's built-in server and
Node's http module, each started by the test inside its namespaces. Their
pages answer the two queries in pieces (so nginx, Apache and Node send them
chunked), their download scripts stream the files (readfile, fread + flush,
a piped stream), and nginx and Node redirect to the files (absolute and
relative Location). The native library runs every case against each; the
x64 DLL under Wine and the x86 DLL under 32-bit Wine run the main ones."""
import hashlib
import http.client
import os
import re
import urllib.parse
import shutil
import subprocess
import time
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback import start_nginx  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
from test_settings import SECRET  # noqa: E402
from test_servers import (CHECK, CHECK_SETTINGS, FILES, LATEST, LATEST_SETTINGS, UPDATE_ADDRESS,  # noqa: E402
                          WINE_FILES, Files, ServerCase, apache, digest, failure_of, nginx_config, run_native,
                          stop_servers)


# The query pages write their answer in two pieces, flushed apart, so that a
# server that does not know the length when the header goes out chunks it.
LATEST_PHP = '<?php echo "2."; flush(); echo "1.0";\n'
CHECK_PHP = f'<?php echo "2.1.0~"; flush(); echo "{UPDATE_ADDRESS}";\n'
# Download scripts, as a PHP site streams its files.
READFILE_PHP = """<?php
$name = basename($_GET['f']);
header('Content-Type: application/octet-stream');
if (!is_file(__DIR__ . '/downes/' . $name)) { http_response_code(404); exit; }
readfile(__DIR__ . '/downes/' . $name);
"""
FREAD_PHP = """<?php
$name = basename($_GET['f']);
header('Content-Type: application/octet-stream');
$file = @fopen(__DIR__ . '/downes/' . $name, 'rb');
if ($file === false) { http_response_code(404); exit; }
while (!feof($file)) { echo fread($file, 8192); flush(); }
fclose($file);
"""
NODE_SERVER = r"""
const http = require('http');
const fs = require('fs');
const path = require('path');
const [address, root, kind] = process.argv.slice(2);
http.createServer((request, response) => {
  const url = new URL(request.url, 'http://x');
  if (kind === 'latest') { response.write('2.'); setTimeout(() => response.end('1.0'), 20); return; }
  if (kind === 'check') { response.write('2.1.0~'); setTimeout(() => response.end(process.argv[5]), 20); return; }
  const moved = url.pathname.match(/^\/moved\/(.*)$/);
  if (moved) { response.writeHead(302, {Location: '/downes/' + moved[1]}); response.end('moved'); return; }
  const file = path.join(root, 'downes', path.basename(url.pathname));
  fs.stat(file, (error, info) => {
    if (error || !info.isFile()) { response.writeHead(404); response.end(); return; }
    response.writeHead(200, {'Content-Type': 'application/octet-stream'});
    fs.createReadStream(file).pipe(response);
  });
}).listen(80, address);
"""


class DynamicFiles(Files):
    """The served files and the scripts, made once for every server."""
    work = None
    digests = {}
    prefix = "dynamic-"
    pages = {"latest": LATEST_PHP, "check": CHECK_PHP}

    @classmethod
    def make(cls):
        if cls.work:
            return
        super().make()
        for name, script in (("readfile.php", READFILE_PHP), ("fread.php", FREAD_PHP)):
            with open(os.path.join(cls.work, "files", name), "w") as file:
                file.write(script)
        with open(os.path.join(cls.work, "server.js"), "w") as file:
            file.write(NODE_SERVER)
        # Apache runs as another user of a nested namespace: it must read them.
        for folder, _, names in os.walk(cls.work):
            os.chmod(folder, 0o755)
            for name in names:
                os.chmod(os.path.join(folder, name), 0o644)
        os.chmod(cls.work, 0o755)



def php_fpm(work):
    """php-fpm on a socket in work, as root of the test namespace (-R)."""
    config = os.path.join(work, "php-fpm.conf")
    with open(config, "w") as file:
        file.write(f"[global]\npid = {work}/php-fpm.pid\nerror_log = {work}/php-fpm.log\ndaemonize = no\n"
                   f"[www]\nuser = root\ngroup = root\nlisten = {work}/php-fpm.sock\npm = static\n"
                   "pm.max_children = 2\n")
    fpm = subprocess.Popen([shutil.which("php-fpm8.2") or "php-fpm", "-R", "-F", "-n", "-y", config],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # nginx answers 502 until php-fpm listens on its socket.
    socket_path = os.path.join(work, "php-fpm.sock")
    deadline = time.time() + 20
    while not os.path.exists(socket_path) and time.time() < deadline and fpm.poll() is None:
        time.sleep(0.05)
    return fpm


def nginx_php(work, sites, extra=""):
    """nginx with php-fpm; extra lines go into every server block."""
    fpm = php_fpm(work)
    php = (f"location ~ \\.php$ {{ include /etc/nginx/fastcgi_params; "
           f"fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name; "
           f"fastcgi_pass unix:{work}/php-fpm.sock; }}")
    # Two hops: an absolute Location, then a relative one.
    redirects = ("location ~ ^/moved/(.*)$ { return 301 http://files.nimbrel.test/again/$1; }\n"
                 "location ~ ^/again/(.*)$ { absolute_redirect off; return 302 /downes/$1; }\n")
    servers = "".join(f"server {{ listen {address}:80; root {root}; {extra} {php}\n"
                      f"{redirects if address == FILES else ''}}}\n" for address, root in sites.items())
    return [fpm, start_nginx(work, nginx_config(work, servers), sites)]


def apache_php(work, sites):
    # mod_php wants the prefork MPM; Apache's user must reach the work folder.
    os.chmod(work, 0o777)
    return apache(work, sites, modules=("mpm_prefork", "authz_core", "mime", "dir"),
                  more="LoadModule php_module /usr/lib/apache2/modules/libphp8.2.so\n"
                       "<FilesMatch \"\\.php$\">\n  SetHandler application/x-httpd-php\n</FilesMatch>\n"
                       "StartServers 1\nMinSpareServers 1\nMaxSpareServers 2\n")


def php_builtin(work, sites):
    return [subprocess.Popen(["php", "-n", "-S", f"{address}:80", "-t", root],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=root)
            for address, root in sites.items()]


def node(work, sites):
    script = os.path.join(DynamicFiles.work, "server.js")
    kinds = {LATEST: "latest", CHECK: "check", FILES: "files"}
    return [subprocess.Popen(["node", script, address, root, kinds[address], UPDATE_ADDRESS],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for address, root in sites.items()]


def head_of(address, target):
    """The status and header fields of a GET, as the server sends them."""
    connection = http.client.HTTPConnection(address, 80, timeout=10)
    try:
        connection.request("GET", target)
        response = connection.getresponse()
        fields = {name.lower(): value for name, value in response.getheaders()}
        response.read()
        return response.status, fields
    finally:
        connection.close()


class DynamicCase(ServerCase):
    files = DynamicFiles
    prefix = "dynamic-server-"
    wine_files = WINE_FILES[1:]
    chunked = True     # whether the server chunks what it cannot announce
    file_addresses = ()  # (name, file name) -> the address that serves it
    redirect = None    # name -> an address that redirects to it

    def test_the_server_frames_as_expected(self):
        # The cases test what they mean to only if the server really chunks.
        status, fields = head_of(LATEST, "/index.php?m=api")
        self.assertEqual(status, 200)
        self.assertEqual(fields.get("transfer-encoding") == "chunked", self.chunked, fields)
        for address in self.file_addresses("64KiB+1.bin"):
            status, fields = head_of(FILES, address.split("files.nimbrel.test", 1)[1])
            self.assertEqual(status, 200, address)
            self.assertNotIn("content-length", fields, address)

    def check_download(self, call, address, name, path_of):
        target = os.path.join(self.downloads, name)
        output = call({}, "download", address, path_of(target))
        self.assertIn("result: 1 ", output, address)
        # Percentages only where the server announced a length (Apache does
        # for a small page, the files nginx redirects to are static).
        self.assertTrue("calls: 0 " in output or " last: 100\n" in output, output)
        self.assertEqual(digest(target), DynamicFiles.digests[name], address)
        os.remove(target)

    def check_downloads(self, call, names, path_of):
        for name in names:
            for address in self.file_addresses(name):
                self.check_download(call, address, name, path_of)
            if self.redirect:
                self.check_download(call, self.redirect(name), name, path_of)
        kept = os.path.join(self.downloads, "kept.bin")
        with open(kept, "wb") as file:
            file.write(b"old content")
        for address in self.file_addresses("missing.bin"):
            output = call({}, "download", address, path_of(kept))
            self.assertIn("result: -3 ", output, address)
        if self.redirect:
            self.assertIn("result: -3 ", call({}, "download", self.redirect("missing.bin"), path_of(kept)))
        with open(kept, "rb") as file:
            self.assertEqual(file.read(), b"old content")
        self.assertEqual(os.listdir(self.downloads), ["kept.bin"])
        os.remove(kept)


def php_scripts(name):
    name = urllib.parse.quote(name, safe="")
    return [f"http://files.nimbrel.test/readfile.php?f={name}", f"http://files.nimbrel.test/fread.php?f={name}"]


class NginxPhpFpm(DynamicCase, unittest.TestCase):
    start = staticmethod(nginx_php)
    file_addresses = staticmethod(php_scripts)
    redirect = staticmethod(lambda name: f"http://files.nimbrel.test/moved/{name}")


class ApacheModPhp(DynamicCase, unittest.TestCase):
    start = staticmethod(apache_php)
    file_addresses = staticmethod(php_scripts)


class PhpBuiltinServer(DynamicCase, unittest.TestCase):
    start = staticmethod(php_builtin)
    chunked = False  # it closes the connection instead
    file_addresses = staticmethod(php_scripts)


class NodeHttp(DynamicCase, unittest.TestCase):
    start = staticmethod(node)
    file_addresses = staticmethod(lambda name: [f"http://files.nimbrel.test/downes/{name}"])
    redirect = staticmethod(lambda name: f"http://files.nimbrel.test/moved/{name}")


class ServiceRecipes(unittest.TestCase):
    """The README's two deployments of the update service, as written there: nginx from static
    files (on the latest-version site) and the PHP script under php-fpm (on the update site),
    asked through the library with the tests' secret, a wrong one and an unknown software."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
            readme = file.read()
        cls.nginx_block = re.search(r"^```nginx\n(.*?)^```$", readme, re.M | re.S).group(1)
        cls.php_script = re.search(r"^```php\n(.*?)^```$", readme, re.M | re.S).group(1)
        cls.answer_lines = re.findall(r"^    ((?:mkdir|printf) .*/srv/updates/.*)$", readme, re.M)
        cls.work = work_folder("recipes-")
        cls.processes = []
        try:
            cls.processes = cls.start()
        except (RuntimeError, OSError, subprocess.CalledProcessError):
            stop_servers(cls.processes, cls.work)
            raise

    @classmethod
    def start(cls):
        static_root = os.path.join(cls.work, "static")
        php_root = os.path.join(cls.work, "php")
        os.makedirs(php_root)
        for line in cls.answer_lines:
            subprocess.run(["bash", "-c", line.replace("/srv/updates", static_root)], check=True)
        with open(os.path.join(php_root, "index.php"), "w") as file:
            file.write(cls.php_script)
        # The README's example token stands for the token of the tests' secret.
        token = hashlib.md5(("134" + SECRET).encode()).hexdigest()
        static = (cls.nginx_block.replace("2932ff32e42f156a0d8f2e606dfc199e", token)
                  .replace("listen 80;", f"listen {LATEST}:80;").replace("/srv/updates", static_root))
        php = (f"server {{ listen {CHECK}:80; root {php_root}; location = /index.php {{ "
               "include /etc/nginx/fastcgi_params; fastcgi_param SCRIPT_FILENAME $document_root/index.php; "
               f"fastcgi_param NIMBREL_TOKEN_SECRET \"{SECRET}\"; fastcgi_pass unix:{cls.work}/php-fpm.sock; }} }}\n")
        fpm = php_fpm(cls.work)
        return [fpm, start_nginx(cls.work, nginx_config(cls.work, static + php), [LATEST, CHECK])]

    @classmethod
    def tearDownClass(cls):
        stop_servers(cls.processes, cls.work)

    def test_both_answer_the_library(self):
        for name, settings in (("nginx, static files", LATEST_SETTINGS), ("PHP under php-fpm", CHECK_SETTINGS)):
            with self.subTest(name):
                self.assertIn("text: 2.1.0\n", run_native(settings, "latest", "10", "134"))
                output = run_native(settings, "check", "10", "134", "2.0.0")
                self.assertIn("text: http://updates.example.com/downes/app-2.1.0.exe\n", output)
                self.assertEqual(failure_of(output), "")
                output = run_native(settings, "check", "10", "134", "2.1.0")
                self.assertIn("text: (null)\n", output)
                self.assertEqual(failure_of(output), "", "up to date is no failure")
                # A wrong secret and an unknown software are refused with an empty answer: no version, no update.
                wrong = dict(settings, NIMBREL_TOKEN_SECRET="Wrong-0123")
                self.assertIn("text: \n", run_native(wrong, "latest", "10", "134"))
                output = run_native(wrong, "check", "10", "134", "2.0.0")
                self.assertIn("text: (null)\n", output)
                self.assertIn("no update answer", failure_of(output))
                self.assertIn("text: \n", run_native(settings, "latest", "10", "999"))


def tearDownModule():
    DynamicFiles.remove()
    nothing_left()


if __name__ == "__main__":
    unittest.main()
