#!/bin/bash
# Builds pionbench into OUTDIR from the Go sources Debian installs (offline, no module
# downloads). Usage: bench/pion/build.sh OUTDIR
set -euo pipefail
out=${1:?usage: build.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
gopath="$out/pionbench-gopath"
gopath_tool=${VC_DEBIAN_GOPATH_TOOL:-/work/shared/tools/debian-gopath.sh}
if [ ! -x "$gopath_tool" ]; then
  gopath_tool="$here/../../tests/interop/debian-gopath.sh"
fi
"$gopath_tool" "$gopath" >/dev/null
cd "$here"
# Go needs a build cache; without a home directory (some CI runners) keep it next to the output.
if [ -z "${GOCACHE:-}" ] && [ -z "${HOME:-}" ] && [ -z "${XDG_CACHE_HOME:-}" ]; then
  export GOCACHE="$out/gocache"
fi
GO111MODULE=off GOPATH="$gopath" GOFLAGS= go build -o "$out/pionbench" .
echo "$out/pionbench"
