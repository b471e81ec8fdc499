#!/usr/bin/env bash
# PC-A shares its flash drive as files; PC-B copies a folder tree from it (hundreds of files,
# a large file, empty files, names in other scripts) with `tenvo files copy --wait` and finds
# every file byte for byte with its modification time. Killing PC-A's agent during a copy ends
# the job with an error and leaves nothing under the file's name; once the service manager has
# restarted the agent, the same copy completes.
#
#   two_computers_files_test.sh BIN_DIR PATH [BIG_MIB]   (the large file's size, default 96 MiB)
#     server-stream  both computers on loopback: the file session goes through the server
#     lan            each computer in a network namespace of a LAN: PC-B dials PC-A directly
# Exits 77 (skipped) where the kernel refuses network namespaces.
set -euo pipefail
bin=$1 path=$2 big_mib=${3:-96}
source "$(dirname "$0")/../../scripts/lib/two-computers.sh"
trap tc_stop EXIT

fail() { tc_fail "($path) $*"; }
tenvo() { tc_tenvo "$@"; }

case $path in
  server-stream) tc_start "$bin" ;;
  lan)
    if ! ln_usable; then
      echo "SKIP: this kernel or user may not make network namespaces (ip netns add failed)"
      exit 77
    fi
    tc_start "$bin" --lan
    # The listeners are up and the addresses published, so the server has them to offer.
    lan_ok() { grep -q 'msg="LAN direct" state=ok' "$1/data/agent.log"; }
    for pc in "$tc_pc_a" "$tc_pc_b"; do
      tc_until 900 lan_ok "$pc" || fail "the LAN listener of $pc is not ok"
    done
    ;;
  *) echo "unknown path $path" >&2; exit 2 ;;
esac
drive=$tc_pc_a/world/fs/vols/e
downloads=$tc_pc_b/data/files

# The tree on PC-A's drive, each file with a modification time of its own.
make_tree() {
  local root=$drive/tree d f n=0
  for d in 0 1 2 3 4 5 6 7 8 9; do
    mkdir -p "$root/dir$d/sub"
    for f in $(seq 0 29); do
      printf 'file %s of folder %s\n%*s\n' "$f" "$d" $((f * 37)) "" >"$root/dir$d/sub/f$f.txt"
      touch -d "@$((1600000000 + n * 61))" "$root/dir$d/sub/f$f.txt"
      n=$((n + 1))
    done
  done
  mkdir -p "$root/Привет мир" "$root/日本語"
  printf 'unicode\n' >"$root/Привет мир/файл №1.txt"
  printf 'ファイル\n' >"$root/日本語/ファイル.bin"
  : >"$root/empty.txt"
  : >"$root/dir3/sub/empty too"
  head -c $((big_mib << 20)) /dev/urandom >"$root/big.bin"
  touch -d "@1500000000" "$root/Привет мир/файл №1.txt" "$root/empty.txt" "$root/big.bin"
}

# Every file of the first tree in the second, same bytes, same modification second; nothing
# half-written left.
same_tree() {
  python3 - "$1" "$2" <<'PY'
import os, sys, filecmp
a, b = sys.argv[1:3]
count = 0
for folder, _, files in os.walk(a):
    for name in files:
        src = os.path.join(folder, name)
        dst = os.path.join(b, os.path.relpath(src, a))
        if not os.path.isfile(dst) or not filecmp.cmp(src, dst, shallow=False):
            sys.exit(f"differs: {dst}")
        if int(os.stat(src).st_mtime) != int(os.stat(dst).st_mtime):
            sys.exit(f"time differs: {dst}")
        count += 1
for folder, _, files in os.walk(b):
    if any(n.endswith(".dorv-part") for n in files):
        sys.exit(f"a .dorv-part file in {folder}")
print(count)
PY
}

# A job's field as `tenvo files jobs` shows it: "state done" for JOB's state and done bytes.
job_field() {
  tenvo --json files jobs PC-B 2>/dev/null | python3 -c '
import json, sys
job = next((j for j in json.load(sys.stdin) if j.get("id") == sys.argv[1]), {})
print(job.get(sys.argv[2], ""))' "$1" "$2"
}

