#!/usr/bin/env bash
# A newer build of the agent, added to the server's releases, replaces the running one on both
# computers: the agent swaps it in, ends with exit code 3, the service manager starts the new
# build, which reaches the server and is confirmed; the previous build stays as .old and the
# account shows the new version. In busy, PC-A's flash drive is in use on PC-B when the release
# comes: both wait (update_pending in the account state) until the session ends.
#
#   update_test.sh BIN_DIR idle|busy RELEASE_KEY_PEM
set -euo pipefail
bin=$1 mode=$2 key=$3
source "$(dirname "$0")/../../scripts/lib/two-computers.sh"
trap tc_stop EXIT

fail() { tc_fail "$@"; }
tenvo() { tc_tenvo "$@"; }
next=99.0.0

tc_start "$bin" --agent "$bin/dorv-agent-e2e" --releases "$key"

running() { # PC: the version the account sees it run
  tenvo --json machines | python3 -c '
import json, sys
m = next(m for m in json.load(sys.stdin) if m["name"] == sys.argv[1])
print(m["os"].rsplit("agent ", 1)[-1].rstrip(")") if m.get("online") else "")' "$1"
}
waiting() { # PC: the update its agent holds back, as the account state shows it
  curl -sf --cacert "$SSL_CERT_FILE" -H "Authorization: Bearer $TENVO_TOKEN" "$TENVO_SERVER/api/state" | python3 -c '
import json, sys
m = next(m for m in json.load(sys.stdin)["machines"] if m["name"] == sys.argv[1])
print(m.get("update_pending", ""))' "$1"
}
logged() { grep -q "msg=\"$2\"" "$1/data/agent.log"; }

before=$(running PC-A)
[ -n "$before" ] && [ "$before" != "$next" ] || fail "PC-A runs '$before' before the release"

if [ "$mode" = busy ]; then
  tc_share PC-A 1-3 || fail "share"
  session=$(tenvo connect PC-A 1-3 PC-B | sed -n 's/.*Session: //p')
  [ -n "$session" ] || fail "connect gave no session"
  tc_await_session "$session" connected || fail "not connected"
fi

# The sanitizer build of the agent is larger than the 100 MiB an update may download: the
# release is a small program that puts the next build in its own place and starts it, which
# the agent treats as any build.
release=$tc_work/next-release
cat >"$release" <<EOF
#!/bin/sh
cp -f "$bin/dorv-agent-e2e-next" "\$0.copy" && mv -f "\$0.copy" "\$0" && exec "\$0" "\$@"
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

# The idle check runs every 30 s while an update waits.
for pc in PC-A PC-B; do
  on_next() { [ "$(running "$1")" = "$next" ]; }
  tc_until 1200 on_next "$pc" || fail "$pc does not run $next"
done
for dir in "$tc_pc_a" "$tc_pc_b"; do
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
echo "both computers run $next"
