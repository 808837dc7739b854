"""The benchmark: the library against a minimal client of the same design,
curl and wget, on nginx inside the test namespaces. Run by scripts/bench.

For every size it reports, as ratios library / minimal client in paired runs
(median, min, max): wall and CPU time around the calls themselves, as each
client measures them, and of the whole process; system calls per MiB by kind;
peak memory. Then the costs of a digest and of a signature at 256 MiB (beside
OpenSSL's SHA-256 and BLAKE2b-512, and one verification beside libsodium's),
the update check's round trip, and the x64 DLL under Wine. And beside curl: the
durable peer (curl, then sync of the file) at every size, what the library's
syncs cost it, the write-back's step weighed, 200 small downloads in one
process, receive calls per small download, TLS against plain."""
import hashlib
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import start_nginx  # noqa: E402
from wine import WINE, environment as wine_environment  # noqa: E402
WORK = os.path.join(ROOT, "build", "bench")
NATIVE = os.path.join(ROOT, "build", "native", "bin")
WINDOWS = os.path.join(ROOT, "build", "mingw-x64", "bin")
PAIRS = int(os.environ.get("BENCH_PAIRS", "11"))
SIZES = {"1MiB": 1 << 20, "64MiB": 64 << 20, "512MiB": 512 << 20}
SMALL = 10 * 1024  # the small file fetched 200 times
SMALL_COUNT = 200
RATE = 12500 * 1024  # bytes per second: nginx's limit_rate 12500k, 100 Mbit/s
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from test_settings import SERVICE_HOST, SETTINGS  # noqa: E402
ENV = dict(os.environ, **SETTINGS)
HOST = "files.nimbrel.test"
TARGET = os.path.join(WORK, "out.bin")
# The server on one core and the clients on the other, so that pairs compare like with like.
SERVER_CORE = ["taskset", "-c", "0"] if os.cpu_count() and os.cpu_count() > 1 else []
CLIENT_CORE = ["taskset", "-c", "1"] if SERVER_CORE else []
SYSCALL_KINDS = ("recvfrom", "read", "write", "openat", "mmap")

CONFIG = """
daemon off; master_process off; worker_processes 1; user root root;
pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off; sendfile on;
  client_body_temp_path {work}/tmp; proxy_temp_path {work}/tmp; fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp; scgi_temp_path {work}/tmp;
  default_type application/octet-stream;
  server {{ listen 127.0.0.5:80; location = /index.php {{ default_type text/plain; return 200 "2.1.0"; }} }}
  server {{ listen 127.0.0.7:80; root {work}/www; location /downes/ {{ }} location /patched/ {{ }} }}
  server {{ listen 127.0.0.7:8091; root {work}/www; limit_rate 12500k; location /patched/ {{ }} }}
  server {{ listen 127.0.0.7:443 ssl; ssl_certificate {work}/certs/good.pem; ssl_certificate_key {work}/certs/good.key;
           root {work}/www; location /downes/ {{ }} }}
}}
"""


def no_target():
    # Every download starts without a target: truncating an old one would be timed too.
    for name in os.listdir(WORK):
        if name.startswith("out.bin"):
            os.remove(os.path.join(WORK, name))


class Run:
    """One client run: time around its calls (as the client reports it, where
    it does), time of the whole process, and peak resident KiB."""

    def __init__(self, command, env=ENV, cwd=None):
        no_target()
        stats = os.path.join(WORK, "time.txt")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.perf_counter()
        result = subprocess.run([*CLIENT_CORE, "/usr/bin/time", "-f", "%M", "-o", stats, *command], env=env,
                                cwd=cwd, capture_output=True, encoding="latin-1")
        self.process_wall = time.perf_counter() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if result.returncode != 0:
            raise RuntimeError(f"{command[0]} failed with {result.returncode}: {result.stderr[-300:]}")
        self.process_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        measured = re.search(r"elapsed: ([0-9.]+) cpu: ([0-9.]+)", result.stdout)
        self.wall = float(measured.group(1)) if measured else self.process_wall
        self.cpu = float(measured.group(2)) if measured else self.process_cpu
        self.peak_kib = int(open(stats).read().split()[-1])


