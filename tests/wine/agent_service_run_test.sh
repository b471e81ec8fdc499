#!/usr/bin/env bash
# dorv-agent.exe installed, started, queried, stopped and uninstalled as the service "DORVAgent"
# of Wine's service manager, with the agent's service body really running.
#
#   agent_service_run_test.sh AGENT_EXE WINE_RUNNER WORK_DIR
#
# The started agent must not reach any server but a dead port of this machine: the whole run,
# Wine's server and its service manager included, lives in a network namespace of its own with
# only loopback, in a Wine prefix of its own (a Wine server started outside would start the
# service outside), and agent.json names 127.0.0.1:9. Exits 77 (skipped) where the kernel
# refuses the namespace: it never runs unprotected.
set -euo pipefail
agent=$1 runner=$2 work=$3
export WINEPREFIX=$work/prefix
data_unix=$WINEPREFIX/drive_c/dorv-data

if [ -z "${DORV_IN_TEST_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: this kernel or user may not make network namespaces (unshare -n failed)"
    exit 77
  fi
  DORV_IN_TEST_NETNS=1 exec unshare -n bash "$0" "$@"
fi

fail() {
  echo "FAIL: $*" >&2
  [ -f "$data_unix/agent.log" ] && { echo "--- agent.log" >&2; cat "$data_unix/agent.log" >&2; }
  exit 1
}

own_netns=$(readlink /proc/self/ns/net)
[ "$own_netns" != "$(readlink /proc/1/ns/net)" ] || fail "not in a network namespace of its own"
ip link set lo up
[ "$(ip -o link show | awk -F': ' '{print $2}')" = lo ] || fail "the namespace has more than loopback"

# A fresh prefix each run: no Wine server of an earlier run (in another namespace) can serve it.
rm -rf "$work"
mkdir -p "$work"
# Wine's services get %ProgramData% wrong (C:\users\Public); the system environment names the
# data folder instead, as an administrator may. The service manager reads it when it starts.
data_win='C:\dorv-data'
export DORV_DIR=$data_win
wine() { "$runner" "$@"; }
wineserver() { /usr/lib/wine/wineserver "$@"; }

cleanup() {
  wine "$agent" service uninstall >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

wine reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
  /v DORV_DIR /d "$data_win" /f >/dev/null || fail "set DORV_DIR for the services"
wineserver -k
wineserver -w
mkdir -p "$data_unix"
echo '{"server":"http://127.0.0.1:9","token":"machine-token"}' >"$data_unix/agent.json"

# Every process of this prefix (Wine's server, its service manager, the service, this script) is
# in the test's namespace; prints how many of them are the Windows program `name` started without
# arguments, as the service manager starts its services.
count_in_netns() {
  local image="^[a-z]:\\\\.*\\\\$1 *\$" n=0 pid cmd
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$own_netns" ] ||
      fail "process $pid of the test's Wine prefix is outside the test's network namespace"
    cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || continue
    [[ ${cmd,,} =~ $image ]] && n=$((n + 1))
  done
  echo "$n"
}

# Runs an agent command, expecting its exit code and (a prefix of) its output.
expect() {
  local code=$1 out=$2 got rc=0
  shift 2
  got=$(wine "$agent" "$@" 2>&1) || rc=$?
  [ "$rc" = "$code" ] || fail "dorv-agent $*: exit code $rc, not $code: $got"
  case $got in "$out"*) ;; *) fail "dorv-agent $*: said \"$got\", not \"$out...\"" ;; esac
}

# The state number `sc query` reports (1 stopped, 4 running), or "none" when the service is gone.
state() {
  local out
  out=$(wine sc query DORVAgent 2>&1) || { echo none; return; }
  sed -n 's/^ *STATE *: *\([0-9]\).*/\1/p' <<<"$out"
}
exit_code() { wine sc query DORVAgent 2>&1 | sed -n 's/^ *WIN32_EXIT_CODE *: *\([0-9]*\).*/\1/p'; }

until_within() {
  local seconds=$1
  shift
  local until=$((SECONDS + seconds))
  while ! "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.2
  done
}
state_is() { [ "$(state)" = "$1" ]; }
log_has() { grep -q "$1" "$data_unix/agent.log" 2>/dev/null; }
agent_gone() { [ "$(count_in_netns dorv-agent.exe)" = 0 ]; }

expect 0 "" service install
[ "$(count_in_netns services.exe)" -ge 1 ] || fail "no service manager of the test's prefix"
[ "$(state)" = 1 ] || fail "installed but not stopped: state $(state)"

expect 0 "" service start
until_within 60 state_is 4 || fail "not running after start: state $(state)"
until_within 60 log_has 'msg="dorv-agent service"' || fail "the service body wrote no agent.log"
[ "$(count_in_netns dorv-agent.exe)" -ge 1 ] || fail "no dorv-agent.exe process of the test's prefix"
expect 1 "error: " service start

# The body ran: the data folder was kept (it is Wine's user's, who is the service's account),
# the agent read agent.json and tries the dead loopback port.
until_within 60 log_has 'msg="control channel down, reconnecting".*127\.0\.0\.1:9' ||
  fail "the agent never tried the configured loopback server"
ls "$data_unix/.." | grep -q '^dorv-data\.untrusted-' && fail "the data folder was moved aside"
[ -e "$WINEPREFIX/drive_c/users/Public/DORV" ] && fail "the service made a data folder of its own"
log_has 'linkvane\|kestram' && fail "the agent named a server other than the configured one"

started=$SECONDS
expect 0 "" service stop
until_within 20 state_is 1 || fail "not stopped within 20 s: state $(state)"
[ $((SECONDS - started)) -le 10 ] || fail "the stop took $((SECONDS - started)) s"
echo "stopped in $((SECONDS - started)) s"
[ "$(exit_code)" = 0 ] || fail "stopped with exit code $(exit_code)"
until_within 10 agent_gone || fail "dorv-agent.exe still runs after the stop"
log_has 'did not stop in time' && fail "the agent's tasks did not end"
expect 1 "error: " service stop

# Uninstalling a running service stops it first.
expect 0 "" service start
until_within 60 state_is 4 || fail "not running after the second start: state $(state)"
expect 0 "" service uninstall
until_within 20 agent_gone || fail "dorv-agent.exe still runs after uninstall"
[ "$(state)" = none ] || fail "still installed after uninstall: state $(state)"
expect 1 "error: " service uninstall

echo "ok: install, start, query, stop and uninstall under Wine's service manager"
