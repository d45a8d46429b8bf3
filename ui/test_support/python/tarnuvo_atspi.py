"""Reads a running program's accessibility tree over AT-SPI.

A small helper for tests that look at the UI as a screen reader does: find an
application on the accessibility bus by process id, dump its tree as plain
data (role, name, description, states, children), find nodes by role and
name, and press them. Every wait is bounded.

Needs the system's pyatspi (run it with /usr/bin/python3) and a session bus
whose accessibility bus is up (at-spi-bus-launcher).

Command line:
  tarnuvo_atspi.py dump --pid PID [--timeout SECONDS]
      prints the application's tree as JSON; exit 2 when it is not found.
  tarnuvo_atspi.py press --pid PID --role ROLE --name NAME [--timeout SECONDS]
      runs the first action of the first showing node with that role and
      name; exit 2 when there is none.
"""
import argparse
import json
import sys
import time

import pyatspi

# A tree larger than this is cut (a runaway list would otherwise take long).
MAX_NODES = 20000


def find_application(pid, timeout=10.0):
    """The application whose process id is `pid`, or None after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            app = desktop.getChildAtIndex(index)
            if app is None:
                continue
            try:
                if app.get_process_id() == pid:
                    return app
            except Exception:  # an application that went away meanwhile
                continue
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.1)


def states_of(node):
    return sorted(pyatspi.stateToString(s) for s in node.getState().getStates())


def dump(node, budget=None):
    """The node and its descendants as dicts: role, name, description,
    states and children."""
    if budget is None:
        budget = [MAX_NODES]
    budget[0] -= 1
    made = {
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "states": states_of(node),
        "children": [],
    }
    for index in range(node.childCount):
        if budget[0] <= 0:
            made["cut"] = True
            break
        child = node.getChildAtIndex(index)
        if child is not None:
            made["children"].append(dump(child, budget))
    return made


def walk(node):
    """Every node under `node` (itself first), depth first."""
    stack = [node]
    while stack:
        current = stack.pop()
        yield current
        for index in range(current.childCount - 1, -1, -1):
            child = current.getChildAtIndex(index)
            if child is not None:
                stack.append(child)


def find(root, role=None, name=None, showing=True):
    """The nodes under `root` with that role name and name (None: any)."""
    found = []
    for node in walk(root):
        if role is not None and node.getRoleName() != role:
            continue
        if name is not None and (node.name or "") != name:
            continue
        if showing and not node.getState().contains(pyatspi.STATE_SHOWING):
            continue
        found.append(node)
    return found


def press(node):
    """Runs the node's first action ("press", "toggle", ...)."""
    action = node.queryAction()
    if action.nActions < 1:
        raise ValueError("the node has no action")
    return action.doAction(0)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["dump", "press"])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--role")
    parser.add_argument("--name")
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args(argv)
    app = find_application(args.pid, args.timeout)
    if app is None:
        print("no application with process id %d" % args.pid, file=sys.stderr)
        return 2
    if args.command == "dump":
        json.dump(dump(app), sys.stdout, ensure_ascii=False)
        sys.stdout.write("\n")
        return 0
    nodes = find(app, args.role, args.name)
    if not nodes:
        print("nothing showing with role %r and name %r" % (args.role, args.name), file=sys.stderr)
        return 2
    press(nodes[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