def syscalls(command):
    """Calls by kind, and the total, of one run under strace."""
    no_target()
    trace = os.path.join(WORK, "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-o", trace, *command], env=ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    for line in open(trace):
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    counts["total"] = sum(counts.values())
    return counts


def library_download(name):
    return [os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "download",
            f"http://{HOST}/downes/{name}", TARGET]


def library_verified(name, digest):
    return [os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "verified",
            f"http://{HOST}/downes/{name}", TARGET, digest]


def library_signed(name, key):
    return [os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "signed",
            f"http://{HOST}/downes/{name}", TARGET, key]


def minimal_download(name):
    return [os.path.join(WORK, "minimal_client"), "download", HOST, f"/downes/{name}", TARGET]


def curl_download(name):
    return ["curl", "-s", "-o", TARGET, f"http://{HOST}/downes/{name}"]


def wget_download(name):
    return ["wget", "-q", "-O", TARGET, f"http://{HOST}/downes/{name}"]


def durable_curl_download(name):
    """curl, then the file's data synced (coreutils' sync of one file), as the library syncs it."""
    return ["sh", "-c", f'curl -s -o "{TARGET}" "http://{HOST}/downes/{name}" && sync "{TARGET}"']


CLIENTS = {"library": library_download, "minimal": minimal_download, "curl": curl_download, "wget": wget_download,
           "curl+sync": durable_curl_download}


def sync_seconds(command):
    """The seconds one run spends in fdatasync, fsync and sync_file_range, as strace -T times them."""
    no_target()
    trace = os.path.join(WORK, "strace-sync.txt")
    subprocess.run(["strace", "-f", "-T", "-e", "trace=fdatasync,fsync,sync_file_range", "-o", trace, *command],
                   env=ENV, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return sum(float(value) for value in re.findall(r"<([0-9.]+)>", open(trace).read()))


def library_variant(step):
    """The library built again with another write-back step (bytes; 0: none), into build/bench; its bin folder."""
    build = os.path.join(WORK, f"writeback-{step}")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DNIMBREL_TESTS=ON",
                    f"-DCMAKE_CXX_FLAGS=-DNIMBREL_WRITEBACK_STEP={step}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", build, "--target", "nimbrel", "call_exports", "-j", str(os.cpu_count() or 2)],
                   check=True, capture_output=True)
    return os.path.join(build, "bin")


def checked_pairs(checked_command, reference):
    """PAIRS runs of a checked download of 256MiB beside a plain one, in alternating order, and the
    seconds reference() takes in each round: ([(checked, plain)], [seconds])."""
    pairs, seconds = [], []
    for i in range(PAIRS):
        runs = {}
        for label in (["plain", "checked"] if i % 2 == 0 else ["checked", "plain"]):
            runs[label] = Run(library_download("256MiB") if label == "plain" else checked_command)
        pairs.append((runs["checked"], runs["plain"]))
        started = time.perf_counter()
        reference()
        seconds.append(time.perf_counter() - started)
    return pairs, seconds


def ratio(pairs, measure):
    values = [measure(a) / measure(b) for a, b in pairs if measure(b) > 0]
    if not values:
        return "n/a"
    return f"{statistics.median(values):.3f} (min {min(values):.3f}, max {max(values):.3f})"


def median(runs, measure):
    return statistics.median(measure(run) for run in runs)


