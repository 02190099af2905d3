#!/usr/bin/env bash
# Cross-builds the Windows test program with mingw-w64 and runs it under Wine in a fresh
# prefix: the console cases without a display, the tray case under xvfb-run. A missing
# tool is a failure. Usage: run-wine-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
out=$build/windows-cross

missing=()
for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump wineboot wineserver xvfb-run cmake ninja; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
wine=
for w in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
  if [[ -n $w && -x $w ]]; then wine=$w; break; fi
done
[[ -n $wine ]] || missing+=(wine64)
if ((${#missing[@]})); then
  echo "FAIL: missing tools: ${missing[*]} (scripts/install-deps installs them)" >&2
  exit 1
fi

start=$SECONDS
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Unoptimised: the program is small and compiles fastest so.
cmake -S "$src/tests/windows/cross" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_TOOLCHAIN_FILE="$src/tests/windows/cross/mingw-toolchain.cmake" "${launcher[@]}" >/dev/null
cmake --build "$out" -j2
exe="$out/Varnel Core test/vc_windows_test.exe"
echo "built in $((SECONDS - start))s"

# Functions loaded at run time must not be in the import table.
imports=$(x86_64-w64-mingw32-objdump -p "$exe")
for fn in InternetSetOptionW SHChangeNotify; do
  if grep -q "$fn" <<<"$imports"; then
    echo "FAIL: $fn is imported; it must be loaded at run time" >&2
    exit 1
  fi
done
if grep -qi 'DLL Name: wininet' <<<"$imports"; then
  echo "FAIL: wininet.dll is imported; it must be loaded at run time" >&2
  exit 1
fi

export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/vc-wine.XXXXXX)
export WINEDEBUG=-all
# No Mono or Gecko installers in the fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
unset DISPLAY WAYLAND_DISPLAY

t=$SECONDS
timeout 150 wineboot -i >/dev/null 2>&1 || { echo "FAIL: wineboot -i did not finish" >&2; exit 1; }
echo "wine prefix made in $((SECONDS - t))s"

rc=0
t=$SECONDS
timeout 180 "$wine" "$exe" --skip tray 2>&1 | tr -d '\r' | tee "$out/console.out" || rc=1
grep -q '^[0-9]* passed, 0 failed$' "$out/console.out" || rc=1
echo "console cases in $((SECONDS - t))s"
# The tray case starts its own wineserver, with the display this time.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

t=$SECONDS
# Wine's desktop process is ended before the X server goes away.
timeout 180 xvfb-run -a bash -c '"$1" "$2" --only tray; rc=$?; wineserver -k; exit $rc' tray "$wine" "$exe" 2>&1 |
  tr -d '\r' | tee "$out/tray.out" || rc=1
grep -q '^[1-9][0-9]* passed, 0 failed$' "$out/tray.out" || rc=1
echo "tray case in $((SECONDS - t))s"
echo "total $((SECONDS - start))s"
exit $rc
