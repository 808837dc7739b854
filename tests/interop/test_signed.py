"""Signed downloads against things no one here wrote: keys and signatures
made by Debian's minisign (its default form and the legacy -l one, a 1 KiB
trusted comment), files and their .minisig served by nginx (plain, over TLS,
after a redirect to another host, through squid), and minisign -V itself as
the judge of which signature files are good: every variant of a signature
file the library is given, it must take exactly when minisign takes it."""
import base64
import os
import random
import shutil
import subprocess
import sys
import unittest
from functools import partial

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tls"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback import wait_for_port  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
import test_tls  # noqa: E402
from test_proxies import SQUID, SQUID_OUT, SQUID_PORT, squid  # noqa: E402
from test_servers import FILES, STORAGE, failure_of, nginx_config, run_native, run_windows, stop_servers  # noqa: E402
from loopback import start_nginx  # noqa: E402
from wine import LOADERS  # noqa: E402

SIGNATURE_INVALID = "签名验证失败!!!".encode("gbk").decode("latin-1")
KEY_INVALID = "公钥无效!!!".encode("gbk").decode("latin-1")
SIZES = {"empty.bin": 0, "one.bin": 1, "1023.bin": 1023, "1024.bin": 1024, "64KiB.bin": 65536,
         "5MiB.bin": 5 << 20}
TRUSTED_COMMENT = "release 2.4.0 " + "x" * (1024 - len("release 2.4.0 "))


def minisign(*args, **kwargs):
    return subprocess.run(["minisign", *args], capture_output=True, timeout=60, **kwargs)


def make_key(folder, name):
    """A key pair without a password (-W); the public key's base64 line."""
    minisign("-G", "-W", "-p", os.path.join(folder, name + ".pub"), "-s", os.path.join(folder, name + ".key"),
             check=True)
    with open(os.path.join(folder, name + ".pub")) as file:
        return file.read().splitlines()[1]


def sign(folder, key, path, legacy=False, comment=TRUSTED_COMMENT, out=None):
    args = ["-S", "-s", os.path.join(folder, key + ".key"), "-m", path, "-t", comment]
    if legacy:
        args.append("-l")
    if out:
        args += ["-x", out]
    minisign(*args, check=True)


def minisign_accepts(folder, key, path, signature):
    return minisign("-V", "-p", os.path.join(folder, key + ".pub"), "-m", path, "-x", signature).returncode == 0


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def files_of(size):
    return bytes((i * 131 + 17) % 256 for i in range(size)) if size < 65536 else os.urandom(size)


class SignedDownloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = work_folder("signed-")
        cls.keys = os.path.join(cls.work, "keys")
        cls.root = os.path.join(cls.work, "files")
        cls.downloads = os.path.join(cls.work, "downloads")
        cls.certificates = os.path.join(cls.work, "certificates")
        for folder in (cls.keys, cls.root, cls.downloads, cls.certificates, os.path.join(cls.root, "legacy")):
            os.makedirs(folder)
        cls.processes = []
        try:
            cls.key = make_key(cls.keys, "publisher")
            cls.other_key = make_key(cls.keys, "other")
            for name, size in SIZES.items():
                data = files_of(size)
                for folder, legacy in ((cls.root, False), (os.path.join(cls.root, "legacy"), True)):
                    write(os.path.join(folder, name), data)
                    sign(cls.keys, "publisher", os.path.join(folder, name), legacy)
            # A signature whose file is not there.
            write(os.path.join(cls.root, "lone.bin"), b"gone")
            sign(cls.keys, "publisher", os.path.join(cls.root, "lone.bin"))
            os.remove(os.path.join(cls.root, "lone.bin"))
            test_tls.make_certificates(cls.certificates)
            cls.processes = cls.servers()
        except (RuntimeError, subprocess.CalledProcessError):
            stop_servers(cls.processes, cls.work)
            raise

    @classmethod
    def servers(cls):
        """nginx on files (80 and 443) and files2; /moved/ on files redirects to files2, and squid."""
        tls = (f"ssl_certificate {cls.certificates}/good.pem; "
               f"ssl_certificate_key {cls.certificates}/good.key; ")
        servers = (f"server {{ listen {FILES}:80; root {cls.root}; "
                   f"location /moved/ {{ rewrite ^/moved/(.*)$ http://files2.nimbrel.test/$1 redirect; }} "
                   f"location /busy/ {{ return 503; }} }}\n"
                   f"server {{ listen {STORAGE}:80; root {cls.root}; }}\n"
                   f"server {{ listen {FILES}:443 ssl; {tls}root {cls.root}; }}\n")
        processes = [start_nginx(cls.work, nginx_config(cls.work, servers), [FILES, STORAGE])]
        processes.append(squid(cls.work))
        wait_for_port(SQUID, SQUID_PORT)
        return processes

    @classmethod
    def tearDownClass(cls):
        stop_servers(cls.processes, cls.work)

    def tearDown(self):
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))

    def target(self):
        return os.path.join(self.downloads, "update.bin")

    def expect_saved(self, output, name, folder=None):
        self.assertIn("result: 1 ", output)
        self.assertEqual(read(self.target()), read(os.path.join(folder or self.root, name)))
        self.assertEqual(os.listdir(self.downloads), ["update.bin"])

    def expect_refused(self, output, result=-5, text=SIGNATURE_INVALID):
        """The target keeps its old content and nothing is beside it."""
        self.assertIn(text + "\nresult: %d " % result, output)
        self.assertEqual(read(self.target()), b"old content")
        self.assertEqual(os.listdir(self.downloads), ["update.bin"])

    def test_every_size_in_both_forms_with_the_key_in_both_forms(self):
        for name in SIZES:
            for form, folder in (("default", ""), ("legacy", "legacy/")):
                for key in (self.key, "@" + os.path.join(self.keys, "publisher.pub")):
                    with self.subTest(name=name, form=form, key=key[:1]):
                        write(self.target(), b"old content")
                        output = run_native({}, "signed", f"http://files.nimbrel.test/{folder}{name}", self.target(),
                                            key)
                        self.expect_saved(output, name, os.path.join(self.root, folder))
        with open(os.path.join(self.work, "access.log")) as log:
            asked = [line.split('"')[1] for line in log if "/1023.bin" in line and "legacy" not in line]
        # The signature first, then the file, each once per call.
        self.assertEqual(asked[:2], ["GET /1023.bin.minisig HTTP/1.1", "GET /1023.bin HTTP/1.1"])

    def tampered(self, case, data, signature):
        """A case's file and signature under its own name; the address it is fetched from."""
        name = f"tampered-{case}.bin"
        write(os.path.join(self.root, name), data)
        if signature is not None:
            write(os.path.join(self.root, name + ".minisig"), signature)
        return f"http://files.nimbrel.test/{name}"

    def test_every_tampering_is_refused_and_keeps_the_target(self):
        data = read(os.path.join(self.root, "64KiB.bin"))
        signature = read(os.path.join(self.root, "64KiB.bin.minisig"))
        lines = signature.split(b"\n")

        def line_bytes(index, change):
            decoded = bytearray(base64.b64decode(lines[index]))
            change(decoded)
            changed = list(lines)
            changed[index] = base64.b64encode(bytes(decoded))
            return b"\n".join(changed)

        def flipped(at):
            changed = bytearray(data)
            changed[at] ^= 1
            return bytes(changed)

        other = os.path.join(self.work, "other.minisig")
        sign(self.keys, "other", os.path.join(self.root, "64KiB.bin"), out=other)
        cases = {
            "first-byte": (flipped(0), signature),
            "middle-byte": (flipped(len(data) // 2), signature),
            "last-byte": (flipped(len(data) - 1), signature),
            "byte-cut": (data[:-1], signature),
            "byte-added": (data + b"\0", signature),
            "signature": (data, line_bytes(1, lambda b: b.__setitem__(20, b[20] ^ 0x10))),
            "trusted-comment": (data, b"\n".join(lines[:2] + [lines[2] + b"!"] + lines[3:])),
            "global-signature": (data, line_bytes(3, lambda b: b.__setitem__(7, b[7] ^ 1))),
            "key-id": (data, line_bytes(1, lambda b: b.__setitem__(2, b[2] ^ 1))),
            "other-key": (data, read(other)),
            "missing": (data, None),
            "empty": (data, b""),
            "junk": (data, b"<html><body>Not a signature</body></html>\n"),
            "1MB": (data, signature + b"\n" * (1 << 20)),
        }
        for case, (served, served_signature) in cases.items():
            with self.subTest(case):
                url = self.tampered(case, served, served_signature)
                # minisign reads the first four lines of a signature of any length; the library
                # takes none over 8 KiB.
                if served_signature is not None and case != "1MB":
                    path = os.path.join(self.root, f"tampered-{case}.bin")
                    self.assertFalse(minisign_accepts(self.keys, "publisher", path, path + ".minisig"),
                                     "minisign takes the case")
                write(self.target(), b"old content")
                self.expect_refused(run_native({}, "signed", url, self.target(), self.key))

    def test_a_key_that_is_not_one_is_refused_before_sending(self):
        for key in ("", self.key[:-1], self.key + "A", "untrusted comment: x\n", self.key.replace("RW", "RX", 1)):
            with self.subTest(key=key):
                write(self.target(), b"old content")
                self.expect_refused(run_native({}, "signed", "http://files.nimbrel.test/one.bin", self.target(), key),
                                    0, KEY_INVALID)

    def variants(self):
        """Signature files minisign may or may not take: the shapes Windows tools and hands give them
        (CR LF, no final line end, more lines, long lines, CRs, NULs, base64's leftover bits), then
        random edits of a good one."""
        good = read(os.path.join(self.root, "1024.bin.minisig"))
        lines = good.split(b"\n")[:4]
        comment_of = len(b"trusted comment: ")

        def joined(parts, end=b"\n"):
            return end.join(parts) + end

        variants = {
            "as made": good,
            "CR LF": joined(lines, b"\r\n"),
            "no final line end": joined(lines)[:-1],
            "CR LF, no final CR LF": joined(lines, b"\r\n")[:-2],
            "lines after the fourth": joined(lines + [b"more", b"and more"]),
            "a CR after the fourth line's text": joined(lines[:3] + [lines[3] + b"\rjunk"]),
            "a NUL after the fourth line's text": joined(lines[:3] + [lines[3] + b"\0junk"]),
            "a blank after the fourth line's text": joined(lines[:3] + [lines[3] + b" "]),
            "the fourth line doubled": joined(lines[:3] + [lines[3] + lines[3]]),
            "a CR inside the trusted comment": joined(lines[:2] + [lines[2][:comment_of + 5] + b"\r" +
                                                                   lines[2][comment_of + 5:]] + lines[3:]),
            "a NUL in the untrusted comment": joined([lines[0] + b"\0"] + lines[1:]),
            "an untrusted comment of 1022 bytes": joined([lines[0] + b"u" * (1022 - len(lines[0]))] + lines[1:]),
            "an untrusted comment of 1023 bytes": joined([lines[0] + b"u" * (1023 - len(lines[0]))] + lines[1:]),
            "no untrusted comment": joined(lines[1:]),
            "an empty line first": joined([b""] + lines),
            "a CR LF after the signature line's CR": joined([lines[0], lines[1] + b"\r"] + lines[2:]),
            "two CRs after the signature line": joined([lines[0], lines[1] + b"\r\r"] + lines[2:]),
            "a blank before the signature line": joined([lines[0], b" " + lines[1]] + lines[2:]),
            "the untrusted prefix in capitals": joined([b"Untrusted" + lines[0][9:]] + lines[1:]),
            "the trusted prefix without its blank": joined(lines[:2] + [b"trusted comment:" + lines[2][comment_of:]] +
                                                           lines[3:]),
            "three lines": joined(lines[:3]),
        }
        # The bits a short last group leaves over: set them.
        alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        for index, name in ((1, "signature"), (3, "global signature")):
            line = lines[index]
            last = line.rstrip(b"=")
            value = alphabet.index(last[-1:])
            spare = 0x3 if len(line) - len(last) == 1 else 0xf
            changed = list(lines)
            changed[index] = last[:-1] + alphabet[value | spare:(value | spare) + 1] + line[len(last):]
            variants[f"the {name}'s leftover bits set"] = joined(changed)
        shuffle = random.Random(1765960000)
        interesting = [b"\r", b"\n", b"\0", b"=", b" ", b"A", b"\r\n", b"/", b"\xff"]
        for number in range(150):
            data = bytearray(variants["CR LF"] if number % 3 == 0 else good)
            for _ in range(shuffle.randint(1, 3)):
                at = shuffle.randrange(len(data) + 1)
                edit = shuffle.randrange(3)
                if edit == 0 and at < len(data):
                    del data[at]
                elif edit == 1:
                    data[at:at] = shuffle.choice(interesting)
                elif at < len(data):
                    data[at:at + 1] = shuffle.choice(interesting)
            variants[f"random edit {number}"] = bytes(data)
        return variants

    def test_the_library_takes_exactly_the_signature_files_minisign_takes(self):
        data = read(os.path.join(self.root, "1024.bin"))
        taken = 0
        for number, (case, signature) in enumerate(self.variants().items()):
            with self.subTest(case):
                name = f"variant-{number}.bin"
                write(os.path.join(self.root, name), data)
                write(os.path.join(self.root, name + ".minisig"), signature)
                path = os.path.join(self.root, name)
                accepts = minisign_accepts(self.keys, "publisher", path, path + ".minisig")
                taken += accepts
                write(self.target(), b"old content")
                output = run_native({}, "signed", f"http://files.nimbrel.test/{name}", self.target(), self.key)
                if accepts:
                    self.expect_saved(output, name)
                else:
                    self.expect_refused(output)
        # Both kinds were tried: the shapes minisign takes (about a dozen) and the many it refuses.
        self.assertGreaterEqual(taken, 8)
        self.assertLess(taken, 150)

    def test_over_tls_after_a_redirect_and_through_squid(self):
        tls = {"NIMBREL_TLS": "on", "SSL_CERT_FILE": os.path.join(self.certificates, "ca.pem")}
        through_squid = {"NIMBREL_PROXY": f"http://proxy.nimbrel.test:{SQUID_PORT}"}
        cases = [
            ("over TLS", tls, "https://files.nimbrel.test/64KiB.bin", "64KiB.bin"),
            ("over TLS, legacy", tls, "https://files.nimbrel.test/legacy/1023.bin", "legacy/1023.bin"),
            ("after a redirect to another host", {}, "http://files.nimbrel.test/moved/5MiB.bin", "5MiB.bin"),
            ("through squid", through_squid, "http://files.nimbrel.test/5MiB.bin", "5MiB.bin"),
            ("through squid, over TLS", dict(tls, **through_squid), "https://files.nimbrel.test/1024.bin", "1024.bin"),
        ]
        for case, settings, url, name in cases:
            with self.subTest(case):
                write(self.target(), b"old content")
                self.expect_saved(run_native(settings, "signed", url, self.target(), self.key), name)
        with open(os.path.join(self.work, "access.log")) as log:
            log = log.read().splitlines()
        # The redirect was followed for the signature and for the file, to the second host.
        self.assertEqual(sum("GET /moved/5MiB.bin" in line and " 302 " in line for line in log), 2)
        # squid fetched both (the clear-text ones; a tunnel's requests are squid's only by their address).
        self.assertTrue(any(line.startswith(SQUID_OUT) and "GET /5MiB.bin.minisig" in line for line in log))
        self.assertTrue(any(line.startswith(SQUID_OUT) and "GET /5MiB.bin " in line for line in log))
        # A tampered file over TLS is refused as well.
        url = self.tampered("tls", b"not the file", read(os.path.join(self.root, "1024.bin.minisig")))
        write(self.target(), b"old content")
        self.expect_refused(run_native(tls, "signed", url.replace("http:", "https:"), self.target(), self.key))

    def one_cause_one_result(self, call, path):
        """A download's failure is download_file's when the signature's fetch meets it first; only a
        signature that is not there is -5. call(settings, *args) runs the exports."""
        for case, url, plain, signed, said, signed_said in (
                ("a file and signature not there", "http://files.nimbrel.test/missing.bin", -3, -5,
                 "files.nimbrel.test answered 404 Not Found",
                 "no signature at http://files.nimbrel.test/missing.bin.minisig (404 Not Found)"),
                ("a 503", "http://files.nimbrel.test/busy/5MiB.bin", -3, -3,
                 "files.nimbrel.test answered 503 Service Temporarily Unavailable",
                 "the signature at http://files.nimbrel.test/busy/5MiB.bin.minisig could not be had: "
                 "files.nimbrel.test answered 503"),
                ("a signature whose file is not there", "http://files.nimbrel.test/lone.bin", -3, -3,
                 "files.nimbrel.test answered 404 Not Found", "files.nimbrel.test answered 404 Not Found")):
            with self.subTest(case):
                write(self.target(), b"old content")
                output = call({}, "download", url, path(self.target()))
                self.assertIn("\nresult: %d " % plain, output)
                self.assertIn(said, failure_of(output))
                output = call({}, "signed", url, path(self.target()), self.key)
                self.assertIn("\nresult: %d " % signed, output)
                self.assertIn(signed_said, failure_of(output))
                self.assertEqual(read(self.target()), b"old content")
                self.assertEqual(os.listdir(self.downloads), ["update.bin"])
        with self.subTest("a success says nothing"):
            self.expect_saved(call({}, "signed", "http://files.nimbrel.test/1024.bin", path(self.target()), self.key),
                              "1024.bin")
            self.assertEqual(failure_of(call({}, "signed", "http://files.nimbrel.test/1024.bin",
                                             path(self.target()), self.key)), "")

    def test_one_cause_one_result_natively(self):
        self.one_cause_one_result(run_native, lambda path: path)

    def test_windows_dlls_under_wine(self):
        def path_of(path):
            return "Z:" + path.replace("/", "\\")
        for arch in LOADERS:
            call = partial(run_windows, arch)
            for url, name, key in (("http://files.nimbrel.test/64KiB.bin", "64KiB.bin", self.key),
                                   ("http://files.nimbrel.test/legacy/1024.bin", "legacy/1024.bin",
                                    "@" + path_of(os.path.join(self.keys, "publisher.pub")))):
                with self.subTest(arch=arch, name=name):
                    write(self.target(), b"old content")
                    self.expect_saved(call({}, "signed", url, path_of(self.target()), key), name)
            with self.subTest(arch=arch, name="another key's"):
                write(self.target(), b"old content")
                output = call({}, "signed", "http://files.nimbrel.test/1024.bin", path_of(self.target()),
                              self.other_key)
                self.expect_refused(output)
                self.assertIn("not one of the keys given", failure_of(output))
            with self.subTest(arch=arch, name="one cause, one result"):
                self.one_cause_one_result(call, path_of)


def tearDownModule():
    nothing_left()
