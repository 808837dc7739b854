"""download_update by patches, against things no one here wrote: patches made by Debian's zstd
(zstd --long=31 --patch-from=OLD NEW, named by b2sum OLD), releases signed by minisign with their
statement, all served by nginx. Real executables: this project's own libnimbrel.so and x64
nimbrel.dll, as built, against builds of the same sources with a one-line change (another
write-back step), which stand for the release before; a large text file with a hundredth of its
lines changed; an empty installed file. Each rebuilt byte for byte, the release itself never asked
for. Then every fault of a patch (a byte flipped, cut short, made against another file, a frame of
other content, a patch longer than the release, a server error) ends in the whole file, result 1;
and the whole file failing too keeps the installed one. Both DLLs under Wine for the main path and
a fallback. The patches' sizes against the releases' go to standard error."""
import os
import random
import re
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tls"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from loopback import start_nginx, wait_for_port  # noqa: E402
from scratch import nothing_left, work_folder  # noqa: E402
from test_servers import FILES, failure_of, nginx_config, run_native, run_windows, stop_servers  # noqa: E402
from test_signed import make_key, minisign, read, write  # noqa: E402
from wine import LOADERS  # noqa: E402

PORT = 8090
INCOMPLETE = "下载未完成!!!".encode("gbk").decode("latin-1")


# The release before, for the executables: this project at an earlier commit (its connection
# layers, before the signed updates and the words of a failure), where the clone has it.
EARLIER = "0f5f003"


