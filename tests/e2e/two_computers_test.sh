#!/usr/bin/env bash
# PC-A shares its flash drive, PC-B connects it, reads the whole disk through the imported
# device and finds PC-A's image byte for byte, with the file on its file system; the detach
# leaves no virtual port and no session behind. Over the server's stream or a relay, always
# end-to-end encrypted. Two more runs show the import's recovery: PC-A's usbipd-win says "busy"
# twice before it serves, and the stream dies while the device is still being set up. The last
# stops PC-B's service instead of disconnecting: the agent detaches what it imported on its way
# out and leaves nothing running. In flush-on-detach a program on PC-B keeps writing to the
# drive while it is disconnected: every write PC-B had accepted before the disconnect began is
# on PC-A's image afterwards, none torn; flush-on-stop stops PC-B's service under the writer
# instead, with the same outcome.
#
#   two_computers_test.sh BIN_DIR server-stream|relay|busy-exporter|early-death|service-stop|flush-on-detach|flush-on-stop
set -euo pipefail
bin=$1 path=$2
source "$(dirname "$0")/../../scripts/lib/two-computers.sh"
trap tc_stop EXIT

fail() { tc_fail "$@"; }
tenvo() { "$bin/dorv-agent" tenvo "$@"; }

case $path in flush-on-detach | flush-on-stop) writes=1 ;; *) writes= ;; esac
case $path in service-stop | flush-on-stop) stops=1 ;; *) stops= ;; esac

if [ "$path" = relay ]; then tc_start "$bin" --relay; else tc_start "$bin"; fi

# Each agent listens for the LAN path on a port of its own, so neither finds it busy (the state
# follows the first firewall upkeep).
lan_ok() { grep -q 'msg="LAN direct" state=ok' "$1/data/agent.log"; }
for pc in "$tc_pc_a" "$tc_pc_b"; do
  tc_until 900 lan_ok "$pc" || fail "LAN listener of $pc not ok"
done

tc_share PC-A 1-3 || fail "share"
case $path in
busy-exporter) tc_usbipd_set "$tc_pc_a" 1-3 busy_times 2 ;;
early-death)
  # The drive letter comes late, so the device is still being set up when its stream dies.
  tc_edit_state "$tc_pc_b" devtree.json "doc['import_templates'] = {'0781:5567': {'mount_after_ms': 12000}}"
  ;;
esac
connect() { tenvo connect PC-A 1-3 PC-B | sed -n 's/.*Session: //p'; }
pc_b_logged() { grep -q "msg=\"$1\" session=$2" "$tc_pc_b/data/agent.log"; }

# usbipd-win drops its client as soon as PC-B has attached the device, so the stream dies while
# the device is still being set up. Counting from the stream's start, that must be within six
# seconds; a loaded machine may be slower, and then the driver's own redial recovers the import
# and the run tries again with a new session.
early_death() {
  local attempt lived
  for attempt in 1 2 3; do
    session=$(connect)
    [ -n "$session" ] || fail "connect gave no session"
    tc_until 600 pc_b_logged "import: attached" "$session" || fail "never attached"
    tc_usbipd_set "$tc_pc_a" 1-3 client null
    tc_until 300 pc_b_logged "import stream closed" "$session" || fail "the stream did not die"
    if tc_until 20 pc_b_logged "import: stream died at the start, attaching again" "$session"; then
      lived=$(grep "stream died at the start.*session=$session" "$tc_pc_b/data/agent.log" | sed -n 's/.*lived_ms=\([0-9]*\).*/\1/p')
      echo "early death after $lived ms (attempt $attempt)"
      return 0
    fi
    echo "the stream outlived the start on attempt $attempt; again with a new session"
    tenvo disconnect "$session" >/dev/null || fail "disconnect"
    tc_until 300 tc_session_gone || fail "the session stayed"
  done
  fail "no early stream death in three attempts"
}

tc_session_gone() { [ "$(tc_session_state "$session")" = gone ]; }
if [ "$path" = early-death ]; then
  early_death
else
  session=$(connect)
  [ -n "$session" ] || fail "connect gave no session"
fi
tc_await_session "$session" connected || fail "not connected"
case $path in
busy-exporter)
  [ "$(grep -c '"import: device busy at the source, retrying"' "$tc_pc_b/data/agent.log")" = 2 ] ||
    fail "PC-B did not retry twice"
  ;;
early-death)
  one_port() {
    python3 -c 'import json, sys; sys.exit(0 if len(json.load(open(sys.argv[1])).get("ports", {})) == 1 else 1)' \
      "$tc_pc_b/world/state/vhci.json"
  }
  tc_until 300 one_port || fail "PC-B kept more than one virtual port"
  ;;
esac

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

if [ -n "$writes" ]; then
  # Numbered records in the free half of the FAT image. The writes wait in PC-B's cache, so
  # only the flush of the safe eject brings them to PC-A's drive.
  acks=$tc_work/acks.log
  "$bin/simtool" disk-write "$socket" 65536 512 "$acks" >"$tc_work/writer.out" 2>&1 &
  writer=$!
  tc_pids+=("$writer")
  second_pass() { grep -q '^acked 2 ' "$acks"; }
  tc_until 600 second_pass || fail "the writer did not get going: $(cat "$tc_work/writer.out")"
  cp "$acks" "$tc_work/acked-before.log"
  ! "$bin/simtool" disk-check "$tc_flash_image" "$tc_work/acked-before.log" 2>/dev/null ||
    fail "the writes reached PC-A before any flush: no cache in the way"
fi

writer_done() { ! kill -0 "$writer" 2>/dev/null; }
if [ -n "$stops" ]; then
  scm=$(cat "$tc_pc_b/scm.pid")
  kill -TERM "$scm"
  scm_gone() { ! kill -0 "$scm" 2>/dev/null; }
  tc_until 200 scm_gone || fail "PC-B's service did not stop within 20 s"
  grep -q '"import: detached"' "$tc_pc_b/data/agent.log" || fail "PC-B stopped without detaching"
  # The writer is a program of PC-B's user, not of the service; it ends with its disk.
  if [ -n "$writes" ]; then tc_until 300 writer_done || fail "the writer kept writing after the stop"; fi
  ! pgrep -f "$tc_pc_b/world" >/dev/null || fail "PC-B left processes running: $(pgrep -af "$tc_pc_b/world")"
else
  tenvo disconnect "$session" >/dev/null || fail "disconnect"
  # (A stopped service's session is held by the server for the agent's return: not waited for.)
  tc_until 300 tc_session_gone || fail "the session stayed"
fi
no_ports() {
  python3 -c 'import json, sys; sys.exit(1 if json.load(open(sys.argv[1])).get("ports") else 0)' \
    "$tc_pc_b/world/state/vhci.json"
}
tc_until 300 no_ports || fail "PC-B kept a virtual port"
tc_until 300 grep -q 'import: detached' "$tc_pc_b/data/agent.log" || fail "PC-B logged no detach"
if [ -n "$writes" ]; then
  # The detach or the stop took the disk from under the writer.
  tc_until 300 writer_done || fail "the writer kept writing after the detach"
  "$bin/simtool" disk-check "$tc_flash_image" "$tc_work/acked-before.log" ||
    fail "PC-A's image lacks writes acknowledged before PC-B let go of the drive (writer: $(cat "$tc_work/writer.out"))"
  grep -q '"eject: volume flushed"' "$tc_pc_b/data/agent.log" || fail "PC-B flushed no volume"
fi
echo "ok: $path"
