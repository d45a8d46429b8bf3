#!/usr/bin/env python3
"""Masks addresses in lines with Python's re and the same two patterns, as a
reference for the client's masking. Reads a JSON list of lines (or, with
--random N SEED, makes N random lines) and prints a JSON list of
[line, masked] pairs."""
import json
import random
import re
import sys

IPV4 = re.compile(r"(?<![\d.])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?![\d.])")
IPV6 = re.compile(r"(?<![0-9A-Fa-f:])([0-9A-Fa-f]{1,4})(?:(?::[0-9A-Fa-f]{1,4}){7}|(?::[0-9A-Fa-f]{1,4}){0,6}::"
                  r"(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,5})?)(?![0-9A-Fa-f:])")


def private(a, b):
    return (a == 10 or a == 127 or (a == 172 and 16 <= b <= 31) or (a == 192 and b == 168)
            or (a == 169 and b == 254) or (a == 100 and 64 <= b <= 127))


def v4(match):
    a, b, c = (int(match.group(i)) for i in (1, 2, 3))
    if a > 255 or b > 255 or c > 255:
        return match.group(0)
    if private(a, b):
        return "%d.%d.%s.*" % (a, b, match.group(3))
    return "%d.*.*.*" % a


def mask(line):
    line = IPV4.sub(v4, line)
    return IPV6.sub(lambda m: m.group(1).lower() + ":*", line)


def random_line(rng):
    pieces = []
    for _ in range(rng.randint(0, 8)):
        kind = rng.random()
        if kind < 0.3:
            pieces.append(".".join(str(rng.choice([rng.randint(0, 999), rng.randint(0, 255), 10, 172, 192, 100, 169]))
                                   for _ in range(rng.choice([3, 4, 4, 4, 5]))))
        elif kind < 0.6:
            groups = [("%x" % rng.randint(0, 0xFFFF)).upper() if rng.random() < 0.3 else "%x" % rng.randint(0, 0xFFFF)
                      for _ in range(rng.randint(1, 9))]
            text = ":".join(groups)
            if rng.random() < 0.5:
                at = rng.randint(0, len(text))
                text = text[:at] + "::" + text[at:]
            pieces.append(text)
        else:
            pieces.append("".join(rng.choice("0123456789abcdefABCDEF.:[] xyz-/") for _ in range(rng.randint(1, 12))))
    return rng.choice(["", " ", ":", "."]).join(pieces)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--random":
        rng = random.Random(int(sys.argv[3]))
        lines = [random_line(rng) for _ in range(int(sys.argv[2]))]
    else:
        lines = json.load(sys.stdin)
    json.dump([[line, mask(line)] for line in lines], sys.stdout)
