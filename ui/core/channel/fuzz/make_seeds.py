#!/usr/bin/env python3
"""Writes the seed corpus of the channel codec fuzzer: calls and replies the
gateways really exchange, plus a few values at the format's edges."""
import struct
import sys
from pathlib import Path


def text(s):
    b = s.encode("utf-8")
    return b"\x06" + struct.pack("<I", len(b)) + b


def key(s):
    b = s.encode("utf-8")
    return struct.pack("<I", len(b)) + b


def lst(*items):
    return b"\x07" + struct.pack("<I", len(items)) + b"".join(items)


def mp(*pairs):
    return b"\x08" + struct.pack("<I", len(pairs)) + b"".join(key(k) + v for k, v in pairs)


def i32(v):
    return b"\x03" + struct.pack("<i", v)


def i64(v):
    return b"\x04" + struct.pack("<q", v)


def f64(v):
    return b"\x05" + struct.pack("<d", v)


NULL, FALSE, TRUE = b"\x00", b"\x01", b"\x02"

seeds = {
    "call-configure": text("configure") + mp(("receiveDirectory", text("/home/u/Downloads")),
                                             ("listenerPort", i32(53317))),
    "call-event-drop": text("event") + mp(("type", text("filesDropped")),
                                          ("paths", lst(text("/a"), i32(5), text("ä/😀")))),
    "call-event-firewall": text("event") + mp(("type", text("firewallStatus")), ("restricted", TRUE)),
    "call-hotkey": text("registerHotkey") + mp(("key", text("A")), ("meta", FALSE), ("control", TRUE),
                                               ("alt", FALSE), ("shift", TRUE)),
    "call-no-args": text("consumeOpenPaths") + NULL,
    "reply-capture": b"\x00" + mp(("status", text("captured")), ("path", text("/tmp/x.png")),
                                  ("displayName", text("x.png")), ("size", f64(1024.9)),
                                  ("width", i64(2**40)), ("height", i32(-5))),
    "reply-list": b"\x00" + lst(text("a"), text(""), lst(lst(mp()))),
    "reply-error": b"\x01" + text("invalid_directory") + NULL + NULL,
    "reply-error-details": b"\x01" + text("x") + text("message") + mp(("n", i32(-2**31))),
    "reply-not-implemented": b"\x02",
    "value-deep": (b"\x07" + struct.pack("<I", 1)) * 63 + lst(),
    "value-numbers": lst(i32(2**31 - 1), i64(-2**63), f64(float("nan")), f64(-0.0)),
}

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
for name, data in seeds.items():
    (out / f"seed-{name}").write_bytes(data)