def build_variant(name, toolchain=None):
    """The library as it was built at EARLIER, with the build type of build/NAME: a real executable some
    commits away from the one built. Where the clone lacks that commit (a shallow one), these sources
    with another write-back step instead. Built once into build/patch-variants/NAME."""
    build = os.path.join(ROOT, "build", "patch-variants", name)
    with open(os.path.join(ROOT, "build", name, "CMakeCache.txt")) as cache:
        build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(\w*)$", cache.read(), re.M).group(1)
    source = os.path.join(ROOT, "build", "patch-variants", "source-" + EARLIER)
    flags = []
    if not os.path.isdir(source):
        if subprocess.run(["git", "-C", ROOT, "cat-file", "-e", EARLIER + "^{commit}"], capture_output=True).returncode == 0:
            os.makedirs(source)
            archive = subprocess.run(["git", "-C", ROOT, "archive", EARLIER], check=True, capture_output=True).stdout
            subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
    if not os.path.isdir(source):
        source = ROOT
        flags = ["-DCMAKE_CXX_FLAGS=-DNIMBREL_WRITEBACK_STEP=4194304"]
    args = ["cmake", "-S", source, "-B", build, f"-DCMAKE_BUILD_TYPE={build_type}", "-DNIMBREL_TESTS=OFF", *flags]
    if toolchain:
        args.append(f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/{toolchain}.cmake")
    subprocess.run(args, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", build, "--target", "nimbrel", "-j", str(os.cpu_count())], check=True,
                   capture_output=True)
    return os.path.join(build, "bin", "nimbrel.dll" if toolchain else "libnimbrel.so")


def b2sum16(path):
    return subprocess.run(["b2sum", path], check=True, capture_output=True, text=True).stdout[:16]


def make_patch(old, new, out):
    subprocess.run(["zstd", "-q", "-f", "--long=31", f"--patch-from={old}", new, "-o", out], check=True,
                   capture_output=True)


def text_release(lines, seed):
    rng = random.Random(seed)
    return "".join(f"{i:07d} {rng.getrandbits(64):016x} a line of the release's text\n" for i in range(lines)).encode()


class PatchedReleases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = work_folder("patch-")
        cls.keys = os.path.join(cls.work, "keys")
        cls.root = os.path.join(cls.work, "files")
        cls.installed = os.path.join(cls.work, "installed")
        for folder in (cls.keys, cls.root, cls.installed):
            os.makedirs(folder)
        cls.processes = []
        try:
            make_key(cls.keys, "publisher")
            with open(os.path.join(cls.keys, "publisher.pub")) as file:
                cls.key = file.read().splitlines()[1]
            old_text = text_release(200000, 1)  # about 10 MB
            lines = old_text.splitlines(keepends=True)
            for i in range(0, len(lines), 100):
                lines[i] = lines[i].replace(b"a line", b"A LINE")
            new_text = b"".join(lines[:50000] + [b"an inserted line\n"] + lines[50000:])
            cls.cases = {
                "so": (read(build_variant("native")), read(os.path.join(ROOT, "build", "native", "bin",
                                                                         "libnimbrel.so"))),
                "dll": (read(build_variant("mingw-x64", "mingw-x64")),
                        read(os.path.join(ROOT, "build", "mingw-x64", "bin", "nimbrel.dll"))),
                "text": (old_text, new_text),
                "empty": (b"", new_text[:100000]),
                "small": (old_text[:300000], new_text[:300000]),
            }
            for name, (old, new) in cls.cases.items():
                cls.publish(name, old, new)
            cls.faults()
            servers = f"server {{ listen {FILES}:{PORT}; root {cls.root}; access_log {cls.work}/releases.log; }}\n"
            cls.processes = [start_nginx(cls.work, nginx_config(cls.work, servers), [])]
            if not wait_for_port(FILES, PORT):
                raise RuntimeError("nginx does not listen")
        except (RuntimeError, subprocess.CalledProcessError):
            stop_servers(cls.processes, cls.work)
            raise

    @classmethod
    def publish(cls, name, old, new):
        """What the publisher does for a release: sign it with its statement, and make the patch from
        the release before, named by that one's BLAKE2b."""
        folder = os.path.join(cls.root, name)
        os.makedirs(folder)
        release = os.path.join(folder, "app.bin")
        write(release, new)
        minisign("-S", "-s", os.path.join(cls.keys, "publisher.key"), "-m", release, "-t",
                 f"file:app.bin version:2.1.0 size:{len(new)}", check=True)
        before = os.path.join(cls.installed, name)
        write(before, old)
        patch = f"{release}.patch-{b2sum16(before)}.zst"
        make_patch(before, release, patch)
        sys.stderr.write(f"\npatch {name}: {os.path.getsize(patch)} bytes for {len(new)} "
                         f"({100 * os.path.getsize(patch) / max(len(new), 1):.2f} %)\n")
        return patch

    @classmethod
    def faults(cls):
        """Releases like "small", each with a patch that is wrong in its own way."""
        old, new = cls.cases["small"]
        other_new = bytearray(new)
        other_new[1000] ^= 1
        scratch = os.path.join(cls.work, "scratch")
        os.makedirs(scratch)
        write(os.path.join(scratch, "other-release"), bytes(other_new))
        write(os.path.join(scratch, "other-base"), old[::-1])
        cls.fault_names = []
        for fault in ("flipped", "cut", "another base", "other content", "longer than the release", "none",
                      "server error"):
            name = "fault-" + fault.replace(" ", "-")
            patch = cls.publish(name, old, new)
            data = read(patch)
            if fault == "flipped":
                write(patch, data[:len(data) // 2] + bytes([data[len(data) // 2] ^ 0x10]) + data[len(data) // 2 + 1:])
            elif fault == "cut":
                write(patch, data[:-10])
            elif fault == "another base":
                make_patch(os.path.join(scratch, "other-base"), os.path.join(cls.root, name, "app.bin"), patch)
            elif fault == "other content":
                make_patch(os.path.join(cls.installed, name), os.path.join(scratch, "other-release"), patch)
            elif fault == "longer than the release":
                write(patch, os.urandom(len(new) + 4096))
            elif fault == "none":
                os.remove(patch)
            elif fault == "server error":
                os.remove(patch)
                os.mkdir(patch)  # nginx cannot send a folder as the file: 403
            cls.fault_names.append((fault, name))

    @classmethod
    def tearDownClass(cls):
        stop_servers(cls.processes, cls.work)

    def log(self):
        with open(os.path.join(self.work, "releases.log")) as file:
            return file.read()

    def update(self, call, path, name, target, keep_log=None):
        with open(target, "wb") as file:
            file.write(self.cases[name][0] if name in self.cases else self.cases["small"][0])
        before = len(self.log())
        output = call({}, "update", f"http://files.nimbrel.test:{PORT}/{name}/app.bin", path(target), self.key,
                      "2.0.0")
        return output, self.log()[before:]

    def check_paths(self, call, path, names, folder):
        for name in names:
            with self.subTest(name=name):
                target = os.path.join(folder, "app.bin")
                output, log = self.update(call, path, name, target)
                self.assertIn("result: 1 ", output, output)
                self.assertNotIn("patch not taken", output)
                self.assertEqual(read(target), self.cases[name][1])
                self.assertIn(f"GET /{name}/app.bin.patch-", log)
                self.assertNotIn(f"GET /{name}/app.bin ", log, "the whole file was asked for")
                self.assertEqual(failure_of(output), "")
                os.remove(target)
                self.assertEqual(os.listdir(folder), [])

    def check_faults(self, call, path, faults, folder):
        for fault, name in faults:
            with self.subTest(fault=fault):
                target = os.path.join(folder, "app.bin")
                output, log = self.update(call, path, name, target)
                self.assertIn("result: 1 ", output, output)
                self.assertIn("patch not taken: ", output)
                self.assertEqual(read(target), self.cases["small"][1])
                self.assertIn(f"GET /{name}/app.bin ", log, "the whole file was not asked for")
                os.remove(target)
                self.assertEqual(os.listdir(folder), [])

    def test_natively(self):
        folder = os.path.join(self.work, "native")
        os.makedirs(folder)
        self.check_paths(run_native, lambda path: path, ("so", "dll", "text", "empty"), folder)
        self.check_faults(run_native, lambda path: path, self.fault_names, folder)
        with self.subTest("the whole file failing too"):
            target = os.path.join(folder, "app.bin")
            write(target, b"installed")
            output = run_native({}, "update", f"http://files.nimbrel.test:{PORT}/missing/app.bin", target, self.key,
                                "2.0.0")
            # The signature is missing first: -5; a release whose file alone is gone fails on its body.
            self.assertIn("result: -5 ", output)
            self.assertEqual(read(target), b"installed")
            os.remove(target)
            os.rename(os.path.join(self.root, "fault-none", "app.bin"), os.path.join(self.work, "kept"))
            try:
                output, _ = self.update(run_native, lambda path: path, "fault-none", target)
            finally:
                os.rename(os.path.join(self.work, "kept"), os.path.join(self.root, "fault-none", "app.bin"))
            self.assertIn(INCOMPLETE + "\nresult: -3 ", output)
            self.assertIn("answered 404 Not Found", failure_of(output))
            self.assertEqual(read(target), self.cases["small"][0])
            os.remove(target)
            self.assertEqual(os.listdir(folder), [])

    def test_windows_dlls_under_wine(self):
        for arch in LOADERS:
            with self.subTest(arch=arch):
                folder = os.path.join(self.work, "wine-" + arch)
                os.makedirs(folder)

                def call(settings, *args, arch=arch):
                    return run_windows(arch, settings, *args)
                path = lambda path: "Z:" + path.replace("/", "\\")  # noqa: E731
                self.check_paths(call, path, ("small",), folder)
                self.check_faults(call, path, [f for f in self.fault_names if f[0] in ("none", "flipped")], folder)


def tearDownModule():
    nothing_left()
