#!/usr/bin/env bash
# dorv-agent.exe installed, started, queried, stopped and uninstalled as the service "DORVAgent"
# of Wine's service manager, with the agent's service body really running, in the namespace and
# prefix of service_env.sh.
#
#   agent_service_run_test.sh AGENT_EXE WINE_RUNNER WORK_DIR
set -euo pipefail
agent=$1 runner=$2 work=$3
source "$(dirname "$0")/service_env.sh"

cleanup() {
  wine "$agent" service uninstall >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# Runs an agent command, expecting its exit code and (a prefix of) its output.
expect() {
  local code=$1 out=$2 got rc=0
  shift 2
  got=$(wine "$agent" "$@" 2>&1) || rc=$?
  [ "$rc" = "$code" ] || fail "dorv-agent $*: exit code $rc, not $code: $got"
  case $got in "$out"*) ;; *) fail "dorv-agent $*: said \"$got\", not \"$out...\"" ;; esac
}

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
