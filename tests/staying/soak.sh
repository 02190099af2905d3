#!/usr/bin/env bash
# The long soak of two engine pairs on loopback: mixed streams (short and long, direct and
# through the host's proxy) for SECONDS (default 1200), with the resident memory and open
# descriptors of the four engines sampled every SAMPLE seconds (default 60). Exit status 0 when
# every stream was byte-exact, the counters came back to zero and nothing grew.
#
#   tests/staying/soak.sh [SECONDS] [BUILD_DIR] [SAMPLE]
#
# BUILD_DIR defaults to build/ of the checkout; the programs are built there first when it is a
# Ninja build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-1200}
build=${2:-$root/build}
sample=${3:-60}
case $seconds in ''|*[!0-9]*) echo "soak.sh: SECONDS must be a number" >&2; exit 2;; esac
case $sample in ''|*[!0-9]*) echo "soak.sh: SAMPLE must be a number" >&2; exit 2;; esac
if [[ -f $build/build.ninja ]]; then
  ninja -C "$build" staying_soak tolvar-client varnel-signal >/dev/null
fi
prog=$build/tests/staying/staying_soak
if [[ ! -x $prog ]]; then
  echo "soak.sh: $prog is missing; build the target staying_soak first" >&2
  exit 2
fi
export VC_BUILD_DIR=$build
exec "$prog" -seconds "$seconds" -sample "$sample"
