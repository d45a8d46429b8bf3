#!/usr/bin/python3
"""Reads one running program's accessibility tree for a test, as a screen
reader sees it.

    /usr/bin/python3 atspi_driver.py --pid PID [--timeout-ms MS]

The program is the accessible application of that process id on the
session's accessibility bus (at-spi2, found through DISPLAY or the session
bus as every assistive tool finds it). Commands come one per line on
standard input as JSON objects; each gets one JSON line on standard output:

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
progress bar, a slider). A program that does not answer within the timeout gives
{"error": "..."} for that command; the helper never waits longer.
"""
import argparse
import json
import sys

import pyatspi
from gi.repository import Atspi

EDITABLE_ROLES = {"text", "entry", "password text", "paragraph"}
VALUE_ROLES = {"progress bar", "slider", "spin button", "scroll bar"}


def node_of(acc, depth):
    states = acc.getState()
    names = sorted(pyatspi.stateToString(s) for s in states.getStates())
    extents = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    node = {
        "role": acc.getRoleName(),
        "name": acc.name or "",
        "description": acc.description or "",
        "states": names,
        "x": extents.x,
        "y": extents.y,
        "w": extents.width,
        "h": extents.height,
        "depth": depth,
    }
    if node["role"] in VALUE_ROLES:
        try:
            node["value"] = acc.queryValue().currentValue
        except NotImplementedError:
            pass
    if node["role"] in EDITABLE_ROLES:
        try:
            text = acc.queryText()
            node["text"] = text.getText(0, -1)
        except NotImplementedError:
            pass
    return node


def showing(acc):
    states = acc.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def walk(acc, depth, visit, around=()):
    """Calls visit(acc, depth, around) for each showing element below acc,
    depth first, `around` being the roles of the elements it lies in; stops
    when visit returns True. Returns whether it stopped."""
    for index in range(acc.childCount):
        child = acc.getChildAtIndex(index)
        if child is None:
            continue
        try:
            if not showing(child):
                continue
            role = child.getRoleName()
        except Exception:  # an element gone meanwhile
            continue
        if visit(child, depth + 1, around):
            return True
        if walk(child, depth + 1, visit, around + (role,)):
            return True
    return False


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is None:
            continue
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def matches(acc, around, query):
    if "under" in query and query["under"] not in around:
        return False
    if "role" in query and acc.getRoleName() != query["role"]:
        return False
    name = acc.name or ""
    if "name" in query and name != query["name"]:
        return False
    if "contains" in query and query["contains"] not in name:
        if acc.getRoleName() not in EDITABLE_ROLES:
            return False
        try:
            if query["contains"] not in acc.queryText().getText(0, -1):
                return False
        except NotImplementedError:
            return False
    return True


def answer(pid, query):
    app = application(pid)
    if app is None:
        return {"error": "no accessible application of process %d" % pid}
    if query.get("op") == "dump":
        nodes = []

        def collect(acc, depth, around):
            nodes.append(node_of(acc, depth))
            return False

        walk(app, 0, collect)
        return {"nodes": nodes}
    if query.get("op") == "find":
        wanted = int(query.get("index", 0))
        found = []

        def look(acc, depth, around):
            if not matches(acc, around, query):
                return False
            if wanted < 0:
                found[:] = [(acc, depth)]
                return False
            found.append((acc, depth))
            return len(found) > wanted

        walk(app, 0, look)
        if found and (wanted < 0 or len(found) > wanted):
            acc, depth = found[-1]
            return {"found": True, "node": node_of(acc, depth)}
        return {"found": False}
    return {"error": "unknown op %r" % query.get("op")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--timeout-ms", type=int, default=3000)
    options = parser.parse_args()
    # Every call into the program is bounded: a program that hangs gives an
    # error line, not a helper that hangs with it.
    Atspi.set_timeout(options.timeout_ms, options.timeout_ms)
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
                result = answer(options.pid, query)
            except Exception as error:  # D-Bus faults, elements gone meanwhile
                result = {"error": "%s: %s" % (type(error).__name__, error)}
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
