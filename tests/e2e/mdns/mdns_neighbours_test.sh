#!/usr/bin/env bash
# mDNS between the agent's neighbour subsystem and python3-zeroconf, each in a network
# namespace of a small LAN made here (198.18.0.0/15, no way out of the namespaces): the test
# program runs inside PC-A's namespace, whose interfaces its simulated host reads only after
# checking it is there, and starts the zeroconf peer inside PC-B's.
#   mdns_neighbours_test.sh TEST_PROGRAM
# Exits 77 (skipped) where the kernel refuses network namespaces.
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../../scripts/lib/lan-namespaces.sh"
trap ln_down EXIT

if ! ln_usable; then
  echo "SKIP: this kernel or user may not make network namespaces (ip netns add failed)"
  exit 77
fi
ln_up || { echo "the namespaces' LAN could not be made" >&2; exit 1; }
# Multicast leaves each computer through its LAN link.
for ns in "$ln_pc_a" "$ln_pc_b"; do ip -n "$ns" route add 224.0.0.0/4 dev eth0; done

DORV_TEST_NETNS=$ln_pc_a DORV_TEST_PEER_NETNS=$ln_pc_b DORV_TEST_PEER_IP=$ln_pc_b_ip \
  DORV_TEST_ZEROCONF=$here/zeroconf_peer.py ip netns exec "$ln_pc_a" "$program"
