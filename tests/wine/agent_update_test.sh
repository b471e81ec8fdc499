#!/usr/bin/env bash
# dorv-agent.exe running as the service "DORVAgent" of Wine's service manager updates itself to
# a newer build that a dorv-server on loopback offers: the running executable is renamed to .old
# (a running program can be renamed, not overwritten), the new one put in its place, and the
# process ends with exit code 3. In swap the new build reaches the server and is confirmed. In
# rollback it cannot (the server stops answering while it runs): after its 180 s it is moved
# aside as .bad, the previous build is put back and runs again, and the server offers that
# release no more. In the namespace and prefix of service_env.sh.
#
#   agent_update_test.sh swap|rollback AGENT_EXE NEXT_EXE RELEASE_KEY_PEM LINUX_SERVER WINE_HELPER_EXE
#                        WINE_RUNNER WORK_DIR
set -euo pipefail
mode=$1 build=$2 next_build=$3 key=$4 server=$5 helper=$6 runner=$7 work=$8
if [ ! -x "$server" ]; then
  echo "SKIP: no Linux dorv-server at $server (build the dev preset's dorv-server)"
  exit 77
fi
source "$(dirname "$0")/service_env.sh"

next=99.0.0
agent_unix=$WINEPREFIX/drive_c/DORV/dorv-agent.exe
agent='C:\DORV\dorv-agent.exe'
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill -CONT "$server_pid" 2>/dev/null || true
  wine "$agent" service uninstall >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  [ -z "$server_pid" ] || { kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
}
trap cleanup EXIT
fail_with_server() {
  [ -f "$work/server.log" ] && { echo "--- server.log" >&2; tail -n 40 "$work/server.log" >&2; }
  fail "$@"
}

# The server, with releases signed by the key both builds trust, over HTTPS with a certificate
# it makes as it starts: the agent takes releases only over HTTPS.
"$server" --data "$work/server" account create demo >/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url=https://127.0.0.1:$port
mkdir -p "$work/releases"
setsid "$server" --data "$work/server" --dev-tls --releases "$work/releases" --release-key "$key" \
  --listen "127.0.0.1:$port" --public-url "$url" 2>"$work/server.log" &
server_pid=$!
token=$("$server" --data "$work/server" token create demo)
api() { curl -sf --max-time 10 --cacert "$work/server/dev-cert.pem" -H "Authorization: Bearer $token" "$url/api$1"; }
until_within 30 api /state >/dev/null || fail_with_server "the server did not answer"

# Windows' own trusted roots are not OpenSSL's: the service is told of the certificate through
# the system environment, which the service manager reads as it starts.
cp "$work/server/dev-cert.pem" "$WINEPREFIX/drive_c/dorv-cert.pem"
cert_win='C:\dorv-cert.pem'
wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
  /v SSL_CERT_FILE /d "$cert_win" /f >/dev/null || fail "set SSL_CERT_FILE for the services"
wineserver -k
wineserver -w

mkdir -p "$(dirname "$agent_unix")"
cp "$build" "$agent_unix"
SSL_CERT_FILE=$cert_win wine "$agent" pair -server "$url" -no-browser >"$work/pair.out" 2>&1 &
pairing=$!
until_within 60 grep -q 'code:' "$work/pair.out" || fail_with_server "no pairing code: $(cat "$work/pair.out")"
"$server" --data "$work/server" pair confirm "$(sed -n 's/.*code: *//p' "$work/pair.out")" demo >/dev/null
paired() { ! kill -0 "$pairing" 2>/dev/null; }
until_within 60 paired || fail_with_server "the pairing did not end: $(cat "$work/pair.out")"
wait "$pairing" || fail_with_server "pairing failed: $(cat "$work/pair.out")"

