#!/usr/bin/env bash
# The browser test of the module's web interface: installs Chromium, a CJK font and Node.js where
# they are missing (as root, through apt-get), the pinned driver with `npm ci` in the build tree,
# then runs the harness. Exits 77 (skipped) only where Chromium cannot be had.
#   run.sh SOURCE_DIR BINARY_DIR
set -uo pipefail
source_dir=$1
binary_dir=$2
here=$source_dir/tests/webui
skip() { echo "SKIPPED: $*"; exit 77; }

missing=()
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
command -v chromium >/dev/null || command -v chromium-browser >/dev/null || [ -n "${CHROMIUM:-}" ] || missing+=(chromium)
command -v mksh >/dev/null || missing+=(mksh)  # Android's shell, for the here-document check
# Without a CJK font the screenshots show boxes for every Chinese word.
fonts=$(fc-list 2>/dev/null)
grep -qi 'wenquanyi\|noto sans cjk' <<<"$fonts" || missing+=(fonts-wqy-microhei)
grep -qi 'color emoji' <<<"$fonts" || missing+=(fonts-noto-color-emoji)  # the log's emoji
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing ${missing[*]}"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } >/dev/null 2>&1 ||
      echo "apt-get could not install ${missing[*]}"
  fi
fi
command -v node >/dev/null && command -v npm >/dev/null || skip "Node.js and npm are not installed and cannot be installed here"
command -v chromium >/dev/null || command -v chromium-browser >/dev/null || [ -n "${CHROMIUM:-}" ] ||
  skip "Chromium is not installed and cannot be installed here (apt-get install chromium, as root)"

node_dir=$binary_dir/webui-node
mkdir -p "$node_dir"
cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
(cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error) || { echo "npm ci failed"; exit 1; }

export TIDYD_SOURCE_DIR=$source_dir TIDYD_BINARY_DIR=$binary_dir WEBUI_OUTPUT=$binary_dir/webui-output
echo "screenshots and the command log go to $WEBUI_OUTPUT"
exec node "$here/harness.mjs" "$node_dir"
