#!/bin/sh
# Runs a command next to a private dbus-daemon and avahi-daemon that serve one
# interface. Meant for a fresh mount namespace inside a network namespace:
#   ip netns exec NS unshare -m --propagation private sh with_avahi.sh IFACE CMD...
# Both daemons stop (avahi sending its goodbyes) when the command ends or the
# script is terminated.
set -eu
iface=$1
shift
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tarnuvo-dbus /run/dbus
mount -t tmpfs tarnuvo-avahi /run/avahi-daemon
conf=/run/avahi-daemon/avahi-daemon.conf
cat > "$conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$iface
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
publish-aaaa-on-ipv4=yes
publish-a-on-ipv6=no
CONF
dbus-daemon --system --nofork --nopidfile &
dbus=$!
# avahi-daemon gives up when the bus is not there yet; at most 5 s.
end=$(($(date +%s) + 5))
until [ -S /run/dbus/system_bus_socket ]; do
  [ "$(date +%s)" -lt "$end" ] || { echo "dbus-daemon did not start" >&2; exit 1; }
  sleep 0.02
done
avahi-daemon -f "$conf" --no-drop-root --no-chroot --no-rlimits 2>/run/avahi-daemon/log &
avahi=$!
stop() {
  [ -n "${child:-}" ] && kill "$child" 2>/dev/null || true
  kill "$avahi" 2>/dev/null || true
  wait "$avahi" 2>/dev/null || true
  kill "$dbus" 2>/dev/null || true
  wait "$dbus" 2>/dev/null || true
}
trap 'stop; exit 0' TERM INT
trap stop EXIT
# Ready once the daemon answers on D-Bus in the running state (2); at most 6 s.
end=$(($(date +%s) + 6))
until dbus-send --system --print-reply --reply-timeout=500 --dest=org.freedesktop.Avahi / \
    org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'; do
  [ "$(date +%s)" -lt "$end" ] || { echo "avahi did not start:" >&2; cat /run/avahi-daemon/log >&2; exit 1; }
  sleep 0.05
done
echo ready
"$@" &
child=$!
wait "$child"
