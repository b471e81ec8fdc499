#!/usr/bin/env bash
# PC-A shares its flash drive, PC-B connects it, reads the whole disk through the imported
# device and finds PC-A's image byte for byte, with the file on its file system; the detach
# leaves no virtual port and no session behind. Over the server's stream or a relay, always
# end-to-end encrypted.
#
#   two_computers_test.sh BIN_DIR server-stream|relay
set -euo pipefail
bin=$1 path=$2
source "$(dirname "$0")/../../scripts/lib/two-computers.sh"
trap tc_stop EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$tc_pc_a/data/agent.log" "$tc_pc_b/data/agent.log" "$tc_work/server.log"; do
    echo "--- $log" >&2
    tail -n 40 "$log" >&2 || true
  done
  exit 1
}
tenvo() { "$bin/dorv-agent" tenvo "$@"; }

if [ "$path" = relay ]; then tc_start "$bin" --relay; else tc_start "$bin"; fi

# Each agent listens for the LAN path on a port of its own, so neither finds it busy (the state
# follows the first firewall upkeep).
lan_ok() { grep -q 'msg="LAN direct" state=ok' "$1/data/agent.log"; }
for pc in "$tc_pc_a" "$tc_pc_b"; do
  tc_until 900 lan_ok "$pc" || fail "LAN listener of $pc not ok"
done

tc_share PC-A 1-3 || fail "share"
session=$(tenvo connect PC-A 1-3 PC-B | sed -n 's/.*Session: //p')
[ -n "$session" ] || fail "connect gave no session"
tc_await_session "$session" connected || fail "not connected"

socket=$(tc_block_socket)
[ -n "$socket" ] || fail "PC-B has no block socket for the imported disk"
"$bin/simtool" disk-read "$socket" "$tc_work/copy.img" >/dev/null || fail "disk read"
cmp -s "$tc_work/copy.img" "$tc_flash_image" || fail "the copy differs from PC-A's image"
mtype -i "$tc_work/copy.img" ::/HELLO.TXT | grep -q "Hello from PC-A" || fail "HELLO.TXT not read back"

grep -q '"import stream closed"\|import: attached' "$tc_pc_b/data/agent.log" || fail "PC-B logged no import"
# The server logs each stream it carries itself; a relay's streams are not among them.
if [ "$path" = relay ]; then
  ! grep -q "server stream.*session=$session" "$tc_work/server.log" || fail "the server carried the stream, not the relay"
else
  grep -q "server stream.*session=$session" "$tc_work/server.log" || fail "no server stream"
fi

tenvo disconnect "$session" >/dev/null || fail "disconnect"
tc_session_gone() { [ "$(tc_session_state "$session")" = gone ]; }
tc_until 300 tc_session_gone || fail "the session stayed"
no_ports() {
  python3 -c 'import json, sys; sys.exit(1 if json.load(open(sys.argv[1])).get("ports") else 0)' \
    "$tc_pc_b/world/state/vhci.json"
}
tc_until 300 no_ports || fail "PC-B kept a virtual port"
grep -q 'import: detached' "$tc_pc_b/data/agent.log" || fail "PC-B logged no detach"
echo "ok: $path"
