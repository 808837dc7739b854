"""Running Windows programs under Wine from the Python-driven tests and the benchmark."""
import os
import subprocess

WINE = "/usr/lib/wine/wine64"
# 32-bit programs, in the same 64-bit prefixes; inside the test namespaces an
# emulator runs them where the kernel runs no 32-bit code (in-namespace).
WINE32 = "/usr/lib/wine/wine"
LOADERS = {"x64": WINE, "x86": WINE32}
EMULATOR_VERSION = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "build", "qemu", "version")


def slow_emulator():
    """True when 32-bit programs run through the fallback emulator (Debian 12's
    own qemu 7.2, scripts/lib/fetch-qemu), which takes about a minute of CPU
    for every 32-bit process start: the x86 runs then keep to their main
    cases, to stay well inside CI's time."""
    try:
        with open(EMULATOR_VERSION) as file:
            version = file.read().split("Version: ")[1]
    except (OSError, IndexError):
        return False
    major = version.split(":")[-1].split(".")[0]
    return major.isdigit() and int(major) < 9


def environment(prefix, base=None, **extra):
    """base (os.environ by default) with Wine quiet, without the .NET and HTML
    engines it would offer to install, in prefix; extra variables on top."""
    return dict(os.environ if base is None else base, WINEPREFIX=prefix, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=", **extra)


def make_prefix(prefix):
    """Makes the 64-bit prefix unless it is there (a 32-bit loader started on
    a missing prefix would make a 32-bit one, where 64-bit programs cannot
    run), and gives a prefix made before 32-bit Wine was installed its
    32-bit side. As make_prefix in scripts/lib/wine-env."""
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        os.makedirs(prefix, exist_ok=True)
        command = "-i"
    elif not os.path.exists(os.path.join(prefix, "drive_c", "windows", "syswow64", "kernel32.dll")):
        # Wine updates a prefix only when its stamp differs from the installed Wine's.
        stamp = os.path.join(prefix, ".update-timestamp")
        if os.path.exists(stamp):
            os.remove(stamp)
        command = "-u"
    else:
        return
    subprocess.run([WINE, "wineboot", command], env=environment(prefix), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