def download_report(name):
    runs = {label: [] for label in CLIENTS}
    for i in range(PAIRS):
        # Library and minimal client in alternating order, then the others.
        order = ["library", "minimal"] if i % 2 == 0 else ["minimal", "library"]
        for label in order + ["curl", "wget", "curl+sync"]:
            runs[label].append(Run(CLIENTS[label](name)))
    pairs = list(zip(runs["library"], runs["minimal"]))
    mib = SIZES[name] / (1 << 20)
    counts = {label: syscalls(make(name)) for label, make in CLIENTS.items()}

    def per_mib(label, kind):
        return f"{counts[label].get(kind, 0) / mib:.0f}"

    lines = [f"download {name}:",
             f"  calls' wall    {ratio(pairs, lambda r: r.wall)}   library median {median(runs['library'], lambda r: r.wall):.4f} s",
             f"  calls' CPU     {ratio(pairs, lambda r: r.cpu)}",
             f"  process wall   {ratio(pairs, lambda r: r.process_wall)}",
             f"  process CPU    {ratio(pairs, lambda r: r.process_cpu)}",
             f"  process wall, library / curl {ratio(list(zip(runs['library'], runs['curl'])), lambda r: r.process_wall)}",
             f"  process wall, library / wget {ratio(list(zip(runs['library'], runs['wget'])), lambda r: r.process_wall)}",
             f"  process wall, library / (curl + sync) "
             f"{ratio(list(zip(runs['library'], runs['curl+sync'])), lambda r: r.process_wall)}",
             f"  the library's syncs (strace -T): {sync_seconds(library_download(name)):.4f} s; "
             f"curl + sync's: {sync_seconds(durable_curl_download(name)):.4f} s",
             "  process wall, median s: " + ", ".join(
                 f"{label} {median(runs[label], lambda r: r.process_wall):.4f}" for label in CLIENTS),
             "  syscalls per MiB:        " + "  ".join(f"{label:>8}" for label in CLIENTS)]
    for kind in ("total",) + SYSCALL_KINDS:
        lines.append(f"    {kind:<22}" + "  ".join(f"{per_mib(label, kind):>8}" for label in CLIENTS))
    lines.append("  peak memory, KiB: " + ", ".join(
        f"{label} {median(runs[label], lambda r: r.peak_kib):.0f}" for label in CLIENTS))
    return lines, median(runs["library"], lambda r: r.peak_kib)


def small_downloads_report():
    """200 downloads of 10 KiB in one process: the library (a connection each, as every call makes its
    own), curl reusing one connection, curl reconnecting each time; and the receive calls of one."""
    url = f"http://{HOST}/downes/10KiB"
    library = [os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "download", url, TARGET,
               str(SMALL_COUNT)]
    reusing = ["curl", "-s", *[part for _ in range(SMALL_COUNT) for part in ("-o", TARGET, url)]]
    reconnecting = ["curl", "-s", "-H", "Connection: close", *[part for _ in range(SMALL_COUNT)
                                                               for part in ("-o", TARGET, url)]]
    runs = {"library": [], "reusing": [], "reconnecting": []}
    for i in range(PAIRS):
        for label, command in (("library", library), ("reusing", reusing), ("reconnecting", reconnecting)):
            runs[label].append(Run(command))
    one = syscalls(library_download("10KiB"))
    one_curl = syscalls(curl_download("10KiB"))
    return ["", f"{SMALL_COUNT} downloads of 10 KiB in one process, process wall:",
            f"  library / curl reusing one connection {ratio(list(zip(runs['library'], runs['reusing'])), lambda r: r.process_wall)}",
            f"  library / curl reconnecting each time {ratio(list(zip(runs['library'], runs['reconnecting'])), lambda r: r.process_wall)}",
            "  median s: " + ", ".join(f"{label} {median(values, lambda r: r.process_wall):.4f}"
                                       for label, values in runs.items()),
            f"  the library's syncs in the {SMALL_COUNT} (strace -T): {sync_seconds(library):.4f} s",
            f"  receive calls of one 10 KiB download: library {one.get('recvfrom', 0)}, curl {one_curl.get('recvfrom', 0)}"]


