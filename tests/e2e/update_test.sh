#!/usr/bin/env bash
# A newer build of the agent, added to the server's releases, replaces the running one on both
# computers: the agent swaps it in, ends with exit code 3, the service manager starts the new
# build, which reaches the server and is confirmed; the previous build stays as .old and the
# account shows the new version. In busy, PC-A's flash drive is in use on PC-B when the release
# comes: both wait (update_pending in the account state) until the session ends. In forced, an
# administrator has PC-A install at once while its drive is in use on PC-B: the session is
# handed to the server, which makes it again once the computers are back. In rollback, the new
# build cannot reach the server (it trusts no certificate): after its 180 s it is moved aside as
# .bad, the previous build runs again, and the server does not offer that release again.
#
#   update_test.sh BIN_DIR idle|busy|forced|rollback RELEASE_KEY_PEM
set -euo pipefail
bin=$1 mode=$2 key=$3
source "$(dirname "$0")/../../scripts/lib/two-computers.sh"
trap tc_stop EXIT

fail() { tc_fail "$@"; }
tenvo() { tc_tenvo "$@"; }
next=99.0.0

tc_start "$bin" --agent "$bin/dorv-agent-e2e" --releases "$key"

running() { tc_machine "$1" agent; }  # PC: the version the account sees it run
waiting() { tc_machine "$1" update_pending; }  # PC: the update its agent holds back
logged() { grep -q "msg=\"$2\"" "$1/data/agent.log"; }

before=$(running PC-A)
[ -n "$before" ] && [ "$before" != "$next" ] || fail "PC-A runs '$before' before the release"

if [ "$mode" = busy ] || [ "$mode" = forced ]; then
  tc_share PC-A 1-3 || fail "share"
  session=$(tenvo connect PC-A 1-3 PC-B | sed -n 's/.*Session: //p')
  [ -n "$session" ] || fail "connect gave no session"
  tc_await_session "$session" connected || fail "not connected"
fi

# The sanitizer build of the agent is larger than the 100 MiB an update may download: the
# release is a small program that puts the next build in its own place and starts it, which
# the agent treats as any build.
release=$tc_work/next-release
trust=
[ "$mode" != rollback ] || trust="SSL_CERT_FILE=/nonexistent "
cat >"$release" <<EOF
#!/bin/sh
cp -f "$bin/dorv-agent-e2e-next" "\$0.copy" && mv -f "\$0.copy" "\$0" && ${trust}exec "\$0" "\$@"
EOF
"$bin/dorv-server" --data "$tc_work/server" --releases "$tc_work/releases" \
  release add "$release" "$next" windows amd64 >/dev/null || fail "release add"

if [ "$mode" = busy ]; then
  for pc in PC-A PC-B; do
    is_waiting() { [ "$(waiting "$1")" = "$next" ]; }
    tc_until 600 is_waiting "$pc" || fail "$pc does not show the update waiting"
  done
  logged "$tc_pc_a" "update waits: devices in use" || fail "PC-A did not log the wait"
  [ "$(running PC-A)" = "$before" ] || fail "PC-A updated while its drive was in use"
  tenvo disconnect "$session" >/dev/null || fail "disconnect"
fi
if [ "$mode" = forced ]; then
  "$bin/dorv-server" --data "$tc_work/server" update force "$(tc_machine PC-A id)" >/dev/null || fail "update force"
fi

if [ "$mode" = rollback ]; then
  for dir in "$tc_pc_a" "$tc_pc_b"; do
    rolled_back() { logged "$1" "update failed health check, rolling back"; }
    tc_until 2400 rolled_back "$dir" || fail "$dir: the new build was not rolled back"
  done
  for pc in PC-A PC-B; do
    back() { [ "$(running "$1")" = "$before" ]; }
    tc_until 600 back "$pc" || fail "$pc does not run $before again"
  done
  # Two looks at the releases later, no computer has taken the release again.
  sleep 12
  for dir in "$tc_pc_a" "$tc_pc_b"; do
    cmp -s "$dir/agent/dorv-agent" "$bin/dorv-agent-e2e" || fail "$dir: the previous build is not back"
    cmp -s "$dir/agent/dorv-agent.bad" "$bin/dorv-agent-e2e-next" || fail "$dir: .bad is not the failed build"
    [ ! -e "$dir/agent/dorv-agent.pending" ] || fail "$dir: the marker stayed"
    [ "$(grep -c 'msg="update installed, restarting"' "$dir/data/agent.log")" = 1 ] || fail "$dir: installed again"
  done
  grep -q 'update rolled back by the computer' "$tc_work/server.log" || fail "the server did not note it"
  echo "both computers rolled back to $before"
  exit 0
fi

# The idle check runs every 30 s while an update waits. Forced, only PC-A goes: PC-B's update
# waits on, for the session made again keeps it busy.
updated=(PC-A PC-B) updated_dirs=("$tc_pc_a" "$tc_pc_b")
[ "$mode" != forced ] || updated=(PC-A) updated_dirs=("$tc_pc_a")
for pc in "${updated[@]}"; do
  on_next() { [ "$(running "$1")" = "$next" ]; }
  tc_until 1200 on_next "$pc" || fail "$pc does not run $next"
done
for dir in "${updated_dirs[@]}"; do
  logged "$dir" "update installed, restarting" || fail "$dir: no install"
  logged "$dir" "update: sessions handed to the server, restarting" || fail "$dir: no hand-over"
  grep -q "ended with exit code 3" "$dir/scm.log" || fail "$dir: the agent did not end with exit code 3"
  confirmed() { logged "$1" "update confirmed"; }
  tc_until 300 confirmed "$dir" || fail "$dir: the new build was not confirmed"
  cmp -s "$dir/agent/dorv-agent" "$bin/dorv-agent-e2e-next" || fail "$dir: the new build is not in place"
  cmp -s "$dir/agent/dorv-agent.old" "$bin/dorv-agent-e2e" || fail "$dir: .old is not the previous build"
  [ ! -e "$dir/agent/dorv-agent.new" ] && [ ! -e "$dir/agent/dorv-agent.pending" ] || fail "$dir: files left over"
done
if [ "$mode" = busy ]; then
  [ -z "$(waiting PC-A)" ] || fail "PC-A still shows an update waiting"
fi
if [ "$mode" = forced ]; then
  logged "$tc_pc_a" "update goes although devices are in use: the server restores the sessions" ||
    fail "PC-A did not go ahead in use"
  restored() { local id; id=$(tc_connected_session 1-3); [ -n "$id" ] && [ "$id" != "$session" ]; }
  tc_until 1200 restored || fail "the drive's session was not made again"
  logged "$tc_pc_b" "server restart notice: imported volumes flushed" || fail "PC-B was not told to flush"
  [ "$(waiting PC-B)" = "$next" ] || fail "PC-B does not show its update waiting"
fi
echo "${updated[*]} run $next"
