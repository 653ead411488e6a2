#!/usr/bin/env bash
# build_zips.sh SOURCE OUT: the release zips into OUT, built by scripts/release from a clean clone
# of SOURCE's committed tree, or copied from TIDYD_RELEASE_DIST when scripts/test built them already.
set -euo pipefail
src=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
if [[ -n ${TIDYD_RELEASE_DIST:-} ]]; then
  cp "$TIDYD_RELEASE_DIST"/tidyd-*.zip "$out"/
  exit 0
fi
git clone -q --no-local "$src" "$out/src"
TIDYD_RELEASE_OUT=$out "$out/src/scripts/release"
rm -rf "$out/src"