def tls_report():
    """64 MiB over TLS against the same in clear text, the library's ratio beside curl's."""
    tls_env = dict(ENV, NIMBREL_TLS="on", SSL_CERT_FILE=os.path.join(WORK, "certs", "ca.pem"))
    https = f"https://{HOST}/downes/64MiB"
    library_tls = [os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "download", https,
                   TARGET]
    curl_tls = ["curl", "-s", "--cacert", os.path.join(WORK, "certs", "ca.pem"), "-o", TARGET, https]
    runs = {"library tls": [], "library plain": [], "curl tls": [], "curl plain": []}
    for i in range(PAIRS):
        runs["library tls"].append(Run(library_tls, env=tls_env))
        runs["library plain"].append(Run(library_download("64MiB")))
        runs["curl tls"].append(Run(curl_tls))
        runs["curl plain"].append(Run(curl_download("64MiB")))
    library = ratio(list(zip(runs["library tls"], runs["library plain"])), lambda r: r.process_wall)
    curl = ratio(list(zip(runs["curl tls"], runs["curl plain"])), lambda r: r.process_wall)
    return ["", "64 MiB over TLS / in clear text, process wall:", f"  library {library}", f"  curl    {curl}",
            f"  library / curl over TLS {ratio(list(zip(runs['library tls'], runs['curl tls'])), lambda r: r.process_wall)}"]


def writeback_report():
    """The write-back's step weighed at 512 MiB: none (the final sync writes it all), 1 MiB, 8 MiB
    (what ships), each a build of its own, in alternating order."""
    variants = {"none": library_variant(0), "1 MiB": library_variant(1 << 20), "8 MiB": NATIVE}
    runs = {label: [] for label in variants}
    for i in range(PAIRS):
        for label in (list(variants) if i % 2 == 0 else list(reversed(list(variants)))):
            folder = variants[label]
            runs[label].append(Run([os.path.join(folder, "call_exports"), os.path.join(folder, "libnimbrel.so"),
                                    "download", f"http://{HOST}/downes/512MiB", TARGET]))
    return ["", "the write-back's step, 512 MiB, calls' wall, median s: " + ", ".join(
        f"{label} {median(values, lambda r: r.wall):.4f}" for label, values in runs.items()),
            f"  8 MiB / none {ratio(list(zip(runs['8 MiB'], runs['none'])), lambda r: r.wall)}, "
            f"8 MiB / 1 MiB {ratio(list(zip(runs['8 MiB'], runs['1 MiB'])), lambda r: r.wall)}"]


PATCH_RUNS = 3


