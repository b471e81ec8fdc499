#!/usr/bin/python3
"""An outside mDNS implementation (python3-zeroconf) as the agent's neighbour.

  zeroconf_peer.py browse SECONDS
      browses "_dorv._tcp.local." and prints one JSON line per instance seen:
      {"name": ..., "port": ..., "server": ..., "ttl": ...}
  zeroconf_peer.py watch SECONDS
      browses for SECONDS and prints "added NAME" and "removed NAME" as instances come and go
  zeroconf_peer.py announce ID PORT IP STOPFILE
      registers ID._dorv._tcp.local. on PORT with address IP, prints "announced", waits until
      STOPFILE exists, then unregisters (the goodbye) and prints "gone".
"""
import json
import os
import socket
import sys
import time

from zeroconf import ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE = "_dorv._tcp.local."


def browse(seconds):
    zc = Zeroconf()
    found = {}

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            found[name] = True

    ServiceBrowser(zc, SERVICE, handlers=[changed])
    end = time.time() + seconds
    while time.time() < end and not found:
        time.sleep(0.1)
    time.sleep(1)  # the SRV record arrives with the PTR; let the cache take it
    for name in found:
        info = ServiceInfo(SERVICE, name)
        info.load_from_cache(zc)
        srv = zc.cache.get_all_by_details(name, 33, 1)
        print(json.dumps({"name": name, "port": info.port, "server": info.server,
                          "ttl": srv[0].ttl if srv else None}), flush=True)
    zc.close()


def watch(seconds):
    zc = Zeroconf()

    def changed(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            print("added", name, flush=True)
        elif state_change is ServiceStateChange.Removed:
            print("removed", name, flush=True)

    ServiceBrowser(zc, SERVICE, handlers=[changed])
    time.sleep(seconds)
    zc.close()


def announce(ident, port, ip, stopfile):
    zc = Zeroconf()
    info = ServiceInfo(SERVICE, f"{ident}.{SERVICE}", port=port, server=f"{ident}.local.",
                       addresses=[socket.inet_aton(ip)])
    zc.register_service(info)
    print("announced", flush=True)
    while not os.path.exists(stopfile):
        time.sleep(0.05)
    zc.unregister_service(info)
    print("gone", flush=True)
    zc.close()


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        browse(float(sys.argv[2]))
    elif sys.argv[1] == "watch":
        watch(float(sys.argv[2]))
    else:
        announce(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
