"""The benchmark: the library against a minimal client of the same design, and
curl, on nginx inside the test namespaces. Run by scripts/bench."""
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from loopback import start_nginx  # noqa: E402
from wine import WINE, environment as wine_environment  # noqa: E402
WORK = os.path.join(ROOT, "build", "bench")
NATIVE = os.path.join(ROOT, "build", "native", "bin")
WINDOWS = os.path.join(ROOT, "build", "mingw-x64", "bin")
PAIRS = int(os.environ.get("BENCH_PAIRS", "11"))
SIZES = {"1MiB": 1 << 20, "256MiB": 256 << 20}
SETTINGS = {"NIMBREL_SERVICE_HOST": "svc.nimbrel.test", "NIMBREL_EXPECTED_SERVICE_ADDRESS": "127.0.0.5",
            "NIMBREL_TOKEN_SECRET": "Tk9-secret"}
ENV = dict(os.environ, **SETTINGS)
HOST = "files.nimbrel.test"
# The server on one core and the clients on the other, so that pairs compare like with like.
SERVER_CORE = ["taskset", "-c", "0"] if os.cpu_count() and os.cpu_count() > 1 else []
CLIENT_CORE = ["taskset", "-c", "1"] if SERVER_CORE else []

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
  server {{ listen 127.0.0.7:80; root {work}/www; location /downes/ {{ }} }}
}}
"""


def timed(command, env=ENV, cwd=None):
    """Wall and CPU seconds of the calls, as the client measures them around
    the calls themselves, and the process's peak resident KiB."""
    stats = os.path.join(WORK, "time.txt")
    # Every download starts without a target: truncating an old one would be timed too.
    for leftover in (os.path.join(WORK, "out.bin"), os.path.join(WORK, "out.bin.part")):
        if os.path.exists(leftover):
            os.remove(leftover)
    result = subprocess.run([*CLIENT_CORE, "/usr/bin/time", "-f", "%M", "-o", stats, *command], env=env, cwd=cwd,
                            capture_output=True, encoding="latin-1")
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed with {result.returncode}")
    measured = re.search(r"elapsed: ([0-9.]+) cpu: ([0-9.]+)", result.stdout)
    return float(measured.group(1)), float(measured.group(2)), int(open(stats).read().split()[-1])


def syscalls(command):
    trace = os.path.join(WORK, "strace.txt")
    for leftover in (os.path.join(WORK, "out.bin"), os.path.join(WORK, "out.bin.part")):
        if os.path.exists(leftover):
            os.remove(leftover)
    subprocess.run(["strace", "-f", "-c", "-o", trace, *command], env=ENV, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)", open(trace).read(), re.M)
    return int(total.group(1))


def library_download(name, target):
    return [os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "download",
            f"http://{HOST}/downes/{name}", target]


def minimal_download(name, target):
    return [os.path.join(WORK, "minimal_client"), "download", HOST, f"/downes/{name}", target]


def curl_download(name, target):
    return ["curl", "-s", "-o", target, "-w", "elapsed: %{time_total} cpu: 0\n", f"http://{HOST}/downes/{name}"]


def ratios(pairs, index):
    values = [a[index] / b[index] for a, b in pairs if b[index] > 0]
    if not values:
        return "n/a"
    return f"{statistics.median(values):.3f} (min {min(values):.3f}, max {max(values):.3f})"


