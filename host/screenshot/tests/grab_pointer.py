"""Another X client taking the pointer from the overlay's window.

Usage: grab_pointer.py <window id>

Asks for an active pointer grab on the root window. While the overlay's own
button press holds the pointer, the server refuses it (AlreadyGrabbed); the
client then sends the window the LeaveNotify in grab mode that the server
sends when a grab moves the pointer away, which is what the overlay watches
for. Exits 0 after a granted grab, 4 after the sent notification.
"""
import sys
import time

from Xlib import X, display
from Xlib.protocol import event

d = display.Display()
root = d.screen().root
status = root.grab_pointer(False, X.ButtonPressMask | X.ButtonReleaseMask | X.PointerMotionMask,
                           X.GrabModeAsync, X.GrabModeAsync, X.NONE, X.NONE, X.CurrentTime)
d.sync()
if status == X.GrabSuccess:
    time.sleep(0.3)
    d.ungrab_pointer(X.CurrentTime)
    d.sync()
    sys.exit(0)
window = d.create_resource_object("window", int(sys.argv[1]))
leave = event.LeaveNotify(
    time=X.CurrentTime, root=root, window=window, child=X.NONE, root_x=0, root_y=0, event_x=0, event_y=0,
    state=0, mode=X.NotifyGrab, detail=X.NotifyAncestor, flags=0)
# No mask: the event goes to the client that made the window.
window.send_event(leave, event_mask=0)
d.sync()
sys.exit(4)
