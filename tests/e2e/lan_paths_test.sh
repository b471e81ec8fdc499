#!/usr/bin/env bash
# The importer's path choice with the real programs, each computer in a network namespace of a
# small LAN: PC-A shares its flash drive, PC-B connects it and reads the whole disk byte for
# byte, and the server's log of PC-B's path report says which way the stream went.
#
#   lan_paths_test.sh BIN_DIR CASE
#     lan          PC-A reachable: "lan"
#     vpn          a second link typed as a VPN: the plain address wins
#     unreachable  PC-A offers an address nobody has: the relay
#     no-relay     the same without a relay: the server's stream
#     pinned       PC-A offers PC-B's own address, whose listener shows another certificate:
#                  refused, the server's stream
#     cut          the server stops answering during a LAN import: the copy goes on; the
#                  session is restored when the server comes back
#     probe        no session: the server has each computer probe the other's listener, and
#                  the probed one reports that the probe arrived
# Exits 77 (skipped) where the kernel refuses network namespaces.
set -euo pipefail
bin=$1 case=$2
source "$(dirname "$0")/../../scripts/lib/two-computers.sh"
trap tc_stop EXIT

if ! ln_usable; then
  echo "SKIP: this kernel or user may not make network namespaces (ip netns add failed)"
  exit 77
fi

fail() { tc_fail "($case) $*"; }

nobody=198.18.0.9
case $case in
  lan | cut | probe) tc_start "$bin" --lan ;;
  vpn) tc_start "$bin" --lan --vpn-link ;;
  unreachable) tc_start "$bin" --relay --lan --offer "$nobody" ;;
  no-relay) tc_start "$bin" --lan --offer "$nobody" ;;
  pinned) tc_start "$bin" --lan --offer "$ln_pc_b_ip" ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac

# The listeners are up and the addresses published (after the first firewall upkeep), so the
# server has them to offer.
lan_ok() { grep -q 'msg="LAN direct" state=ok' "$1/data/agent.log"; }
for pc in "$tc_pc_a" "$tc_pc_b"; do
  tc_until 900 lan_ok "$pc" || fail "the LAN listener of $pc is not ok"
done

if [ "$case" = probe ]; then
  # "PROBER>PROBED" for each probe that arrived.
  reached() { sed -n 's/.* neighbour probe prober=\([^ ]*\) probed=\([^ ]*\) ok=true$/\1>\2/p' "$tc_work/server.log" | sort; }
  both_ways() { [ "$(reached | wc -l)" = 2 ]; }
  tc_until 600 both_ways || fail "probes that arrived: $(reached | tr '\n' ' ')"
  first=$(reached | head -n 1)
  [ "$(reached | tail -n 1)" = "${first#*>}>${first%>*}" ] || fail "not both ways: $(reached | tr '\n' ' ')"
  ! grep -q ' neighbour probe .* ok=false' "$tc_work/server.log" || fail "a probe failed"
  ! grep -q 'neighbor check: no direct connection\|unknown probe token' "$tc_pc_a/data/agent.log" "$tc_pc_b/data/agent.log" ||
    fail "a prober was refused"
  echo "ok: $case"
  exit 0
fi

tc_share PC-A 1-3 || fail "share"
session=$(tc_tenvo connect PC-A 1-3 PC-B | sed -n 's/.*Session: //p')
[ -n "$session" ] || fail "connect gave no session"
tc_await_session "$session" connected || fail "not connected"

# The whole disk through the imported device, compared with PC-A's image.
copy_matches() {
  local socket
  socket=$(tc_block_socket)
  [ -n "$socket" ] || fail "PC-B has no block socket for the imported disk"
  rm -f "$tc_work/copy.img"
  "$bin/simtool" disk-read "$socket" "$tc_work/copy.img" >/dev/null || fail "disk read ($1)"
  cmp -s "$tc_work/copy.img" "$tc_flash_image" || fail "the copy differs from PC-A's image ($1)"
}
copy_matches "connected"

# PC-B's path report as the server logged it: "PATH|WHY|RELAY".
path_report() {
  grep "session path session=$session " "$tc_work/server.log" | tail -n 1 |
    sed -E 's/.* path=([^ ]*) why=(".*"|[^ ]*) relay=(.*)$/\1|\2|\3/; s/"//g'
}
report=$(path_report)
server_stream() { grep -q "server stream.*session=$session" "$tc_work/server.log"; }
lan_address() { grep 'msg="LAN direct address"' "$tc_pc_b/data/agent.log" | tail -n 1; }

case $case in
  lan)
    [ "$report" = "lan||" ] || fail "path report: $report"
    lan_address | grep -q "addr=$ln_pc_a_ip:3242 " || fail "PC-B dialed: $(lan_address)"
    ! server_stream || fail "the server carried the stream"
    ;;
  vpn)
    grep -q "msg=\"LAN direct\" state=ok addrs=$ln_pc_a_ip,$ln_pc_a_vpn_ip\$" "$tc_pc_a/data/agent.log" ||
      fail "PC-A does not offer its VPN address last"
    [ "$report" = "lan||" ] || fail "path report: $report"
    lan_address | grep -q "addr=$ln_pc_a_ip:3242 .* vpn=false tried=2" || fail "PC-B dialed: $(lan_address)"
    ;;
  unreachable)
    [[ "$report" == "internet|LAN: "*"|builtin" ]] || fail "path report: $report"
    ! server_stream || fail "the server carried the stream, not the relay"
    ;;
  no-relay)
    [[ "$report" == "internet|LAN: "*"|" ]] || fail "path report: $report"
    server_stream || fail "no server stream"
    ;;
  pinned)
    [ "$report" = "internet|LAN: not the certificate the server pinned|" ] || fail "path report: $report"
    server_stream || fail "no server stream"
    ;;
  cut)
    [ "$report" = "lan||" ] || fail "path report: $report"
    kill -STOP "$tc_server_pid"
    echo "${SECONDS}s: server stopped"
    kept() { grep -q 'control channel lost: LAN sessions kept' "$1/data/agent.log"; }
    tc_until 600 kept "$tc_pc_b" || fail "PC-B did not keep its LAN import"
    tc_until 100 kept "$tc_pc_a" || fail "PC-A did not keep its LAN export"
    echo "${SECONDS}s: both computers keep the session"
    copy_matches "control channel lost"
    kill -CONT "$tc_server_pid"
    echo "${SECONDS}s: server continued"
    restored() { [ "$(grep -c "session restored session=$session " "$tc_work/server.log")" = 2 ]; }
    tc_until 900 restored || fail "the session was not restored on both computers"
    echo "${SECONDS}s: restored"
    tc_await_session "$session" connected || fail "the session is not connected after the cut"
    ! grep -q 'kept session not restored' "$tc_pc_a/data/agent.log" "$tc_pc_b/data/agent.log" ||
      fail "a kept session was ended"
    copy_matches "restored"
    ;;
esac
echo "ok: $case"