# The version the account sees the computer run, empty while it is offline.
running() {
  api /state | python3 -c '
import json, sys
m = json.load(sys.stdin)["machines"][0]
print(m["os"].rsplit("agent ", 1)[-1].rstrip(")") if m.get("online") else "")'
}
runs() { [ "$(running)" = "$1" ]; }
# The exit code of the service's process once it ends, as the service manager sees it end.
watch_exit() {
  wine "$helper" exit-code DORVAgent 600 >"$work/exit.$1" 2>&1 &
  until_within 30 grep -q watching "$work/exit.$1" || fail "cannot watch the service: $(cat "$work/exit.$1")"
}
exited_with() {
  local code
  code=$(tail -n 1 "$work/exit.$1" | tr -d '\r')
  [ "$code" = "$2" ] || fail "the agent's process ended with '$code', not $2"
}
# The agent's process ended (its exit code is in) and is gone.
ended() { [ "$(wc -l <"$work/exit.$1")" = 2 ] && agent_gone; }
# Wine's service manager takes no recovery action when a service's process ends by itself: it
# does not restart it, nor even notice (it goes on reporting the service running). The test starts
# the service again where Windows' recovery would (after 5 s).
recover() {
  wine "$agent" service start >/dev/null || fail "service start"
  until_within 60 state_is 4 || fail "not running after start: state $(state)"
}
count_logged() { grep -c "msg=\"$1\"" "$data_unix/agent.log" || true; }

wine "$agent" service install >/dev/null || fail "service install"
wine "$agent" service start >/dev/null || fail "service start"
until_within 60 state_is 4 || fail "not running after start: state $(state)"
until_within 60 log_has 'msg="dorv-agent service"' || fail "the service body wrote no agent.log"
before=$(sed -n 's/.*msg="dorv-agent service" version=\([^ ]*\).*/\1/p' "$data_unix/agent.log" | head -n 1)
[ -n "$before" ] && [ "$before" != "$next" ] || fail "the service runs '$before' before the release"
until_within 120 runs "$before" || fail_with_server "the agent did not reach the server as $before"
watch_exit swap

"$server" --data "$work/server" --releases "$work/releases" release add "$next_build" "$next" windows amd64 \
  >/dev/null || fail_with_server "release add"
swapped_or_not() { ended swap || log_has 'msg="update swap"'; }
until_within 240 swapped_or_not || fail_with_server "the agent did not end for the update"
log_has 'msg="update swap"' && fail "the swap failed"
exited_with swap 3
log_has 'msg="update installed, restarting"' || fail "no install"
cmp -s "$agent_unix" "$next_build" || fail "the new build is not in place"
cmp -s "$agent_unix.old" "$build" || fail ".old is not the previous build"
[ -e "$agent_unix.pending" ] || fail "no marker of the unconfirmed build"
[ ! -e "$agent_unix.new" ] || fail "the download stayed as .new"

if [ "$mode" = swap ]; then
  recover
  until_within 120 runs "$next" || fail_with_server "the new build did not reach the server as $next"
  until_within 60 log_has 'msg="update confirmed"' || fail "the new build was not confirmed"
  [ ! -e "$agent_unix.pending" ] || fail "the marker stayed"
  cmp -s "$agent_unix.old" "$build" || fail ".old was not kept"
  ! agent_gone || fail "the new build does not run on"
  echo "ok: $before swapped for $next under Wine's service manager, ended with exit code 3, confirmed"
  exit 0
fi

# To the new build a server that has stopped answering is a server it cannot reach.
kill -STOP "$server_pid"
recover
watch_exit rollback
until_within 240 ended rollback || fail "the new build was not rolled back within its window"
kill -CONT "$server_pid"
exited_with rollback 3
log_has 'msg="update failed health check, rolling back"' || fail "no rollback logged"
cmp -s "$agent_unix" "$build" || fail "the previous build is not back"
cmp -s "$agent_unix.bad" "$next_build" || fail ".bad is not the failed build"
[ ! -e "$agent_unix.pending" ] || fail "the marker stayed"
recover
until_within 120 runs "$before" || fail_with_server "the previous build did not reach the server as $before"
until_within 30 grep -q 'update rolled back by the computer' "$work/server.log" || fail_with_server "the server did not note it"
# Two looks at the releases later, the release has not been taken again.
sleep 12
[ "$(count_logged 'update installed, restarting')" = 1 ] || fail "the failed release was installed again"
! agent_gone || fail "the previous build does not run on"
echo "ok: $next rolled back to $before under Wine's service manager"
