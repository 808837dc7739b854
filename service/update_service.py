#!/usr/bin/env python3
"""A small stand-in for the update service and the sample file server.

  python3 service/update_service.py --catalog service/catalog.example.toml [--listen 127.0.0.1:80]

GET /index.php?m=api&a=getVersion&[only=1&]uid=U&soft_id=S&token=T answers with
the newest version of S (only=1), or "newest~download address". The request
target may be absolute ("http://host/index.php?...") or a plain path. The token
must be the MD5 hex of S followed by the client secret, which comes from
NIMBREL_TOKEN_SECRET or the catalogue and is never logged.

GET /index.php?m=api&a=getDigest&uid=U&soft_id=S&token=T (an extension of this
stand-in, not of the library's protocol) answers the SHA-256 of the file that
the download address of S names, for download_file_verified.

GET /downes/NAME serves the files of the catalogue's folder.
"""
import argparse
import hashlib
import hmac
import os
import re
import signal
import ssl
import sys
import threading
import tomllib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

SECRET_VARIABLE = "NIMBREL_TOKEN_SECRET"
FILES_PREFIX = "/downes/"


class Catalog:
    def __init__(self, path):
        with open(path, "rb") as file:
            data = tomllib.load(file)
        base = os.path.dirname(os.path.abspath(path))
        self.secret = os.environ.get(SECRET_VARIABLE) or data.get("token_secret", "")
        if not self.secret:
            raise ValueError(f"no client secret: set {SECRET_VARIABLE} or token_secret in the catalogue")
        self.files = os.path.realpath(os.path.join(base, data.get("files", "files")))
        self.software = {str(key): value for key, value in data.get("software", {}).items()}
        for soft_id, entry in self.software.items():
            for key in ("newest_version", "download_address"):
                if not isinstance(entry.get(key), str):
                    raise ValueError(f"software {soft_id}: {key} is missing")
        self.samples = data.get("samples", {})
        # SHA-256 per served file: given in [sha256], or computed for the samples.
        self.digests = {str(name): str(digest).lower() for name, digest in data.get("sha256", {}).items()}

    def make_samples(self):
        """Writes each missing sample file: deterministic bytes of the given size."""
        os.makedirs(self.files, exist_ok=True)
        for name, size in self.samples.items():
            path = os.path.join(self.files, name)
            if os.path.exists(path) and os.path.getsize(path) == size:
                continue
            block = hashlib.sha256(name.encode()).digest() * 2048  # 64 KiB
            with open(path + ".tmp", "wb") as file:
                left = size
                while left > 0:
                    file.write(block[:left])
                    left -= min(left, len(block))
            os.replace(path + ".tmp", path)
        for name in self.samples:
            if name not in self.digests:
                with open(os.path.join(self.files, name), "rb") as file:
                    self.digests[name] = hashlib.file_digest(file, "sha256").hexdigest()

    def digest_of(self, entry):
        """The SHA-256 of the file an entry's download address names, if known."""
        name = unquote(urlsplit(entry["download_address"]).path.rsplit("/", 1)[-1])
        return self.digests.get(name)

    def token_valid(self, soft_id: bytes, token: str) -> bool:
        expected = hashlib.md5(soft_id + self.secret.encode("latin-1")).hexdigest()
        return hmac.compare_digest(expected.encode(), token.encode("latin-1", "replace"))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nimbrel-service"
    sys_version = ""
    catalog: Catalog = None

    def do_GET(self):
        parts = urlsplit(self.path)
        path = parts.path if self.path.startswith(("http://", "https://")) else self.path.split("?", 1)[0]
        if path == "/index.php":
            self.answer_query(parts.query)
        elif path.startswith(FILES_PREFIX):
            self.serve_file(unquote(path[len(FILES_PREFIX):]))
        else:
            self.send_text(404, "not found")

    def answer_query(self, query):
        # latin-1 keeps every byte of a parameter as it was sent.
        params = parse_qs(query, keep_blank_values=True, encoding="latin-1")
        value = {key: values[0] for key, values in params.items()}
        if value.get("m") != "api" or value.get("a") not in ("getVersion", "getDigest"):
            return self.send_text(404, "unknown call")
        if any(key not in value for key in ("uid", "soft_id", "token")):
            return self.send_text(400, "missing parameter")
        soft_id = value["soft_id"]
        if not self.catalog.token_valid(soft_id.encode("latin-1"), value["token"]):
            return self.send_text(403, "bad token")
        entry = self.catalog.software.get(soft_id)
        if entry is None:
            return self.send_text(404, "unknown software")
        if value.get("a") == "getDigest":
            digest = self.catalog.digest_of(entry)
            return self.send_text(200, digest) if digest else self.send_text(404, "no digest")
        if value.get("only") == "1":
            return self.send_text(200, entry["newest_version"])
        return self.send_text(200, entry["newest_version"] + "~" + entry["download_address"])

    def serve_file(self, name):
        folder = self.catalog.files
        path = os.path.realpath(os.path.join(folder, name))
        if not path.startswith(folder + os.sep):
            return self.send_text(403, "outside the files folder")
        if not os.path.isfile(path):
            return self.send_text(404, "no such file")
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        with open(path, "rb") as file:
            self.connection.sendfile(file)
        self.bytes_sent = size

    def send_text(self, status, text):
        body = text.encode("latin-1")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.bytes_sent = len(body)

    def log_request(self, code="-", size="-"):
        self.logged_status = code

    def log_message(self, format, *args):
        pass

    def handle_one_request(self):
        self.bytes_sent = 0
        self.logged_status = None
        super().handle_one_request()
        if self.logged_status is not None:
            # Tokens are credentials of a kind: keep them out of the log.
            target = re.sub(r"(token=)[^&\s]*", r"\1…", self.path)
            print(f"{self.command} {target} {self.logged_status} {self.bytes_sent}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--catalog", required=True, help="TOML catalogue of software and files")
    parser.add_argument("--listen", default="127.0.0.1:80", help="ADDRESS:PORT (default 127.0.0.1:80)")
    parser.add_argument("--tls-cert", help="serve over TLS with this certificate chain (PEM); give --tls-key too")
    parser.add_argument("--tls-key", help="the private key (PEM) of --tls-cert")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        print("update_service: --tls-cert and --tls-key go together", file=sys.stderr)
        return 2

    try:
        catalog = Catalog(args.catalog)
        catalog.make_samples()
    except (OSError, ValueError, tomllib.TOMLDecodeError) as error:
        print(f"update_service: {error}", file=sys.stderr)
        return 2
    address, _, port = args.listen.rpartition(":")
    Handler.catalog = catalog
    try:
        server = ThreadingHTTPServer((address, int(port)), Handler)
    except PermissionError:
        print(f"update_service: no permission to listen on {args.listen} (port 80 needs root or a namespace)",
              file=sys.stderr)
        return 2
    except OSError as error:
        print(f"update_service: cannot listen on {args.listen}: {error.strerror}", file=sys.stderr)
        return 2
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        try:
            context.load_cert_chain(args.tls_cert, args.tls_key)
        except (OSError, ssl.SSLError) as error:
            print(f"update_service: cannot use the TLS certificate or key: {error}", file=sys.stderr)
            return 2
        server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"update_service: listening on {args.listen}", flush=True)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
