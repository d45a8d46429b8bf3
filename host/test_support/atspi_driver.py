#!/usr/bin/python3
"""Reads one running program's accessibility tree for a test, as a screen
reader sees it.

    /usr/bin/python3 atspi_driver.py --pid PID [--timeout-ms MS]

The program is the accessible application of that process id on the
session's accessibility bus (at-spi2's, whose address the session bus's
org.a11y.Bus gives, as every assistive tool finds it). Commands come one per
line on standard input as JSON objects; each gets one JSON line on standard
output:

  {"op": "dump"}
      every showing element of the program, depth first:
      {"nodes": [{"role", "name", "description", "states", "x", "y", "w",
                  "h", "depth", "text"?, "value"?}, ...]}
  {"op": "find", "role": R?, "name": N?, "contains": C?, "under": U?,
   "index": I?}
      the I-th (0 first; -1 the last) showing element whose role is R,
      whose name is N (or whose name or editable text holds C), inside an
      element of role U (a "dialog", say): {"found": true, "node": {...}} or {"found": false}
  {"op": "quit"}

A subtree under an element that is not showing is left out, as a reader
leaves it out. Extents are in screen pixels. "text" is an editable
element's text; "value" the current value of an element that has one (a
progress bar, a slider). A program that does not answer within the timeout
gives {"error": "..."} for that command; the helper never waits longer.

The tree is read a level at a time: the calls for every element of a level
(its states, role, name, description, extents and children) go out at once
and their answers are gathered as they come, so a read costs the program's
own work, not one round trip over the bus per call.
"""
import argparse
import json
import sys
import time

import pyatspi
from gi.repository import Atspi, Gio, GLib

EDITABLE_ROLES = {"text", "entry", "password text", "paragraph"}
VALUE_ROLES = {"progress bar", "slider", "spin button", "scroll bar"}

ACCESSIBLE = "org.a11y.atspi.Accessible"
ROOT = "/org/a11y/atspi/accessible/root"
REGISTRY = "org.a11y.atspi.Registry"
PROPERTIES = "org.freedesktop.DBus.Properties"
SHOWING = int(Atspi.StateType.SHOWING)
VISIBLE = int(Atspi.StateType.VISIBLE)


class Failed(Exception):
    pass


class Bus:
    """The accessibility bus, with calls made many at a time."""

    def __init__(self, timeout_ms):
        self.timeout_ms = timeout_ms
        self.context = GLib.MainContext.default()
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, timeout_ms, None).unpack()[0]
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def calls(self, wanted):
        """Makes every call of `wanted` ((destination, path, interface,
        method, arguments as a GLib.Variant or None)) at once; their answers
        in the same order, each an unpacked tuple or a Failed."""
        answers = [None] * len(wanted)
        left = [len(wanted)]

        def done(connection, result, index):
            try:
                answers[index] = connection.call_finish(result).unpack()
            except GLib.Error as error:
                answers[index] = Failed(error.message)
            left[0] -= 1

        for index, (destination, path, interface, method, arguments) in enumerate(wanted):
            self.connection.call(destination, path, interface, method, arguments, None, Gio.DBusCallFlags.NONE,
                                 self.timeout_ms, None, done, index)
        # Each call ends by its answer or its own timeout.
        while left[0] > 0:
            self.context.iteration(True)
        return answers


def state_names(bits):
    names = []
    for word, value in enumerate(bits):
        for bit in range(32):
            if value & (1 << bit):
                name = pyatspi.state.STATE_VALUE_TO_NAME.get(Atspi.StateType(word * 32 + bit))
                if name:
                    names.append(name)
    return sorted(names)


def has_state(bits, state):
    return len(bits) > state // 32 and bits[state // 32] & (1 << (state % 32)) != 0