def patch_report():
    """download_update by a patch against the whole file: the DLL to DLL case (this project's DLL as
    built, against a build of an earlier commit) and 100 MB with 1 % changed; on loopback and through
    nginx's limit_rate at 100 Mbit/s."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
    from test_patch import b2sum16, build_variant, make_patch  # noqa: E402
    folder = os.path.join(WORK, "www", "patched")
    os.makedirs(folder)
    keys = os.path.join(WORK, "patch-keys")
    os.makedirs(keys)
    subprocess.run(["minisign", "-G", "-W", "-p", f"{keys}/k.pub", "-s", f"{keys}/k.key"], check=True,
                   capture_output=True)
    with open(f"{keys}/k.pub") as file:
        key = file.read().splitlines()[1]
    rng = __import__("random").Random(7)
    big_old = os.urandom(100 << 20)
    big_new = bytearray(big_old)
    for _ in range(100):  # 1 % of it, in 100 places
        at = rng.randrange(0, len(big_new) - 10240)
        big_new[at:at + 10240] = os.urandom(10240)
    with open(os.path.join(WINDOWS, "nimbrel.dll"), "rb") as file:
        dll_new = file.read()
    with open(build_variant("mingw-x64", "mingw-x64"), "rb") as file:
        dll_old = file.read()
    installed = os.path.join(WORK, "installed")
    os.makedirs(installed)
    lines = ["", f"download_update by a patch (zstd --long=31 --patch-from) / the whole file, calls' wall, "
                 f"median of {PATCH_RUNS}:"]
    for name, old, new in (("dll", dll_old, dll_new), ("100MB", big_old, bytes(big_new))):
        release = os.path.join(folder, name)
        with open(release, "wb") as file:
            file.write(new)
        subprocess.run(["minisign", "-S", "-s", f"{keys}/k.key", "-m", release, "-t",
                        f"file:{name} version:2.1.0 size:{len(new)}"], check=True, capture_output=True)
        before = os.path.join(installed, name)
        with open(before, "wb") as file:
            file.write(old)
        patch = f"{release}.patch-{b2sum16(before)}.zst"
        make_patch(before, release, patch)
        patch_size = os.path.getsize(patch)
        signature = os.path.getsize(release + ".minisig")
        results = {}
        target = os.path.join(WORK, "patched-target")
        # nginx's limit_rate lets the first second's worth through at once: a file smaller than that is
        # not slowed by it, and its time at 100 Mbit/s is loopback's plus its bytes at that rate.
        speeds = ((80, "loopback"), (8091, "100 Mbit/s")) if len(new) > RATE else ((80, "loopback"),)
        for port, speed in speeds:
            url = f"http://{HOST}:{port}/patched/{name}"
            command = [os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "update", url,
                       target, key, "2.0.0"]
            whole, patched = [], []
            for _ in range(PATCH_RUNS):
                if os.path.exists(target):
                    os.remove(target)
                whole.append(Run(command))
                shutil.copyfile(before, target)
                patched.append(Run(command))
            results[speed] = (median(whole, lambda r: r.wall), median(patched, lambda r: r.wall),
                              max(r.peak_kib for r in patched))
        os.remove(target)
        lines.append(f"  {name}: {len(new)} bytes, patch {patch_size} bytes ({100 * patch_size / len(new):.2f} %), "
                     f"on the wire with the signature {100 * (patch_size + signature) / (len(new) + signature):.2f} %")
        for speed, (whole_s, patched_s, peak) in results.items():
            lines.append(f"    {speed}: whole {whole_s:.3f} s, patched {patched_s:.3f} s, patched / whole "
                         f"{patched_s / whole_s:.2f}; patched peak RSS {peak} KiB (mapped file pages included)")
        if len(new) <= RATE:
            whole_s, patched_s, _ = results["loopback"]
            whole_s += (len(new) + signature) / RATE
            patched_s += (patch_size + signature) / RATE
            lines.append(f"    100 Mbit/s, loopback's time and the bytes at that rate: whole {whole_s:.3f} s, patched "
                         f"{patched_s:.3f} s, patched / whole {patched_s / whole_s:.2f}")
    # The fallback: an installed file, no patch for it: one small request more than the whole file.
    url = f"http://{HOST}/downes/1MiB"
    subprocess.run(["minisign", "-S", "-s", f"{keys}/k.key", "-m", os.path.join(WORK, "www", "downes", "1MiB"), "-t",
                    f"file:1MiB version:2.1.0 size:{1 << 20}"], check=True, capture_output=True)
    target = os.path.join(WORK, "patched-target")
    command = [os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "update", url, target, key,
               "2.0.0"]
    pairs = []
    for _ in range(PAIRS):
        if os.path.exists(target):
            os.remove(target)
        whole = Run(command)
        with open(target, "wb") as file:
            file.write(os.urandom(1 << 20))  # an older release of the same size, with no patch from it
        pairs.append((Run(command), whole))
    os.remove(target)
    os.remove(os.path.join(WORK, "www", "downes", "1MiB.minisig"))
    lines.append(f"  the fallback (installed file, no patch) / the whole file alone, 1 MiB, calls' wall: "
                 f"{ratio(pairs, lambda r: r.wall)}")
    return lines


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "www", "downes"))
    subprocess.run(["gcc", "-O2", "-o", os.path.join(WORK, "minimal_client"),
                    os.path.join(ROOT, "bench", "minimal_client.c")], check=True)
    block = os.urandom(1 << 20)
    for name, size in SIZES.items():
        with open(os.path.join(WORK, "www", "downes", name), "wb") as file:
            for _ in range(size >> 20):
                file.write(block)
    with open(os.path.join(WORK, "www", "downes", "10KiB"), "wb") as file:
        file.write(block[:SMALL])
    sys.path.insert(0, os.path.join(ROOT, "tests", "tls"))
    import test_tls  # noqa: E402  (its test authority and certificates)
    os.makedirs(os.path.join(WORK, "certs"))
    test_tls.make_certificates(os.path.join(WORK, "certs"))
    nginx = start_nginx(WORK, CONFIG.format(work=WORK), ("127.0.0.5", "127.0.0.7"), SERVER_CORE)
    lines = [f"nimbrel benchmark, {PAIRS} paired runs each, nginx on loopback, "
             f"ratios library / minimal client: median (min, max)",
             "calls' times are measured by each client around its calls; process times and peak memory are the "
             "whole process's", ""]
    try:
        peaks = {}
        for name in SIZES:
            report, peaks[name] = download_report(name)
            lines += report
        lines.append("library peak memory by size, KiB: " + ", ".join(f"{n} {p:.0f}" for n, p in peaks.items()))

        # The cost of checking a download's digest: verified against plain, at 256 MiB.
        with open(os.path.join(WORK, "www", "downes", "256MiB"), "wb") as file:
            for _ in range(256):
                file.write(block)
        with open(os.path.join(WORK, "www", "downes", "256MiB"), "rb") as file:
            digest = hashlib.file_digest(file, "sha256").hexdigest()
        with open(os.path.join(WORK, "www", "downes", "256MiB"), "rb") as file:
            data = file.read()
        # OpenSSL's SHA-256 (Python's hashlib) of the same bytes, in the same runs.
        verified_pairs, openssl_seconds = checked_pairs(library_verified("256MiB", digest),
                                                        lambda: hashlib.sha256(data).digest())
        # The cost of a signature: signed against plain, at 256 MiB, the .minisig made by minisign.
        keys = os.path.join(WORK, "keys")
        os.makedirs(keys)
        subprocess.run(["minisign", "-G", "-W", "-p", f"{keys}/bench.pub", "-s", f"{keys}/bench.key"], check=True,
                       capture_output=True)
        subprocess.run(["minisign", "-S", "-s", f"{keys}/bench.key", "-m", os.path.join(WORK, "www", "downes", "256MiB")],
                       check=True, capture_output=True)
        with open(f"{keys}/bench.pub") as file:
            key = file.read().splitlines()[1]
        # OpenSSL's BLAKE2b-512 (hashlib.new goes to OpenSSL's EVP) of the same bytes, in the same runs.
        signed_pairs, blake2b_seconds = checked_pairs(library_signed("256MiB", key),
                                                      lambda: hashlib.new("blake2b512", data).digest())
        del data
        signed_costs = [signed.wall - plain.wall for signed, plain in signed_pairs]
        signed_cost = statistics.median(signed_costs)
        openssl_blake2b = statistics.median(blake2b_seconds)
        signature_rates = subprocess.run([os.path.join(NATIVE, "signature_rate")], capture_output=True,
                                         text=True).stdout
        verify = dict(re.findall(r"verify (\w+): ([0-9.]+) us", signature_rates))
        signed_lines = [
            "", "download_file_signed / download_file, 256 MiB (BLAKE2b-512 computed while writing, one Ed25519 "
            "verification of each signature):",
            f"  calls' wall  {ratio(signed_pairs, lambda r: r.wall)}",
            f"  calls' CPU   {ratio(signed_pairs, lambda r: r.cpu)}",
            f"  the signature's cost (signed - plain, calls' wall): median {signed_cost:.3f} s "
            f"(min {min(signed_costs):.3f}, max {max(signed_costs):.3f})",
            f"  OpenSSL's BLAKE2b-512 of the same bytes: median {openssl_blake2b:.3f} s; "
            f"cost / OpenSSL {signed_cost / openssl_blake2b:.2f}",
            *("  " + line for line in signature_rates.splitlines() if line.startswith("blake2b")),
            f"  one verification: library {verify['library']} us, libsodium {verify['libsodium']} us; "
            f"library / libsodium {float(verify['library']) / float(verify['libsodium']):.2f}"]
        costs = [verified.wall - plain.wall for verified, plain in verified_pairs]
        openssl = statistics.median(openssl_seconds)
        cost = statistics.median(costs)
        rates = subprocess.run([os.path.join(NATIVE, "sha256_rate")], capture_output=True, text=True).stdout
        lines += ["", "download_file_verified / download_file, 256 MiB (SHA-256 computed while writing):",
                  f"  calls' wall  {ratio(verified_pairs, lambda r: r.wall)}",
                  f"  calls' CPU   {ratio(verified_pairs, lambda r: r.cpu)}",
                  f"  the digest's cost (verified - plain, calls' wall): median {cost:.3f} s "
                  f"(min {min(costs):.3f}, max {max(costs):.3f})",
                  f"  OpenSSL's SHA-256 of the same bytes: median {openssl:.3f} s; cost / OpenSSL {cost / openssl:.2f}",
                  *("  library " + line for line in rates.splitlines())]
        lines += signed_lines

        token = hashlib.md5(b"134" + SETTINGS["NIMBREL_TOKEN_SECRET"].encode()).hexdigest()
        query = f"/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token={token}"
        check_pairs = []
        for i in range(PAIRS):
            library = Run([os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "latest",
                           "10", "134", "1000"])
            minimal = Run([os.path.join(WORK, "minimal_client"), "latest", SERVICE_HOST, query, "1000"])
            check_pairs.append((library, minimal))
        lines += ["", "update check round trip, 1000 get_latest_version calls in one process:",
                  f"  wall  {ratio(check_pairs, lambda r: r.wall)}   library median "
                  f"{median([p[0] for p in check_pairs], lambda r: r.wall):.3f} s",
                  f"  CPU   {ratio(check_pairs, lambda r: r.cpu)}"]

        lines += small_downloads_report()
        lines += tls_report()
        lines += writeback_report()
        lines += patch_report()

        if os.path.exists(os.path.join(WINDOWS, "call_exports.exe")):
            wine_env = wine_environment(os.path.join(ROOT, "build", "mingw-x64", "wine-tests"), base=ENV)
            subprocess.run([WINE, "wineboot"], env=wine_env, check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lines.append("")
            for name in ("10KiB", "64MiB"):
                wine_runs = [Run([WINE, "call_exports.exe", "nimbrel.dll", "download", f"http://{HOST}/downes/{name}",
                                  "Z:" + TARGET.replace("/", "\\")], env=wine_env, cwd=WINDOWS) for _ in range(3)]
                native_runs = [Run(library_download(name)) for _ in range(3)]
                lines.append(f"x64 DLL under Wine / native library, {name} download, calls' wall (median of 3): "
                             f"{median(wine_runs, lambda r: r.wall) / median(native_runs, lambda r: r.wall):.2f}")
            subprocess.run(["wineserver", "-k"], env=wine_env, check=False)
    finally:
        nginx.terminate()
        nginx.wait(timeout=10)
        no_target()
    report = "\n".join(lines)
    print(report)
    with open(os.path.join(WORK, "results.txt"), "w") as file:
        file.write(report + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
