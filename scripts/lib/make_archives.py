"""Packs staged install trees into release archives that depend only on their
contents: fixed timestamps and owners, sorted entries, no compression metadata.
Usage: make_archives.py OUT_DIR NAME=STAGE_DIR[:zip|:tar.gz]..."""
import gzip
import io
import os
import sys
import tarfile
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def files_of(stage):
    for folder, folders, names in os.walk(stage):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(folder, name)
            yield path, os.path.relpath(path, stage).replace(os.sep, "/")


def make_zip(out, name, stage):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, relative in files_of(stage):
            info = zipfile.ZipInfo(f"{name}/{relative}", FIXED_TIME)
            info.external_attr = (0o755 if os.access(path, os.X_OK) else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as file:
                archive.writestr(info, file.read(), compresslevel=9)


def make_tar_gz(out, name, stage):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for path, relative in files_of(stage):
            info = archive.gettarinfo(path, f"{name}/{relative}")
            info.mtime = 0
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            if info.issym():  # libnimbrel.so -> libnimbrel.so.3 -> libnimbrel.so.3.0.0
                info.mode = 0o777
                archive.addfile(info)
                continue
            info.mode = 0o755 if os.access(path, os.X_OK) else 0o644
            with open(path, "rb") as file:
                archive.addfile(info, file)
    with open(out, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as packed:
        packed.write(buffer.getvalue())


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    for archive in sys.argv[2:]:
        name, rest = archive.split("=", 1)
        stage, kind = rest.rsplit(":", 1)
        out = os.path.join(out_dir, f"{name}.{kind}")
        (make_zip if kind == "zip" else make_tar_gz)(out, name, stage)
        print(out)


if __name__ == "__main__":
    main()
