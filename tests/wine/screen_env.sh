# What the Wine tests on a virtual screen share: a network namespace with only loopback, a fresh
# Wine prefix with the X11 driver in `work`, and an Xvfb screen of `screen_size` (WxH) that Wine
# draws on, ended with the test. Wine's browser launcher is switched off.
#
# Sourced by a test script after it set `work`, `screen_size` and a `fail` function. Exits 77
# (skipped) where the kernel refuses the namespace: it never runs unprotected.

if [ -z "${DORV_IN_TEST_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: this kernel or user may not make network namespaces (unshare -n failed)"
    exit 77
  fi
  DORV_IN_TEST_NETNS=1 exec unshare -n bash "$0" "$@"
fi
ip link set lo up

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all PATH=/usr/lib/wine:$PATH
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe,winebrowser.exe=d"

display=
for n in $(seq 90 130); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=:$n; break; }
done
[ -n "$display" ] || fail "no free X display number"
Xvfb "$display" -screen 0 "${screen_size}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true' EXIT
export DISPLAY=$display
for _ in $(seq 1 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
timeout 120 wine64 wineboot --init >/dev/null 2>&1 || fail "wineboot"