make_tree
tc_share PC-A 1-3 || fail "share"

tenvo files list PC-A 1-3 E/tree --to PC-B | grep "big.bin" >/dev/null || fail "the listing has no big.bin"
tenvo files copy PC-A 1-3 E/tree --to PC-B --wait >"$tc_work/copy.out" || fail "copy: $(cat "$tc_work/copy.out")"
grep -q "^Copied 305 files" "$tc_work/copy.out" || fail "copy said: $(cat "$tc_work/copy.out")"
copied=$(same_tree "$drive/tree" "$downloads/tree") || fail "the copy differs: $copied"
[ "$copied" = 305 ] || fail "$copied files compared"
# The way a file session's connections went, as PC-B reported it and the server logged it.
last_file_session() { sed -n 's/.*file session export session=\([^ ]*\).*/\1/p' "$tc_work/server.log" | tail -n 1; }
paths_of() { sed -n "s/.*session path session=$1 .* path=\([^ ]*\) .*/\1/p" "$tc_work/server.log" | sort -u | xargs; }
check_path() {
  local session
  session=$(last_file_session)
  [ -n "$session" ] || fail "no file session in the server's log"
  case $path in
    server-stream)
      grep -q "server stream session=$session " "$tc_work/server.log" || fail "the server carried no stream"
      [ "$(paths_of "$session")" = internet ] || fail "paths reported: $(paths_of "$session")"
      ;;
    lan)
      [ "$(paths_of "$session")" = lan ] || fail "paths reported: $(paths_of "$session")"
      ! grep -q "server stream session=$session " "$tc_work/server.log" || fail "the server carried a stream"
      grep "msg=\"LAN direct address\" session=$session " "$tc_pc_b/data/agent.log" |
        grep -q "addr=$ln_pc_a_ip:3242 " || fail "PC-B did not dial PC-A's address"
      ;;
  esac
}
check_path

# The exporter's agent dies during a copy of the large file, as soon as its first bytes land.
agent=$(ps -o pid=,args= --ppid "$(cat "$tc_pc_a/scm.pid")" | awk '/dorv-agent/ {print $1; exit}')
[ -n "$agent" ] || fail "PC-A's agent not found"
job=$(tenvo files copy PC-A 1-3 E/tree/big.bin --to PC-B | sed -n 's/.*Job: //p')
[ -n "$job" ] || fail "no job"
# The temporary file is made at its full length without data; blocks give it some.
landing() { [ "$(stat -c %b "$downloads/big.bin.dorv-part" 2>/dev/null || echo 0)" -gt 0 ]; }
tc_until 300 landing || fail "the copy did not start: $(job_field "$job" state) $(job_field "$job" err)"
kill -KILL "$agent"
failed() { [ "$(job_field "$job" state)" = failed ]; }
tc_until 600 failed || fail "the job did not fail: $(job_field "$job" state)"
echo "killed mid-copy: $(job_field "$job" done) bytes copied, then: $(job_field "$job" err)"
[ ! -e "$downloads/big.bin" ] || fail "a partial big.bin under its final name"
[ ! -e "$downloads/big.bin.dorv-part" ] || fail "big.bin.dorv-part left behind"

# The service manager restarts the agent; the session it served ends and a new one copies.
tc_until 600 tc_online || fail "PC-A did not come back"
# Over the LAN, once the new process has published its listener: until then the server has no
# LAN path to offer.
relistened() { [ "$(grep -c 'msg="LAN direct" state=ok' "$tc_pc_a/data/agent.log")" -ge 2 ]; }
if [ "$path" = lan ]; then tc_until 900 relistened || fail "PC-A's new LAN listener is not ok"; fi
again() { tenvo files copy PC-A 1-3 E/tree/big.bin --to PC-B --wait >"$tc_work/again.out" 2>&1; }
tc_until 600 again || fail "the second copy: $(cat "$tc_work/again.out")"
cmp -s "$drive/tree/big.bin" "$downloads/big.bin" || fail "big.bin differs"
[ "$(stat -c %Y "$downloads/big.bin")" = 1500000000 ] || fail "big.bin's time was not kept"
# A new session after the restart, which takes the same path.
check_path
echo "ok: files over $path"
