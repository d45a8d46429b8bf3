#!/usr/bin/python3
"""A StatusNotifierItem host's side of an item's menu (com.canonical.dbusmenu).

  dbusmenu_host.py open <service> <menu path>
      as a host opens the menu: AboutToShow on the root, then GetLayout;
      prints one line per entry, "<id>\t<label>" (separators have no label)
  dbusmenu_host.py click <service> <menu path> <id>
      the "clicked" event on that entry, as a host sends it
"""
import sys
import time

import dbus

INTERFACE = "com.canonical.dbusmenu"


def main():
    command, service, path = sys.argv[1:4]
    menu = dbus.Interface(dbus.SessionBus().get_object(service, path, introspect=False), INTERFACE)
    if command == "open":
        menu.AboutToShow(dbus.Int32(0), timeout=10)
        _revision, root = menu.GetLayout(dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"), timeout=10)
        for child in root[2]:
            entry_id, properties = int(child[0]), child[1]
            label = str(properties.get("label", ""))
            print("%d\t%s" % (entry_id, label.replace("\t", "\\t")))
    elif command == "click":
        menu.Event(dbus.Int32(int(sys.argv[4])), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(int(time.time())), timeout=10)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
