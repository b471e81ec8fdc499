#!/usr/bin/env bash
# dorv.exe under Wine on a virtual screen (Xvfb), as a user meets it: the tray icon appears, a
# second start asks the first for its window (which, without a browser control, opens the page
# in the browser: it says so in its log) and ends, a right click shows the menu, choosing its
# last item ("Выход") ends the program. Screenshots of the tray and of the menu go to SHOT_DIR.
#
#   tray_test.sh DORV_EXE WORK_DIR SHOT_DIR
#
# In the namespace, prefix and virtual screen of screen_env.sh.
set -euo pipefail
dorv=$1 work=$2 shots=$3

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/dorv.log" ] && { echo "--- dorv" >&2; cat "$work/dorv.log" >&2; }
  exit 1
}

screen_size=1024x700
. "$(dirname "$0")/screen_env.sh"
mkdir -p "$shots"
# A browser runtime is registered, so the window goes straight for the page (the setup window
# that stands in while it is missing has a test of its own).
timeout 60 wine64 reg add 'HKLM\SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v pv /d 120.0.2210.91 /f >/dev/null 2>&1 || fail "reg add"

shot() { xwd -root -display "$display" | /usr/bin/convert xwd:- "png:$shots/$1"; }
# The mean brightness (0 to 1) of a region WxH+X+Y of a screenshot.
brightness() { /usr/bin/convert "$shots/$1" -crop "$2" -colorspace Gray -format '%[fx:mean]' info:; }
alive() { kill -0 "$1" 2>/dev/null; }

wine64 "$dorv" --tray >"$work/dorv.log" 2>&1 &
first=$!
tray=
for _ in $(seq 1 100); do
  tray=$(xdotool search --name "Wine System Tray" 2>/dev/null | head -1) && [ -n "$tray" ] && break
  sleep 0.2
done
[ -n "$tray" ] || fail "no tray icon appeared"
eval "$(xdotool getwindowgeometry --shell "$tray")"
# The status task's first cycle sets the icon; the menu is what a click shows after it.
sleep 2
shot tray.png

timeout 30 wine64 "$dorv" --tray >"$work/second.log" 2>&1 || fail "the second start ended with $?: $(cat "$work/second.log")"
alive "$first" || fail "the first instance ended when the second started"
for _ in $(seq 1 50); do grep -q "the page opens in the browser" "$work/dorv.log" && break; sleep 0.2; done
grep -q "the page opens in the browser" "$work/dorv.log" || fail "the first instance opened no window for the second start"

menu_at="150x60+$((X + 12))+$((Y + 12))"
before=$(brightness tray.png "$menu_at")
xdotool mousemove --sync $((X + 9)) $((Y + 10)) click 3
sleep 1.5
shot menu.png
after=$(brightness menu.png "$menu_at")
awk -v a="$after" -v b="$before" 'BEGIN { exit !(a > b + 0.3) }' ||
  fail "no menu under the icon after a right click (brightness $before before, $after after)"

# The last item is "Выход".
xdotool key Up Return
for _ in $(seq 1 50); do alive "$first" || break; sleep 0.2; done
alive "$first" && fail "the program still runs after its exit item"
wait "$first" || fail "the program ended with $? after its exit item"
echo "ok: tray icon, single instance, menu ($shots/menu.png), exit"
