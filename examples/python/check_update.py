"""nimbrel from Python with ctypes: the newest version, the update check and
the download, against the native library (libnimbrel.so); given the
publisher's minisign public key (its base64 line, RW...), the download is
saved only with a valid signature by it (download_file_signed). After a
failure, nimbrel_last_failure says why.

From the release archive's top folder:
run: python3 examples/python/check_update.py lib/libnimbrel.so downloads/ [PUBLIC_KEY]
"""
import ctypes
import sys

sys.stdout.reconfigure(line_buffering=True)  # keep our lines in order with the library's own
library = ctypes.CDLL(sys.argv[1])
free = ctypes.CDLL(None).free  # ReturnedText is released with free() off Windows

for function, arguments in ((library.get_latest_version, 2), (library.check_update, 3)):
    function.restype = ctypes.c_void_p  # keep the pointer, to free it
    function.argtypes = [ctypes.c_char_p] * arguments

PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_int32)
library.download_file.restype = ctypes.c_int32
library.download_file.argtypes = [ctypes.c_char_p, ctypes.c_char_p, PROGRESS]
library.download_file_signed.restype = ctypes.c_int32
library.download_file_signed.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, PROGRESS]
library.nimbrel_last_failure.restype = ctypes.c_char_p  # the library's text: never freed
library.nimbrel_last_failure.argtypes = []


def take(pointer):
    """The text of a ReturnedText, which is then released; None for null."""
    if not pointer:
        return None
    text = ctypes.string_at(pointer).decode("latin-1")
    free(ctypes.c_void_p(pointer))
    return text


print("newest version:", take(library.get_latest_version(b"10", b"134")))
address = take(library.check_update(b"10", b"134", b"2.0.0"))
print("update:", address)
if address:
    percentages = []
    progress = PROGRESS(lambda percent: percentages.append(percent))
    if len(sys.argv) > 3:
        result = library.download_file_signed(address.encode("latin-1"), sys.argv[2].encode(), sys.argv[3].encode(),
                                              progress)
    else:
        result = library.download_file(address.encode("latin-1"), sys.argv[2].encode(), progress)
    print()  # the library's "port 80" line has no line break of its own
    print("download result:", result, "last progress:", percentages[-1] if percentages else None)
    if result != 1:
        print("why:", library.nimbrel_last_failure().decode("latin-1"))
