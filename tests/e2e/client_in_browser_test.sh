#!/usr/bin/env bash
# The web client in headless Chromium against the real server and two simulated computers:
# everything a person does there, checked on the page and on the computers. Screenshots of each
# screen in both languages go to SHOTS.
#
#   client_in_browser_test.sh BIN_DIR SHOTS
# Exits 77 (skipped) without Chromium and chromedriver.
set -euo pipefail
bin=$1 shots=$2
command -v chromedriver >/dev/null && [ -x /usr/bin/chromium ] || { echo "SKIP: no chromium/chromedriver"; exit 77; }
source "$(dirname "$0")/../../scripts/lib/two-computers.sh"
trap tc_stop EXIT

tc_start "$bin"
# A folder on PC-A's drive to copy: a few files, one large enough to show progress.
tree=$tc_pc_a/world/fs/vols/e/reports
mkdir -p "$tree/2026"
for n in 1 2 3; do printf 'report %s\n' "$n" >"$tree/2026/r$n.txt"; done
head -c $((48 << 20)) /dev/urandom >"$tree/scan.bin"

python3 "$(dirname "$0")/client_in_browser.py" "$TENVO_SERVER" "$TENVO_TOKEN" "$tc_pc_a" "$tc_pc_b" "$shots" ||
  tc_fail "the web client"
python3 - "$tree" "$tc_pc_b/data/files/reports" <<'PY' || tc_fail "the copy differs"
import filecmp, os, sys
a, b = sys.argv[1:]
for folder, _, files in os.walk(a):
    for name in files:
        src = os.path.join(folder, name)
        dst = os.path.join(b, os.path.relpath(src, a))
        if not filecmp.cmp(src, dst, shallow=False):
            sys.exit(f"differs: {dst}")
PY
echo "ok: the web client; screenshots in $shots"
