#!/usr/bin/python3
"""A CLIPBOARD owner of the clipboard tests' own (python3-xlib).

  clipboard_owner.py silent
      takes the selection and never answers a request
  clipboard_owner.py incr-claim <format> <bytes>
      offers <format> and answers it with an INCR transfer announcing
      <bytes>; prints "transfer started" if the requestor ever deletes the
      announcement (which asks for the first piece)

Prints "owned" once it holds the selection.
"""
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event


def main():
    mode = sys.argv[1]
    d = display.Display()
    window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    clipboard = d.intern_atom("CLIPBOARD")
    targets = d.intern_atom("TARGETS")
    incr = d.intern_atom("INCR")
    offered = d.intern_atom(sys.argv[2]) if mode == "incr-claim" else None
    size = int(sys.argv[3]) if mode == "incr-claim" else 0
    window.set_selection_owner(clipboard, X.CurrentTime)
    d.sync()
    if d.get_selection_owner(clipboard) != window:
        sys.exit("could not take the clipboard")
    print("owned", flush=True)
    announced = {}
    while True:
        e = d.next_event()
        if e.type == X.SelectionRequest:
            if mode == "silent":
                continue
            prop = e.property if e.property != X.NONE else e.target
            if e.target == targets:
                e.requestor.change_property(prop, Xatom.ATOM, 32, [targets, offered])
            elif e.target == offered:
                e.requestor.change_attributes(event_mask=X.PropertyChangeMask)
                e.requestor.change_property(prop, incr, 32, [size])
                announced[(e.requestor.id, prop)] = True
            else:
                prop = X.NONE
            notify = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                           target=e.target, property=prop)
            e.requestor.send_event(notify)
            d.flush()
        elif e.type == X.PropertyNotify and e.state == X.PropertyDelete:
            if announced.pop((e.window.id, e.atom), None):
                print("transfer started", flush=True)


if __name__ == "__main__":
    main()
