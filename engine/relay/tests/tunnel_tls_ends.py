#!/usr/bin/env python3
"""Two independent TLS ends of one relay tunnel.

usage: tunnel_tls_ends.py PORT INITIATOR_TOKEN RESPONDER_TOKEN SIZE WORKDIR

Each end connects to the relay on 127.0.0.1:PORT, sends its rendezvous
record ("TNR1" and the 32-byte token) and waits for the answer 1. Then the
initiator runs a TLS client and the responder a TLS server over the tunnel:
the client sends SIZE bytes with an 8-byte length in front, the server
answers with the SHA-256 of what it read and SIZE // 2 bytes of its own,
and both close with close_notify. Prints "ok SENT RECEIVED" and exits 0, or
prints what went wrong and exits 1. Every wait is bounded by 30 s.
"""
import hashlib
import os
import socket
import ssl
import subprocess
import sys
import threading

LIMIT = 30


def pattern(size, seed):
    block = hashlib.sha256(seed).digest() * 2048
    return (block * (size // len(block) + 1))[:size]


def read_exact(stream, count):
    out = bytearray()
    while len(out) < count:
        part = stream.recv(min(65536, count - len(out)))
        if not part:
            raise EOFError("stream ended after %d of %d bytes" % (len(out), count))
        out += part
    return bytes(out)


def half(port, token):
    sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    sock.sendall(b"TNR1" + token)
    return sock


def answered(sock, which):
    answer = sock.recv(1)
    if answer != b"\x01":
        raise RuntimeError("relay answered the %s %r" % (which, answer))


def close_tls(stream):
    try:
        raw = stream.unwrap()
        raw.shutdown(socket.SHUT_WR)
        raw.close()
    except (ssl.SSLError, OSError):
        stream.close()


def main():
    port, token_a, token_b, size, workdir = sys.argv[1:6]
    port, size = int(port), int(size)
    os.makedirs(workdir, exist_ok=True)
    key, cert = os.path.join(workdir, "end.key"), os.path.join(workdir, "end.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=tunnel-end",
                    "-addext", "subjectAltName=DNS:tunnel-end", "-days", "1"],
                   check=True, capture_output=True, timeout=LIMIT)

    initiator = half(port, bytes.fromhex(token_a))
    responder = half(port, bytes.fromhex(token_b))
    # The first half hears nothing until the second has arrived.
    answered(initiator, "initiator")
    answered(responder, "responder")

    request = pattern(size, b"initiator")
    reply = pattern(size // 2, b"responder")
    failures = []

    def serve():
        try:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            stream = context.wrap_socket(responder, server_side=True)
            length = int.from_bytes(read_exact(stream, 8), "big")
            body = read_exact(stream, length)
            stream.sendall(hashlib.sha256(body).digest() + reply)
            close_tls(stream)
        except Exception as error:  # reported by the main thread
            failures.append("server: %r" % error)

    server = threading.Thread(target=serve)
    server.start()
    try:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(cert)
        stream = context.wrap_socket(initiator, server_hostname="tunnel-end")
        stream.sendall(len(request).to_bytes(8, "big") + request)
        digest = read_exact(stream, 32)
        answer = read_exact(stream, len(reply))
        if digest != hashlib.sha256(request).digest():
            failures.append("the server read other bytes than were sent")
        if answer != reply:
            failures.append("the client read other bytes than the server sent")
        close_tls(stream)
    except Exception as error:
        failures.append("client: %r" % error)
    server.join(LIMIT)
    if server.is_alive():
        failures.append("server did not finish")
    if failures:
        print("; ".join(failures))
        return 1
    print("ok %d %d" % (len(request), len(reply)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
