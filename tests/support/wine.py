"""Running Windows programs under Wine from the Python-driven tests and the benchmark."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

WINE = "/usr/lib/wine/wine64"
# 32-bit programs, in the same 64-bit prefixes; inside the test namespaces an
# emulator runs them where the kernel runs no 32-bit code (in-namespace).
WINE32 = "/usr/lib/wine/wine"
LOADERS = {"x64": WINE, "x86": WINE32}
# The mingw build of each architecture.
BUILDS = {arch: os.path.join(ROOT, "build", "mingw-" + arch) for arch in LOADERS}


def slow_emulator():
    """True when 32-bit programs run through the fallback emulator, Debian 12's
    own qemu-user-static (scripts/lib/fetch-qemu), which takes minutes of CPU
    for every 32-bit process start: the x86 runs then keep to their main
    cases, to stay well inside CI's time."""
    try:
        with open(os.path.join(ROOT, "build", "qemu", "version")) as file:
            return file.read().startswith("Package: qemu-user-static ")
    except OSError:
        return False


def environment(prefix, base=None, **extra):
    """base (os.environ by default) with Wine quiet, without the .NET and HTML
    engines it would offer to install, in prefix; extra variables on top."""
    return dict(os.environ if base is None else base, WINEPREFIX=prefix, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=", **extra)


def stop_wine_server(prefix):
    """Ends prefix's wineserver and waits until it has gone (-k alone only signals it), so that the
    next Wine in that prefix never starts on a server still shutting down."""
    environment = dict(os.environ, WINEPREFIX=prefix)
    subprocess.run(["wineserver", "-k"], env=environment, check=False)
    subprocess.run(["wineserver", "-w"], env=environment, check=False)


def make_prefix(prefix):
    """The 64-bit prefix with its 32-bit side, made or mended by make_prefix
    of scripts/lib/wine-env."""
    subprocess.run(["bash", "-c", '. "$0" "$1" && make_prefix', os.path.join(ROOT, "scripts", "lib", "wine-env"),
                    prefix], check=True)
