#!/bin/bash
# Makes a GOPATH in which the Go sources that Debian installs under /usr/share/gocode/src
# build offline, including modules imported with a major-version suffix (…/v2, …/v3).
# Usage: debian-gopath.sh DIR   then   GO111MODULE=off GOPATH=DIR go build ...
# Needs: the Debian packages golang-go and golang-github-pion-webrtc.v3-dev.
set -eu
GP=${1:?usage: debian-gopath.sh DIR}
rm -rf "$GP"
mkdir -p "$GP/src"
cp -rs /usr/share/gocode/src/. "$GP/src/" 2>/dev/null || true
re='^(.*)/v([0-9]+)$'
find /usr/share/gocode/src -name go.mod -not -path "*/testdata/*" | while read -r f; do
  m=$(awk '/^module /{print $2; exit}' "$f" | tr -d '\r"')
  d=$(dirname "$f")
  if [[ $m =~ $re ]]; then
    mkdir -p "$GP/src/$(dirname "$m")"
    [ -e "$GP/src/$m" ] || ln -s "$d" "$GP/src/$m"
  fi
done
echo "$GP"
