#!/usr/bin/env python3
"""A stand-in for the update service on 127.0.0.1 for the client's tests.

The first path segment picks the answer ("/ok/v1/update/notice.php"):
  ok         200; a sealed envelope is opened and its plaintext answered
             (400 when its tag or padding is wrong), other bodies get "ok"
  s200empty  200 without a body        s404  404 without a body
  s500, s201, s204, s302               that status
  stall      200 headers, 10 of 100 body bytes, then silence
  slow       the answer after 5 seconds
  pkg        the test package (PACKAGE below), honouring "Range: bytes=N-"
             with 206; ".../x.manifest" answers the manifest bytes
  pkgfull    the whole package with 200, whatever the range
  pkglong    the package and 5 bytes more, with 200
  nomanifest the package as "pkg", but 404 for the manifest
  tohttp     302 to the package on http://
  b<N>       200 with a body of N zero bytes, announced by Content-Length
  c<N>       200 with N zero bytes and no length: the body ends when the
             server closes the connection
With --package FILE the package modes serve that file (streamed) in place
of the small test package; the benchmarks fetch a large one this way.
Every request is printed as one JSON line. The server ends when its
standard input closes (the test program is gone).
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def open_envelope(body, aes_key, mac_key):
    """(plaintext, member names) or raises ValueError."""
    envelope = json.loads(body, object_pairs_hook=lambda pairs: pairs)
    if [k for k, _ in envelope] != ["Ver", "Data"] or envelope[0][1] != 1:
        raise ValueError("not an envelope")
    raw = base64.b64decode(envelope[1][1], validate=True)
    if len(raw) < 64 or (len(raw) - 48) % 16:
        raise ValueError("length")
    iv, ciphertext, tag = raw[:16], raw[16:-32], raw[-32:]
    if not hmac.compare_digest(hmac.new(mac_key, iv + ciphertext, hashlib.sha256).digest(), tag):
        raise ValueError("tag")
    decryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    plaintext = unpadder.update(padded) + unpadder.finalize()
    members = [k for k, _ in json.loads(plaintext, object_pairs_hook=lambda pairs: pairs)]
    return plaintext, members, len(padded) - len(plaintext), len(raw)


PACKAGE = bytes(range(256)) * 40
MANIFEST = b"signed manifest"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--encryption", required=True)
    parser.add_argument("--integrity", required=True)
    parser.add_argument("--package")
    args = parser.parse_args()
    aes_key = hashlib.sha256(args.encryption.encode()).digest()
    mac_key = hashlib.sha256(args.integrity.encode()).digest()
    lock = threading.Lock()

    def emit(record):
        with lock:
            sys.stdout.write(json.dumps(record) + "\n")
            sys.stdout.flush()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, body=b""):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            if status == 302:
                self.send_header("Location", self.location)
            self.end_headers()
            self.wfile.write(body)

        location = "/ok/elsewhere"

        def package(self, mode):
            if self.path.endswith(".manifest"):
                return self.answer(404) if mode == "nomanifest" else self.answer(200, MANIFEST)
            if mode == "pkglong":
                return self.answer(200, PACKAGE + b"extra")
            size = os.path.getsize(args.package) if args.package else len(PACKAGE)
            wanted = self.headers.get("Range", "")
            start = 0
            if mode != "pkgfull" and wanted.startswith("bytes=") and wanted.endswith("-"):
                start = int(wanted[6:-1])
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(size - start))
            self.end_headers()
            if not args.package:
                self.wfile.write(PACKAGE[start:])
                return None
            with open(args.package, "rb") as source:
                source.seek(start)
                while True:
                    piece = source.read(1 << 20)
                    if not piece:
                        return None
                    self.wfile.write(piece)

        def stream_zeros(self, count, announced):
            self.send_response(200)
            if announced:
                self.send_header("Content-Length", str(count))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            piece = bytes(1 << 16)
            try:
                while count > 0:
                    self.wfile.write(piece[:min(count, len(piece))])
                    count -= min(count, len(piece))
                self.wfile.flush()
            except (OSError, ssl.SSLError):
                # The client stopped reading and went.
                self.close_connection = True

        def handle_any(self):
            length = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(length) if length else b""
            mode = self.path.strip("/").split("/")[0]
            record = {"method": self.command, "path": self.path,
                      "contentType": self.headers.get("Content-Type"),
                      "contentLength": self.headers.get("Content-Length"),
                      "received": len(body), "body": body.decode("utf-8", "replace"),
                      "range": self.headers.get("Range")}
            status, reply = 200, b"ok"
            if mode == "ok" and body.startswith(b'{"Ver"'):
                try:
                    plaintext, members, pad, raw = open_envelope(body, aes_key, mac_key)
                    record.update(sealed="opened", members=members, plaintext=plaintext.decode(),
                                  padding=pad, payloadBytes=raw)
                    reply = plaintext
                except Exception as error:  # any fault of the envelope
                    record.update(sealed="refused", why=str(error))
                    status, reply = 400, b""
            emit(record)
            if mode in ("pkg", "pkgfull", "pkglong", "nomanifest"):
                return self.package(mode)
            if mode == "tohttp":
                self.location = "http://127.0.0.1:%d/pkg/package" % server.server_address[1]
                return self.answer(302)
            if mode[:1] in ("b", "c") and mode[1:].isdigit():
                return self.stream_zeros(int(mode[1:]), mode[0] == "b")
            if mode == "s404":
                return self.answer(404)
            if mode == "s200empty":
                return self.answer(200)
            if mode.startswith("s") and mode[1:].isdigit():
                return self.answer(int(mode[1:]), b"" if mode == "s204" else b"x")
            if mode == "stall":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                time.sleep(5)
                return
            if mode == "slow":
                time.sleep(5)
            self.answer(status, reply)

        do_GET = handle_any
        do_POST = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    def watch_stdin():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(900, lambda: os._exit(0)).start()
    emit({"port": server.server_address[1]})
    server.serve_forever()


if __name__ == "__main__":
    main()