def median(runs, index):
    return statistics.median(run[index] for run in runs)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "www", "downes"))
    subprocess.run(["gcc", "-O2", "-o", os.path.join(WORK, "minimal_client"),
                    os.path.join(ROOT, "bench", "minimal_client.c")], check=True)
    for name, size in SIZES.items():
        with open(os.path.join(WORK, "www", "downes", name), "wb") as file:
            block = os.urandom(1 << 20)
            for _ in range(size >> 20):
                file.write(block)
    nginx = start_nginx(WORK, CONFIG.format(work=WORK), ("127.0.0.5", "127.0.0.7"), SERVER_CORE)
    lines = [f"nimbrel benchmark, {PAIRS} paired runs each, nginx on loopback, "
             f"ratios library / minimal client: median (min, max)",
             "wall and CPU are measured by each client around its calls; peak memory is the process's", ""]
    try:
        target = os.path.join(WORK, "out.bin")
        peaks = {}
        for name in SIZES:
            pairs, curl_runs, library_runs = [], [], []
            for i in range(PAIRS):
                runs = [("library", library_download), ("minimal", minimal_download)]
                if i % 2:
                    runs.reverse()
                result = {}
                for label, make in runs:
                    result[label] = timed(make(name, target))
                pairs.append((result["library"], result["minimal"]))
                library_runs.append(result["library"])
                curl_runs.append(timed(curl_download(name, target)))
            peaks[name] = median(library_runs, 2)
            mib = SIZES[name] / (1 << 20)
            library_calls = syscalls(library_download(name, target)) / mib
            minimal_calls = syscalls(minimal_download(name, target)) / mib
            curl_calls = syscalls(curl_download(name, target)) / mib
            lines += [
                f"download {name}:",
                f"  wall  {ratios(pairs, 0)}   library median {median(library_runs, 0):.3f} s,"
                f" curl median {median(curl_runs, 0):.3f} s",
                f"  CPU   {ratios(pairs, 1)}",
                f"  syscalls per MiB: library {library_calls:.0f}, minimal {minimal_calls:.0f},"
                f" ratio {library_calls / minimal_calls:.3f}; curl {curl_calls:.0f}",
                f"  peak memory: library {median(library_runs, 2)} KiB, minimal {median([p[1] for p in pairs], 2)} KiB,"
                f" curl {median(curl_runs, 2)} KiB",
                f"  (curl wall is its own time_total; it reads in larger pieces and is shown for scale only)",
            ]
        lines.append(f"peak memory of the library at 256 MiB minus at 1 MiB: {peaks['256MiB'] - peaks['1MiB']} KiB")

        token = hashlib.md5(b"134" + SETTINGS["NIMBREL_TOKEN_SECRET"].encode()).hexdigest()
        query = f"http://svc.nimbrel.test/index.php?m=api&a=getVersion&only=1&uid=10&soft_id=134&token={token}"
        check_pairs = []
        for i in range(PAIRS):
            library = timed([os.path.join(NATIVE, "call_exports"), os.path.join(NATIVE, "libnimbrel.so"), "latest",
                             "10", "134", "1000"])
            minimal = timed([os.path.join(WORK, "minimal_client"), "latest", "svc.nimbrel.test", query, "1000"])
            check_pairs.append((library, minimal))
        lines += ["", "update check round trip, 1000 get_latest_version calls in one process:",
                  f"  wall  {ratios(check_pairs, 0)}   library median {median([p[0] for p in check_pairs], 0):.3f} s",
                  f"  CPU   {ratios(check_pairs, 1)}"]

        if os.path.exists(os.path.join(WINDOWS, "call_exports.exe")):
            wine_env = wine_environment(os.path.join(ROOT, "build", "mingw-x64", "wine-tests"), base=ENV)
            subprocess.run([WINE, "wineboot"], env=wine_env, check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wine_runs = [timed([WINE, "call_exports.exe", "nimbrel.dll", "download",
                                f"http://{HOST}/downes/256MiB", "Z:" + target.replace("/", "\\")],
                               env=wine_env, cwd=WINDOWS) for _ in range(3)]
            native_runs = [timed(library_download("256MiB", target)) for _ in range(3)]
            subprocess.run(["wineserver", "-k"], env=wine_env, check=False)
            lines += ["", f"x64 DLL under Wine / native library, 256 MiB download, wall (median of 3): "
                          f"{median(wine_runs, 0) / median(native_runs, 0):.2f}"]
    finally:
        nginx.terminate()
        nginx.wait(timeout=10)
    report = "\n".join(lines)
    print(report)
    with open(os.path.join(WORK, "results.txt"), "w") as file:
        file.write(report + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
