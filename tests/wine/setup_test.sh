#!/usr/bin/env bash
# The Windows setup window under Wine on a virtual screen (Xvfb), as a user meets it while the
# components install: one component being installed, then failed with its reason, in the light
# and then the dark app theme. Four screenshots of the window go to SHOT_DIR; each is checked
# for its palette. Each time the window then becomes ready and hands its rectangle to the next
# window, which must get exactly that rectangle; a maximised one leaves the next maximised.
#
#   setup_test.sh SETUP_WINDOW_SHOW_EXE WORK_DIR SHOT_DIR
#
# In the namespace, prefix and virtual screen of screen_env.sh.
set -euo pipefail
show=$1 work=$2 shots=$3

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/show-*.log; do [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  exit 1
}

screen_size=1280x800
. "$(dirname "$0")/screen_env.sh"
mkdir -p "$work/data" "$shots"
rm -f "$shots"/*.png

# Wine gives the Linux root as drive Z:.
win_data=$work/data
data_win="Z:${win_data//\//\\}"
# The mean brightness (0 to 1) of a screenshot.
brightness() { /usr/bin/convert "$shots/$1" -colorspace Gray -format '%[fx:mean]' info:; }

installing() {
  local now; now=$(date +%s)
  cat >"$work/data/components.json" <<JSON
{"stamp":"s1","components":{
  "webview":{"state":"installing","stage":"install","since":$((now - 75))},
  "exporter":{},
  "importer":{"state":"installing","stage":"download","since":$((now - 12))}}}
JSON
}

failed() {
  local now; now=$(date +%s)
  cat >"$work/data/components.json" <<JSON
{"stamp":"s1","checked":"s1","components":{
  "webview":{"state":"failed","error":"PACKAGE_DOWNLOAD: connection timed out"},
  "exporter":{},
  "importer":{"state":"broken","tries":1,"next":$((now + 300)),"error":"install: exit status 1603"}}}
JSON
}

# One window's life in the given theme: two screenshots, then the hand-over.
show_in() {
  local theme=$1 log=$work/show-$1.log
  rm -f "$work/data/ready"
  installing
  timeout 60 wine64 "$show" "$data_win" >"$log" 2>&1 &
  local pid=$! window=
  for _ in $(seq 1 100); do
    window=$(xdotool search --onlyvisible --name '^Linkvane$' 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || fail "no setup window appeared ($theme)"
  local X Y WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local region=${WIDTH}x${HEIGHT}+${X}+${Y}
  sleep 2
  xwd -root -display "$display" | /usr/bin/convert xwd:- -crop "$region" +repage "png:$shots/installing-$theme.png"
  failed
  sleep 2.5
  xwd -root -display "$display" | /usr/bin/convert xwd:- -crop "$region" +repage "png:$shots/failed-$theme.png"
  touch "$work/data/ready"
  local code=0
  wait "$pid" || code=$?
  [ "$code" = 0 ] || fail "the hand-over in the $theme theme ended with $code: $(cat "$log")"
  grep -q "setup window destroyed" "$log" || fail "the setup window outlived its hand-over ($theme)"
  # The failure adds notes and the button: the picture must have changed.
  local changed
  changed=$(/usr/bin/compare -metric AE "$shots/installing-$theme.png" "$shots/failed-$theme.png" null: 2>&1 || true)
  [ "${changed%% *}" -gt 2000 ] 2>/dev/null || fail "the failure did not change the window ($theme: $changed pixels)"
}

show_in light
light=$(brightness installing-light.png)
awk -v b="$light" 'BEGIN { exit !(b > 0.75) }' || fail "the light theme is not light (brightness $light)"

timeout 60 wine64 reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize' \
  /v AppsUseLightTheme /t REG_DWORD /d 0 /f >/dev/null 2>&1 || fail "reg add"
show_in dark
dark=$(brightness installing-dark.png)
awk -v b="$dark" 'BEGIN { exit !(b < 0.25) }' || fail "the dark theme is not dark (brightness $dark)"

# Maximised, it leaves the next window maximised.
rm -f "$work/data/ready"
timeout 60 wine64 "$show" "$data_win" maximised >"$work/show-maximised.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do grep -q shown "$work/show-maximised.log" && break; sleep 0.2; done
touch "$work/data/ready"
code=0
wait "$pid" || code=$?
[ "$code" = 0 ] || fail "the hand-over of the maximised window ended with $code"

echo "ok: setup window installing and failed, light ($light) and dark ($dark), handed over; $shots"
grep -h "^setup\|^next" "$work"/show-*.log
