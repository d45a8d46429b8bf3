#!/usr/bin/env python3
"""Writes the generated seeds of the updater's fuzz targets:
   updater/fuzz/make_seeds.py
into updater/fuzz/manifest_corpus and updater/fuzz/handoff_corpus (seed-*);
inputs libFuzzer found stay as they are."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, value):
    if isinstance(value, str):
        value = value.encode()
    return varint((number << 3) | 2) + varint(len(value)) + value


def manifest(**changes):
    fields = {
        1: 1, 2: "tarnuvo", 3: "production", 4: "release-2026", 5: "linux-x64", 6: "stable",
        7: 12, 8: 420, 9: "3.2.0", 10: 400, 11: 1_790_000_000, 12: 1_800_000_000,
        13: "https://downloads.tarnuvo.example/tarnuvo-3.2.0.deb", 14: 52_428_800,
        15: bytes(range(32)), 16: 10_000, 17: 0, 18: [], 19: b"",
    }
    fields.update({int(k[1:]): v for k, v in changes.items()})
    out = b""
    for number in sorted(fields):
        value = fields[number]
        if isinstance(value, list):
            for item in value:
                out += field_bytes(number, item)
        elif isinstance(value, int):
            if value:
                out += field_varint(number, value)
        elif value:
            out += field_bytes(number, value)
    return out


def envelope(body, signature=bytes(64)):
    return field_bytes(1, body) + field_bytes(2, signature)


def write(folder, name, data):
    with open(os.path.join(here, folder, "seed-" + name), "wb") as f:
        f.write(data)


def main():
    for folder in ("manifest_corpus", "handoff_corpus"):
        os.makedirs(os.path.join(here, folder), exist_ok=True)
        for name in os.listdir(os.path.join(here, folder)):
            if name.startswith("seed-"):
                os.remove(os.path.join(here, folder, name))
    # Byte 0: 0 signs the manifest that follows, 1 reads an envelope.
    manifests = {
        "valid": manifest(),
        "test-beta": manifest(f3="test", f6="beta", f5="linux-arm64"),
        "withdrawn": manifest(f17=1),
        "extra-items": manifest(f18=[b"\x01\x02", b""], f19=bytes(32)),
        "format-2": manifest(f1=2),
        "minimum-above-build": manifest(f10=421),
        "url-http": manifest(f13="http://downloads.tarnuvo.example/p.deb"),
        "short-digest": manifest(f15=bytes(31)),
        "field-twice": manifest() + field_varint(8, 421),
        "unknown-field": manifest() + field_varint(30, 1),
        "text-not-utf8": manifest(f9=b"3.\xff"),
        "varint-too-long": field_varint(1, 1) + bytes([0x38]) + bytes([0xFF] * 10) + b"\x01",
        "empty": b"",
    }
    for name, body in manifests.items():
        write("manifest_corpus", "signed-" + name, b"\x00" + body)
    write("manifest_corpus", "envelope-valid", b"\x01" + envelope(manifest()))
    write("manifest_corpus", "envelope-short-signature", b"\x01" + envelope(manifest(), bytes(63)))
    write("manifest_corpus", "envelope-trailing", b"\x01" + envelope(manifest()) + b"\x00")
    write("manifest_corpus", "envelope-wrong-type", b"\x01" + field_varint(1, 5) + field_bytes(2, bytes(64)))

    work = "/tmp/tarnuvo-handoff-fuzz/updater"
    def handoff(eol="\n", **changes):
        options = {
            "--package": work + "/tarnuvo-3.2.0.deb", "--app": "/opt/tarnuvo/tarnuvo",
            "--health": "/tmp/tarnuvo-handoff-fuzz/health", "--work": work, "--platform": "linux",
            "--wait-pid": "4242", "--build": "420", "--relaunch": "true",
        }
        options.update({"--" + k.replace("_", "-"): v for k, v in changes.items()})
        lines = ["apply"]
        for key, value in options.items():
            if value is not None:
                lines += [key, value]
        return (eol.join(lines) + eol).encode()
    handoffs = {
        "as-written": handoff(),
        "crlf": handoff("\r\n"),
        "dotted-work": handoff(work=work + "/./"),
        "package-outside": handoff(package="/tmp/tarnuvo-3.2.0.deb"),
        "package-up": handoff(package=work + "/../tarnuvo.deb"),
        "health-elsewhere": handoff(health="/tmp/health"),
        "pid-0": handoff(wait_pid="0"),
        "pid-over-32-bits": handoff(wait_pid="4294967296"),
        "build-plus": handoff(build="+420"),
        "relaunch-yes": handoff(relaunch="yes"),
        "platform-missing": handoff(platform=None),
        "relative-path": handoff(app="tarnuvo"),
        "digest": b"digest\n--package\n/x\n",
        "not-utf8": b"apply\n\xff\n",
        "odd-option": b"apply\n--package\n",
        "empty": b"",
    }
    for name, data in handoffs.items():
        write("handoff_corpus", name, data)
    print("seeds written to", here)


if __name__ == "__main__":
    sys.exit(main())
