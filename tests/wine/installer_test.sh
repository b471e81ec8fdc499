#!/usr/bin/env bash
# DORV-setup.msi installed by Wine's msiexec: the files in place, the service "DORVAgent"
# registered, started and running its body; then removed by msiexec /x: the service stopped and
# gone, the folder gone. In between, the service put its own window program back in place of an
# older dorv.exe, as after an update. In the namespace and prefix of service_env.sh.
#
#   installer_test.sh SETUP_MSI WINE_RUNNER WORK_DIR WINDOW_EXE
set -euo pipefail
msi=$1 runner=$2 work=$3 window=$4
source "$(dirname "$0")/service_env.sh"

cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT

msi_win="Z:${msi//\//\\}"
folder="$WINEPREFIX/drive_c/Program Files/Linkvane"
msiexec() {
  local rc=0
  wine msiexec "$@" /qn /l*v "Z:${work//\//\\}\\msiexec.log" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 0 ] || { cat "$work/msiexec.log" >&2 2>/dev/null || true; fail "msiexec $1: exit code $rc"; }
}

msiexec /i "$msi_win"
for f in dorv-agent.exe tenvo.exe dorv.exe; do
  [ -f "$folder/$f" ] || fail "$f is not in %ProgramFiles%\\Linkvane"
done
until_within 60 state_is 4 || fail "the service is not running after the install: state $(state)"
until_within 60 log_has 'msg="dorv-agent service"' || fail "the service body wrote no agent.log"
[ "$(count_in_netns dorv-agent.exe)" -ge 1 ] || fail "no dorv-agent.exe process of the test's prefix"
version=$(wine "$folder/tenvo.exe" version 2>&1 | tr -d '\r') || fail "tenvo.exe version: $version"
echo "installed: $version"

# An older window program beside the agent is replaced by the one the agent carries.
wine "$folder/dorv-agent.exe" service stop >/dev/null 2>&1 || fail "service stop"
until_within 20 state_is 1 || fail "not stopped: state $(state)"
echo "an older build" >"$folder/dorv.exe"
wine "$folder/dorv-agent.exe" service start >/dev/null 2>&1 || fail "service start"
until_within 60 log_has 'msg="window updated with the agent"' || fail "the service did not replace the older dorv.exe"
cmp -s "$folder/dorv.exe" "$window" || fail "dorv.exe is not the window program the agent carries"
[ "$(cat "$folder/dorv.exe.old")" = "an older build" ] || fail "the older copy was not kept as dorv.exe.old"

msiexec /x "$msi_win"
until_within 20 agent_gone || fail "dorv-agent.exe still runs after the removal"
[ "$(state)" = none ] || fail "the service is still registered after the removal: state $(state)"
[ -e "$folder" ] && fail "%ProgramFiles%\\Linkvane is still there after the removal"

echo "ok: msiexec /i installs and starts the service, msiexec /x stops and removes it"
