# Two simulated computers and a coordination server on this machine, on loopback or in network
# namespaces made here: sourced by scripts/demo and the end-to-end tests. Everything started here is stopped and removed by
# tc_stop, which the caller traps on EXIT, INT and TERM.
#
#   tc_start BIN_DIR [--relay] [--lan [--vpn-link] [--offer IP]] [--agent FILE]
#            [--releases KEY_PEM]
#       server, PC-A (flash drive with a FAT file system) and PC-B, both paired with the account
#       "demo" and running as services. On loopback each agent gets its own LAN port and offers
#       no address. With --lan each computer runs in a network namespace of a LAN
#       (lan-namespaces.sh; check ln_usable first) and offers its address there; --vpn-link adds
#       a second link typed as a VPN; --offer makes PC-A offer IP instead of its own addresses.
#       --agent installs a copy of FILE in each computer (PC/agent/dorv-agent) and runs that, so
#       it can update itself. --releases serves HTTPS (a self-signed certificate the programs
#       trust) and offers the agent releases of $tc_work/releases, signed with KEY_PEM.
#   tc_stop
# After tc_start: $tc_work, $tc_pc_a, $tc_pc_b (computer folders: world/ and data/, and
# scm.pid: the computer's service manager, whose SIGTERM stops the agent's service),
# $tc_flash_image, $tc_server_pid, and TENVO_SERVER, TENVO_TOKEN, TENVO_LANG exported for
# `tc_tenvo`.

source "$(dirname "${BASH_SOURCE[0]}")/lan-namespaces.sh"

tc_pids=()
tc_work=
tc_in_hub=()  # the command prefix that runs a program where the server is reachable

tc_tenvo() { "${tc_in_hub[@]}" "$tc_bin/dorv-agent" tenvo "$@"; }

# The prefix that runs a program inside a computer's namespace (none on loopback).
tc_in() {
  tc_prefix=()
  if [ -n "$1" ]; then tc_prefix=(ip netns exec "$1"); fi
}

tc_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

tc_stop() {
  local pid
  # CONT as well: a test may have stopped the server to cut the control channels.
  for pid in "${tc_pids[@]}"; do kill -TERM "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null || true; done
  for pid in "${tc_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  tc_pids=()
  ln_down
  tc_in_hub=()
  # TC_KEEP=1 keeps the logs and worlds for a look after a failed run.
  if [ -n "$tc_work" ] && [ -z "${TC_KEEP:-}" ]; then rm -rf "$tc_work"; fi
  if [ -n "${TC_KEEP:-}" ]; then echo "kept: $tc_work" >&2; fi
  tc_work=
}

# Ends a test with why it failed and the end of both agents' and the server's logs.
tc_fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$tc_pc_a/data/agent.log" "$tc_pc_b/data/agent.log" "$tc_work/server.log"; do
    echo "--- $log" >&2
    tail -n 40 "$log" >&2 || true
  done
  exit 1
}

# Polls a command until it succeeds; fails after $1 tenths of a second.
tc_until() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A computer: its world and its agent's data folder, paired with the account by code.
#   tc_make_pc DIR NAME NAMESPACE   (NAMESPACE empty on loopback)
tc_make_pc() {
  local dir=$1 name=$2 ns=$3
  mkdir -p "$dir/data"
  "$tc_bin/simtool" world create "$dir/world" --host "$name" >/dev/null
  tc_in "$ns"
  DORV_DIR=$dir/data "${tc_prefix[@]}" "$tc_here/scripts/sim-world" run "$dir/world" \
    "$tc_bin/dorv-agent" pair -server "$tc_server" -no-browser >"$dir/pair.out" 2>&1 &
  local pair=$!
  tc_until 100 grep -q 'code:' "$dir/pair.out" || { cat "$dir/pair.out" >&2; return 1; }
  local code
  code=$(sed -n 's/.*code: *//p' "$dir/pair.out")
  "$tc_bin/dorv-server" --data "$tc_work/server" pair confirm "$code" demo >/dev/null
  wait "$pair"
}

# The agent as the computer's service, with its own port for the simulated usbipd-win; on
# loopback also for the LAN listener, which in a namespace keeps 3242.
#   tc_run_pc DIR NAMESPACE
tc_run_pc() {
  local dir=$1 ns=$2 lan_port=
  tc_in "$ns"
  [ -n "$ns" ] || lan_port=$(tc_free_port)
  local agent=$tc_bin/dorv-agent
  if [ -n "$tc_agent" ]; then
    agent=$dir/agent/dorv-agent
    mkdir -p "$dir/agent"
    cp "$tc_agent" "$agent"
  fi
  DORV_DIR=$dir/data DORV_USBIPD_PORT=$(tc_free_port) DORV_LAN_PORT=$lan_port \
    SIMTOOL=$tc_bin/simtool "${tc_prefix[@]}" \
    "$tc_here/scripts/sim-world" scm "$dir/world" -- "$agent" run 2>"$dir/scm.log" &
  tc_pids+=($!)
  echo $! >"$dir/scm.pid"
}

