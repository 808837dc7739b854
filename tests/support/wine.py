"""Running Windows programs under Wine from the Python-driven tests and the benchmark."""
import os

WINE = "/usr/lib/wine/wine64"


def environment(prefix, base=None, **extra):
    """base (os.environ by default) with Wine quiet, without the .NET and HTML
    engines it would offer to install, in prefix; extra variables on top."""
    return dict(os.environ if base is None else base, WINEPREFIX=prefix, WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=", **extra)