class Tree:
    def __init__(self, bus, pid):
        self.bus = bus
        self.pid = pid
        self.application = None

    def find_application(self):
        (listed,) = self.bus.calls([(REGISTRY, ROOT, ACCESSIBLE, "GetChildren", None)])
        if isinstance(listed, Failed):
            raise Failed("the registry does not answer: %s" % listed)
        children = listed[0]
        asked = [("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,))) for name, _ in children]
        for (name, _), answer in zip(children, self.bus.calls(asked)):
            if not isinstance(answer, Failed) and answer[0] == self.pid:
                return name
        return None

    def read(self):
        """Every showing element, depth first, as the nodes of a dump."""
        if self.application is None:
            self.application = self.find_application()
            if self.application is None:
                raise Failed("no accessible application of process %d" % self.pid)
        app = self.application
        try:
            (top,) = self.bus.calls([(app, ROOT, ACCESSIBLE, "GetChildren", None)])
        except Exception:
            top = Failed("the application is gone")
        if isinstance(top, Failed):
            # A program started again has another name on the bus.
            self.application = None
            raise Failed("the application does not answer: %s" % top)
        root = {"children": [{"path": path, "depth": 1} for _, path in top[0]], "node": None}
        level = root["children"]
        while level:
            # Per element: its states, role, name, description, extents and
            # children; the elements found not showing are dropped with
            # their subtrees.
            wanted = []
            for entry in level:
                path = entry["path"]
                wanted += [
                    (app, path, ACCESSIBLE, "GetState", None),
                    (app, path, ACCESSIBLE, "GetRole", None),
                    (app, path, PROPERTIES, "Get", GLib.Variant("(ss)", (ACCESSIBLE, "Name"))),
                    (app, path, PROPERTIES, "Get", GLib.Variant("(ss)", (ACCESSIBLE, "Description"))),
                    (app, path, "org.a11y.atspi.Component", "GetExtents", GLib.Variant("(u)", (0,))),
                    (app, path, ACCESSIBLE, "GetChildren", None),
                ]
            answers = self.bus.calls(wanted)
            following = []
            extra = []
            for index, entry in enumerate(level):
                states, role, name, description, extents, children = answers[index * 6:index * 6 + 6]
                if isinstance(states, Failed) or isinstance(role, Failed):
                    entry["gone"] = True  # an element gone meanwhile
                    continue
                bits = states[0]
                if not (has_state(bits, SHOWING) and has_state(bits, VISIBLE)):
                    entry["gone"] = True
                    continue
                role_name = Atspi.role_get_name(Atspi.Role(role[0])) or ""
                x, y, w, h = extents[0] if not isinstance(extents, Failed) else (0, 0, 0, 0)
                entry["node"] = {
                    "role": role_name,
                    "name": name[0] if not isinstance(name, Failed) else "",
                    "description": description[0] if not isinstance(description, Failed) else "",
                    "states": state_names(bits),
                    "x": x,
                    "y": y,
                    "w": w,
                    "h": h,
                    "depth": entry["depth"],
                }
                if role_name in VALUE_ROLES:
                    extra.append((entry, "value", (app, entry["path"], PROPERTIES, "Get",
                                                   GLib.Variant("(ss)", ("org.a11y.atspi.Value", "CurrentValue")))))
                if role_name in EDITABLE_ROLES:
                    extra.append((entry, "text", (app, entry["path"], "org.a11y.atspi.Text", "GetText",
                                                  GLib.Variant("(ii)", (0, -1)))))
                kids = [] if isinstance(children, Failed) else children[0]
                entry["children"] = [{"path": path, "depth": entry["depth"] + 1} for _, path in kids]
                following += entry["children"]
            if extra:
                for (entry, key, _), answer in zip(extra, self.bus.calls([call for _, _, call in extra])):
                    if not isinstance(answer, Failed):
                        entry["node"][key] = answer[0]
            level = following

        nodes = []

        def flatten(entry, around):
            for child in entry.get("children", []):
                if child.get("gone") or child.get("node") is None:
                    continue
                nodes.append((child["node"], around))
                flatten(child, around + (child["node"]["role"],))

        flatten(root, ())
        return nodes


def matches(node, around, query):
    if "under" in query and query["under"] not in around:
        return False
    if "role" in query and node["role"] != query["role"]:
        return False
    if "name" in query and node["name"] != query["name"]:
        return False
    if "contains" in query and query["contains"] not in node["name"]:
        if node["role"] not in EDITABLE_ROLES or query["contains"] not in node.get("text", ""):
            return False
    return True


def answer(tree, query):
    if query.get("op") == "dump":
        return {"nodes": [node for node, _ in tree.read()]}
    if query.get("op") == "find":
        found = [node for node, around in tree.read() if matches(node, around, query)]
        wanted = int(query.get("index", 0))
        if found and (wanted < 0 or len(found) > wanted):
            return {"found": True, "node": found[wanted]}
        return {"found": False}
    return {"error": "unknown op %r" % query.get("op")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--timeout-ms", type=int, default=3000)
    options = parser.parse_args()
    # Every call into the program is bounded: a program that hangs gives an
    # error line, not a helper that hangs with it.
    tree = None
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            query = json.loads(line)
        except ValueError as error:
            result = {"error": "not JSON: %s" % error}
        else:
            if query.get("op") == "quit":
                break
            try:
                if tree is None:
                    tree = Tree(Bus(options.timeout_ms), options.pid)
                result = answer(tree, query)
            except Exception as error:  # D-Bus faults, elements gone meanwhile
                result = {"error": "%s: %s" % (type(error).__name__, error)}
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
