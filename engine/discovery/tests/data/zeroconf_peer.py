#!/usr/bin/python3
"""An independent multicast DNS peer for the discovery tests, on
python3-zeroconf.

  zeroconf_peer.py browse SECONDS
      prints "started" once browsing, then one JSON line per resolved
      _tarnuvo._tcp instance (name, server,
      port, raw TXT entries in wire order, scoped addresses) and exits once an
      instance with both an IPv4 and an IPv6 address was printed, or after
      SECONDS.
  zeroconf_peer.py publish INSTANCE ID PORT
      publishes INSTANCE with the TXT entries v, id, name, caps, port on the
      addresses of this network namespace, prints "registered", and says
      goodbye when terminated.
"""
import json
import signal
import socket
import sys
import threading

import ifaddr
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_tarnuvo._tcp.local."


def raw_txt(text):
    out, i = [], 0
    while i < len(text):
        n = text[i]
        out.append(text[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def browse(seconds):
    zc = Zeroconf(ip_version=IPVersion.All)
    done = threading.Event()

    def changed(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Added and state_change is not ServiceStateChange.Updated:
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        addresses = info.parsed_scoped_addresses(IPVersion.All)
        print(json.dumps({"name": info.name, "server": info.server, "port": info.port,
                          "txt": raw_txt(info.text), "addresses": addresses}), flush=True)
        if any(":" in a for a in addresses) and any("." in a for a in addresses):
            done.set()

    ServiceBrowser(zc, TYPE, handlers=[changed])
    print("started", flush=True)
    done.wait(seconds)
    zc.close()


def publish(instance, ident, port):
    addresses = []
    for adapter in ifaddr.get_adapters():
        for ip in adapter.ips:
            if isinstance(ip.ip, str) and not ip.ip.startswith("127."):
                addresses.append(socket.inet_aton(ip.ip))
            elif isinstance(ip.ip, tuple) and ip.ip[0].startswith("fe80"):
                addresses.append(socket.inet_pton(socket.AF_INET6, ip.ip[0]))
    properties = {"v": "1", "id": ident, "name": "Kitchen", "caps": "relay-v1", "port": str(port)}
    info = ServiceInfo(TYPE, instance + "." + TYPE, port=int(port), properties=properties,
                       server="kitchen-" + ident[:8] + ".local.", addresses=addresses)
    zc = Zeroconf(ip_version=IPVersion.All)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    zc.register_service(info)
    print("registered", flush=True)
    stop.wait(60)
    zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        browse(float(sys.argv[2]))
    else:
        publish(sys.argv[2], sys.argv[3], sys.argv[4])
