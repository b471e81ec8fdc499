# What the Wine tests of the service share: a network namespace with only loopback, a fresh Wine
# prefix of the test's own, the data folder named for the services, an agent.json that names a
# dead loopback port, and helpers that read the service manager's state.
#
# Sourced by a test script after it set `runner` (run-under-wine) and `work` (its folder). The
# started agent must not reach any server but a dead port of this machine: the whole run, Wine's
# server and its service manager included, lives in the namespace, in a prefix of its own (a Wine
# server started outside would start the service outside). Exits 77 (skipped) where the kernel
# refuses the namespace: it never runs unprotected.

if [ -z "${DORV_IN_TEST_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: this kernel or user may not make network namespaces (unshare -n failed)"
    exit 77
  fi
  DORV_IN_TEST_NETNS=1 exec unshare -n bash "$0" "$@"
fi

export WINEPREFIX=$work/prefix
data_unix=$WINEPREFIX/drive_c/dorv-data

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