# What a computer's interfaces are: those of its namespace (the vpn0 link typed as a WireGuard
# adapter), or one interface holding the address to offer.
#   tc_netifs DIR NAMESPACE [OFFER_IP]
tc_netifs() {
  python3 - "$1/world/state/netifs.json" "$2" "${3:-}" <<'PY'
import json, sys
path, ns, offer = sys.argv[1:]
if offer:
    doc = {"interfaces": [{"index": 2, "name": "eth0", "addrs": [{"ip": offer, "prefix": 24}]}]}
else:
    doc = {"netns": ns,
           "adapters": [{"name": "vpn0", "ifType": 53, "description": "WireGuard Tunnel"}]}
json.dump(doc, open(path, "w"), indent=2)
PY
}

# The account API, as the web client calls it.   tc_api METHOD PATH [CURL OPTIONS...]
tc_api() {
  local method=$1 path=$2 trust=()
  shift 2
  [ -z "${SSL_CERT_FILE:-}" ] || trust=(--cacert "$SSL_CERT_FILE")
  "${tc_in_hub[@]}" curl -sf --max-time 10 "${trust[@]}" -X "$method" \
    -H "Authorization: Bearer $TENVO_TOKEN" "$@" "$TENVO_SERVER/api$path"
}

# A field of a computer in the account state; "agent" is the version it runs (empty while it is
# offline).   tc_machine NAME FIELD
tc_machine() {
  tc_api GET /state | python3 -c '
import json, sys
m = next(m for m in json.load(sys.stdin)["machines"] if m["name"] == sys.argv[1])
if sys.argv[2] == "agent":
    print(m["os"].rsplit("agent ", 1)[-1].rstrip(")") if m.get("online") else "")
else:
    print(m.get(sys.argv[2], ""))' "$1" "$2"
}

# Both computers online, with their first inventory in.
tc_online() {
  tc_tenvo --json machines | python3 -c '
import json, sys
machines = json.load(sys.stdin)
ready = [m for m in machines if m.get("online") and m.get("devices")]
sys.exit(0 if len(machines) == 2 and len(ready) == 2 else 1)'
}

# The flash drive's image: a FAT file system with one file on it.
tc_format_flash() {
  local image=$1
  mkdir -p "$(dirname "$image")"
  rm -f "$image"
  mkfs.fat -C -n DORV "$image" 65536 >/dev/null
  printf 'Hello from PC-A, read on PC-B through USB/IP.\n' >"$tc_work/HELLO.TXT"
  mcopy -i "$image" "$tc_work/HELLO.TXT" ::/HELLO.TXT
}

# A test killed at its time limit runs no trap: a watcher then stops what it started (the
# service managers stop their agents) and removes its namespaces and, unless kept, its folder.
tc_guard() {
  local owner=$$ work=$tc_work keep=${TC_KEEP:-} names=("${ln_names[@]}")
  (
    while kill -0 "$owner" 2>/dev/null; do sleep 1; done
    pkill -TERM -f "$work/"
    sleep 5
    pkill -KILL -f "$work/"
    for ns in "${names[@]}"; do ip netns del "$ns"; done
    [ -n "$keep" ] || rm -rf "$work"
  ) </dev/null >/dev/null 2>&1 &
  disown
}

