#!/usr/bin/env bash
# dorv.exe under Wine on a virtual screen (Xvfb), as a user meets it: the tray icon appears, a
# second start asks the first for its window (which, without a browser control, opens the page
# in the browser: it says so in its log) and ends, a right click shows the menu, choosing its
# last item ("Выход") ends the program. Screenshots of the tray and of the menu go to SHOT_DIR.
#
#   tray_test.sh DORV_EXE WORK_DIR SHOT_DIR
#
# Runs in a network namespace of its own with only loopback, in a fresh Wine prefix with the X11
# driver; Wine's browser launcher is switched off. Exits 77 (skipped) where the namespace is
# refused.
set -euo pipefail
dorv=$1 work=$2 shots=$3

if [ -z "${DORV_IN_TEST_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: this kernel or user may not make network namespaces (unshare -n failed)"
    exit 77
  fi
  DORV_IN_TEST_NETNS=1 exec unshare -n bash "$0" "$@"
fi
ip link set lo up

fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/dorv.log" ] && { echo "--- dorv" >&2; cat "$work/dorv.log" >&2; }
  exit 1
}

rm -rf "$work"
mkdir -p "$work" "$shots"
export WINEPREFIX=$work/prefix WINEDEBUG=-all PATH=/usr/lib/wine:$PATH
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe,winebrowser.exe=d"

display=
for n in $(seq 90 130); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=:$n; break; }
done
[ -n "$display" ] || fail "no free X display number"
Xvfb "$display" -screen 0 1024x700x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
timeout 120 wine64 wineboot --init >/dev/null 2>&1 || fail "wineboot"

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
