# The installable module: the x86_64 zip installed on a second simulated device through the fake
# KernelSU, its late-start script bringing the daemon up, the action button, an upgrade over the
# running daemon that keeps the user's settings, and the uninstall.
(
  set -euo pipefail
  version=$(sed -n 's/^version=//p' "$top/VERSION")
  zip=$top/dist/tidyd-$version-x86_64.zip
  if [ ! -f "$zip" ]; then
    say "release: building the module zips (scripts/release)"
    "$top/scripts/release" | tail -3
  fi
  rdev=$(mktemp -d /tmp/tidyd-demo-module-XXXXXX)
  chmod 755 "$rdev"
  "$top/tools/simdevice/simdevice" "$rdev" >/dev/null
  mounted=
  # As for the main device: the action button's run meets a file system of the demo's own.
  if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=64m,mode=0755 tmpfs "$rdev/data" 2>/dev/null; then
    mounted=1
    "$top/tools/simdevice/simdevice" "$rdev" >/dev/null
  fi
  export TIDYD_ROOT=$rdev TIDYD_SOCKET=tidyd-demo-module-$$ TIDYD_TCP_PORT=$((port + 17))
  mod=$rdev/data/adb/modules/tidyd
  lock=$rdev/data/adb/tidyd/tidyd.lock
  finish() {
    pid=$(head -n 1 "$lock" 2>/dev/null || true)
    if [ -n "$pid" ] && grep -q "$rdev" "/proc/$pid/cmdline" 2>/dev/null; then kill -9 "$pid"; fi
    [ -n "$mounted" ] && umount -l "$rdev/data" 2>/dev/null || true
    rm -rf "$rdev"
  }
  trap finish EXIT
  ping_module() {
    for _ in $(seq 100); do
      [ "$(echo PING | (cd "$rdev" && "$mod/system/bin/tidyd" client) 2>/dev/null)" = PONG ] && return 0
      sleep 0.1
    done
    return 1
  }
  mkdir -p "$rdev/data/local/tmp"
  cp "$zip" "$rdev/data/local/tmp/"

  say "release: ${zip##*/} ($(unzip -Z1 "$zip" | wc -l) entries), its binary: $(unzip -p "$zip" system/bin/tidyd >"$rdev/tidyd.bin" && file -b "$rdev/tidyd.bin" | sed 's/, BuildID[^,]*//; s/, for GNU[^,]*//')"
  say "release: ksud module install (the installer's own lines)"
  (cd "$rdev" && data/adb/ksud module install "/data/local/tmp/${zip##*/}") | sed 's/^/  /'
  say "release: service.sh at late start; PING through the module's own binary"
  sh "$mod/service.sh"
  ping_module && echo "  PONG from pid $(head -n 1 "$lock")"
  say "release: the action button (action.sh)"
  sh "$mod/action.sh" | sed 's/^/  /'
  say "release: a setting of the user's, then an upgrade over the running daemon"
  echo "SET 回收站 1" | (cd "$rdev" && "$mod/system/bin/tidyd" client) | sed 's/^/  /'
  old=$(head -n 1 "$lock")
  (cd "$rdev" && data/adb/ksud module install "/data/local/tmp/${zip##*/}") | sed 's/^/  /'
  ping_module && echo "  old pid $old gone: $(kill -0 "$old" 2>/dev/null && echo no || echo yes); new pid $(head -n 1 "$lock")"
  echo "  settings.conf still has: $(grep '^回收站' "$rdev/data/adb/tidyd/settings.conf")"
  say "release: uninstall.sh stops the daemon and removes its data directory"
  pid=$(head -n 1 "$lock")
  sh "$mod/uninstall.sh"
  echo "  daemon running: $(kill -0 "$pid" 2>/dev/null && echo yes || echo no); data directory: $([ -e "$rdev/data/adb/tidyd" ] && echo present || echo removed)"
)
