#!/usr/bin/python3
# A GTK window at the screen's top-left corner whose label drags a list of
# file URIs (count and folder from the command line). Prints "ready" once
# shown and "end" when a drag is over.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

count, folder = int(sys.argv[1]), sys.argv[2]
uris = ["file://%s/f%04d" % (folder, i) for i in range(count)]

window = Gtk.Window(title="drag-source")
window.set_default_size(120, 80)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                    Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda widget, context, data, info, time: data.set_uris(uris))
box.connect("drag-end", lambda *args: print("end", flush=True))
window.connect("destroy", Gtk.main_quit)
window.show_all()
print("ready", flush=True)
Gtk.main()
