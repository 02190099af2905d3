#!/bin/bash
# Builds and runs the WebRTC stack benchmark and the pion benchmark side by side on loopback
# and prints ours/pion and ours/TCP ratios. Usage: bench/rtc/run.sh [BUILD_DIR] [BYTES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
bytes=${2:-104857600}
echo "run.sh: building rtcbench in $build" >&2
cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" rtcbench >/dev/null
echo "run.sh: building pionbench" >&2
pion=""
if [ -x "$root/bench/pion/build.sh" ]; then
  pion=$("$root/bench/pion/build.sh" "$build/pion" | tail -n1) || pion=""
elif [ -d "$root/bench/pion" ]; then
  gopath="$build/pion/gopath"
  /work/shared/tools/debian-gopath.sh "$gopath" >/dev/null
  (cd "$root/bench/pion" && GO111MODULE=off GOPATH="$gopath" go build -o "$build/pion/pionbench" .)
  pion="$build/pion/pionbench"
fi
ours=$("$build/bench/rtc/rtcbench" -bytes "$bytes" -channels 8 -idle 1000)
echo "$ours"
num() { echo "$ours" | grep "\"$1\"" | sed -E "s/.*\"$2\":([0-9.]+).*/\1/"; }
one=$(num rtc_1ch_mbps mbps)
eight=$(num rtc_8ch_mbps mbps)
tcp=$(num tcp_mbps mbps)
p1=""; p8=""
if [ -n "$pion" ] && [ -x "$pion" ]; then
  p1=$("$pion" -channels 1 -bytes "$bytes" | sed -E 's/.*"mbps":([0-9.]+).*/\1/')
  p8=$("$pion" -channels 8 -bytes $((bytes / 8)) | sed -E 's/.*"mbps":([0-9.]+).*/\1/')
  echo "{\"figure\":\"pion_1ch_mbps\",\"mbps\":$p1}"
  echo "{\"figure\":\"pion_8ch_mbps\",\"mbps\":$p8}"
fi
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "ours/tcp (1 channel):  $(ratio "$one" "$tcp")"
echo "ours/tcp (8 channels): $(ratio "$eight" "$tcp")"
if [ -n "$p1" ]; then
  echo "ours/pion (1 channel):  $(ratio "$one" "$p1")"
  echo "ours/pion (8 channels): $(ratio "$eight" "$p8")"
fi
