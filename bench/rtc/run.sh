#!/bin/bash
# Builds and runs the WebRTC stack benchmark and the pion benchmark side by side on loopback:
# ROUNDS rounds, each running ours (1 then 8 channels) and then pion (1 then 8 channels), so
# that the machine's other load falls on both. Prints each figure's median and the ratios.
# Usage: bench/rtc/run.sh [BUILD_DIR] [BYTES] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
bytes=${2:-104857600}
rounds=${3:-3}
echo "run.sh: building rtcbench in $build" >&2
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
nice -n 10 ninja -C "$build" -j2 rtcbench >/dev/null
echo "run.sh: building pionbench" >&2
pion=""
if [ -x "$root/bench/pion/build.sh" ]; then
  pion=$(nice -n 10 "$root/bench/pion/build.sh" "$build/pion" | tail -n1) || pion=""
fi
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
for r in $(seq 1 "$rounds"); do
  echo "run.sh: round $r of $rounds: ours" >&2
  idle=0
  [ "$r" = "$rounds" ] && idle=1000
  "$build/bench/rtc/rtcbench" -bytes "$bytes" -channels 8 -idle "$idle" |
    sed -E 's/^\{"figure":"(rtc_[18]ch_mbps)",/{"figure":"\1","ice":"ours",/' | tee -a "$figures"
  if [ -n "$pion" ] && [ -x "$pion" ]; then
    echo "run.sh: round $r of $rounds: pion" >&2
    p1=$("$pion" -channels 1 -bytes "$bytes" | sed -E 's/.*"mbps":([0-9.]+).*/\1/')
    p8=$("$pion" -channels 8 -bytes $((bytes / 8)) | sed -E 's/.*"mbps":([0-9.]+).*/\1/')
    echo "{\"figure\":\"rtc_1ch_mbps\",\"ice\":\"pion\",\"mbps\":$p1}" | tee -a "$figures"
    echo "{\"figure\":\"rtc_8ch_mbps\",\"ice\":\"pion\",\"mbps\":$p8}" | tee -a "$figures"
  fi
done
# med FIGURE WHO: the median over the rounds ("" when there is none).
med() {
  grep "\"figure\":\"$1\"" "$figures" | grep "\"ice\":\"$2\"" | sed -E 's/.*"mbps":([0-9.]+).*/\1/' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else if (NR % 2) printf "%.1f\n", v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
tcp=$(grep '"tcp_mbps"' "$figures" | sed -E 's/.*"mbps":([0-9.]+).*/\1/' | sort -g |
  awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }')
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
echo "Median of $rounds rounds, Mbit/s ($bytes bytes per run; 8 channels share them)"
printf "%-12s %12s %12s\n" "stack" "1 channel" "8 channels"
for who in ours pion; do
  printf "%-12s %12s %12s\n" "$who" "$(med rtc_1ch_mbps $who)" "$(med rtc_8ch_mbps $who)"
done
printf "%-12s %12s\n" "loopback TCP" "$tcp"
for n in 1 8; do
  ours=$(med rtc_${n}ch_mbps ours); pio=$(med rtc_${n}ch_mbps pion)
  echo "$n channel(s): ours/pion $(ratio "$ours" "$pio"), ours/tcp $(ratio "$ours" "$tcp")"
done
