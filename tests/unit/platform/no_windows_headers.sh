#!/bin/sh
# The core builds on every system: only the Windows backend may include Windows headers.
root="${1:?usage: no_windows_headers.sh SOURCE_ROOT}"
found=$(grep -rEln '#[[:space:]]*include[[:space:]]*[<"](windows|winsock2|ws2tcpip|winternl|cfgmgr32|setupapi|winsvc|wtsapi32|shellapi|shlobj|iphlpapi|dbt|devpkey|aclapi|sddl|userenv|tlhelp32|psapi|winioctl)\.h[>"]' \
  "$root/src" "$root/server" "$root/tools" 2>/dev/null | grep -v "^$root/src/platform/win32/" | grep -vE "_win32\.(cpp|h)$")
if [ -n "$found" ]; then
  echo "Windows headers outside src/platform/win32 (and *_win32 files):" >&2
  echo "$found" >&2
  exit 1
fi
echo "no Windows headers in the core"