tc_start() {
  tc_bin=$1
  shift
  local relay= lan= vpn= offer= releases=()
  tc_agent=
  while [ $# -gt 0 ]; do
    case $1 in
      --relay) relay=--relay ;;
      --agent) tc_agent=$2; shift ;;
      --releases) releases=(--releases "$2"); shift ;;
      --lan) lan=1 ;;
      --vpn-link) vpn=--vpn-link ;;
      --offer) offer=$2; shift ;;
      *) echo "tc_start: unknown option $1" >&2; return 1 ;;
    esac
    shift
  done
  tc_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  tc_work=$(mktemp -d)
  local host=127.0.0.1 ns_a= ns_b=
  if [ -n "$lan" ]; then
    ln_up $vpn || { echo "the namespaces' LAN could not be made" >&2; return 1; }
    host=$ln_server_ip ns_a=$ln_pc_a ns_b=$ln_pc_b
    tc_in_hub=(ip netns exec "$ln_hub")
  fi
  tc_guard
  "$tc_bin/dorv-server" --data "$tc_work/server" account create demo >/dev/null
  local port
  port=$(tc_free_port)
  local serving=(--insecure-http) scheme=http
  if [ ${#releases[@]} -gt 0 ]; then
    # The agent takes releases only over HTTPS; every program started here trusts the
    # certificate the server makes as it starts.
    scheme=https
    serving=(--dev-tls --releases "$tc_work/releases" --release-key "${releases[1]}")
    mkdir -p "$tc_work/releases"
    export SSL_CERT_FILE=$tc_work/server/dev-cert.pem
  fi
  tc_server=$scheme://$host:$port
  # A session of its own: a test that stops the server (kill -STOP) would otherwise see the kernel
  # hang it up once the script's process group is left without a parent outside it.
  "${tc_in_hub[@]}" setsid "$tc_bin/dorv-server" --data "$tc_work/server" "${serving[@]}" \
    --listen "$host:$port" --public-url "$tc_server" $relay 2>"$tc_work/server.log" &
  tc_server_pid=$!
  tc_pids+=($!)
  export TENVO_SERVER=$tc_server TENVO_LANG=en
  TENVO_TOKEN=$("$tc_bin/dorv-server" --data "$tc_work/server" token create demo)
  export TENVO_TOKEN
  tc_until 50 tc_tenvo machines || { cat "$tc_work/server.log" >&2; return 1; }

  tc_pc_a=$tc_work/PC-A tc_pc_b=$tc_work/PC-B
  tc_make_pc "$tc_pc_a" PC-A "$ns_a"
  tc_make_pc "$tc_pc_b" PC-B "$ns_b"
  if [ -n "$lan" ]; then
    tc_netifs "$tc_pc_a" "$ns_a" "$offer"
    tc_netifs "$tc_pc_b" "$ns_b"
  fi
  tc_flash_image=$tc_pc_a/world/fs/disks/flash.img
  tc_format_flash "$tc_flash_image"
  tc_run_pc "$tc_pc_a" "$ns_a"
  tc_run_pc "$tc_pc_b" "$ns_b"
  tc_until 200 tc_online || { echo "the computers did not come online" >&2; return 1; }
}

# The session's state as `tenvo sessions` shows it: "gone" once it is not listed, empty when the
# list could not be read.
tc_session_state() {
  tc_tenvo --json sessions 2>/dev/null | python3 -c '
import json, sys
try:
    sessions = json.load(sys.stdin)
except ValueError:
    sys.exit(0)
print(next((s.get("state", "") for s in sessions if s.get("id") == sys.argv[1]), "gone"))' "$1"
}

# The id of a connected session of a device, empty when there is none.   tc_connected_session BUSID
tc_connected_session() {
  tc_tenvo --json sessions | python3 -c '
import json, sys
print(next((s["id"] for s in json.load(sys.stdin) if s["busid"] == sys.argv[1] and s["state"] == "connected"), ""))' "$1"
}

# Waits until the session reaches a state; fails at once when it is gone, else after a minute.
tc_await_session() {
  local session=$1 want=$2 state i
  for ((i = 0; i < 120; i++)); do
    state=$(tc_session_state "$session")
    [ "$state" = "$want" ] && return 0
    [ "$state" = gone ] && return 1
    sleep 0.5
  done
  return 1
}

# Shares a device of a computer and waits until its agent has bound it.
tc_share() {
  local machine=$1 busid=$2 i
  tc_tenvo share "$machine" "$busid" >/dev/null || return 1
  for ((i = 0; i < 60; i++)); do
    tc_tenvo --json devices "$machine" | python3 -c '
import json, sys
shared = [d for d in json.load(sys.stdin) if d.get("busid") == sys.argv[1] and d.get("shared")]
sys.exit(0 if shared else 1)' "$busid" && return 0
    sleep 0.5
  done
  return 1
}

# Edits a state file of a computer's world under the world's lock: CODE is Python that changes
# `doc`.   tc_edit_state PC_DIR FILE CODE
tc_edit_state() {
  python3 - "$1/world/state" "$2" "$3" <<'EOF'
import fcntl, json, os, sys
state, name, code = sys.argv[1:4]
with open(os.path.join(state, ".lock"), "a") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    path = os.path.join(state, name)
    doc = json.load(open(path))
    exec(code)
    with open(path + ".edit", "w") as out:
        json.dump(doc, out)
    os.replace(path + ".edit", path)
EOF
}

# Sets a field of the usbipd-win block of a device on a computer.   tc_usbipd_set PC_DIR BUSID KEY JSON
tc_usbipd_set() {
  tc_edit_state "$1" devtree.json "
for node in doc['nodes'].values():
    u = node.get('usbipd')
    if u and u.get('busid') == '$2':
        u['$3'] = json.loads('$4')"
}

# The block socket of the imported disk on PC-B.
tc_block_socket() {
  python3 -c '
import json, sys
ports = json.load(open(sys.argv[1])).get("ports", {})
print(next((p["block"] for p in ports.values() if p.get("block")), ""))' "$tc_pc_b/world/state/vhci.json"
}
