# Sourced by the root manager's installer (KernelSU, APatch, Magisk), which provides MODPATH,
# ZIPFILE, ARCH, API, BOOTMODE and ui_print, abort, set_perm, set_perm_recursive. Every check comes
# before anything is touched; every later step aborts the install on failure, so an install either
# completes or leaves the existing module and the data directory as they were.
# TIDYD_ROOT is unset on a phone; on the simulated device it maps every device path, as for the daemon.
SKIPUNZIP=1
# The manager's word for the one architecture this zip carries, and the release (scripts/release
# writes both).
TIDYD_ARCH=@ARCH@
TIDYD_VERSION=@VERSION@
TIDYD_MIN_API=29
TIDYD_DATA=${TIDYD_ROOT:-}/data/adb/tidyd
TIDYD_LOCK=$TIDYD_DATA/tidyd.lock

ui_print "- tidyd $TIDYD_VERSION for $TIDYD_ARCH"
[ "$ARCH" = "$TIDYD_ARCH" ] ||
  abort "! This zip is for $TIDYD_ARCH devices, this one is $ARCH: install the zip for $ARCH (nothing was changed)"
case $API in
  ''|*[!0-9]*) abort "! The installer gave no API level (nothing was changed)" ;;
esac
[ "$API" -ge "$TIDYD_MIN_API" ] ||
  abort "! Android API $API is too old, tidyd needs $TIDYD_MIN_API or later (nothing was changed)"

ui_print "- Unpacking the module"
unzip -o -q "$ZIPFILE" -x 'META-INF/*' -d "$MODPATH" >&2 || abort "! Unpacking failed"
[ -f "$MODPATH/system/bin/tidyd" ] || abort "! The zip holds no tidyd binary"

# The pid in the lock file is the running daemon's only if that process is still tidyd.
tidyd_running_pid() {
  local pid
  pid=$(head -n 1 "$TIDYD_LOCK" 2>/dev/null) || return 1
  case $pid in ''|*[!0-9]*) return 1 ;; esac
  kill -0 "$pid" 2>/dev/null || return 1
  grep -q tidyd "${TIDYD_ROOT:-}/proc/$pid/cmdline" 2>/dev/null || return 1
  echo "$pid"
}

# An upgrade: the old daemon saves its state and ends before the new files take its place.
TIDYD_WAS_RUNNING=
if TIDYD_OLD_PID=$(tidyd_running_pid); then
  ui_print "- Stopping the running daemon (pid $TIDYD_OLD_PID)"
  kill -TERM "$TIDYD_OLD_PID" 2>/dev/null
  TIDYD_WAIT=0
  while kill -0 "$TIDYD_OLD_PID" 2>/dev/null; do
    [ "$TIDYD_WAIT" -lt 60 ] || abort "! The running daemon did not stop within 30 s; the old module stays"
    sleep 0.5
    TIDYD_WAIT=$((TIDYD_WAIT + 1))
  done
  TIDYD_WAS_RUNNING=1
fi

if [ -d "$TIDYD_DATA" ]; then
  ui_print "- Keeping $TIDYD_DATA/: settings, rules, statistics and recycle bin stay"
else
  ui_print "- Creating $TIDYD_DATA/"
  mkdir -p "$TIDYD_DATA" || abort "! Cannot create $TIDYD_DATA"
  set_perm "$TIDYD_DATA" 0 0 0700 || abort "! Cannot set the permissions of $TIDYD_DATA"
fi

ui_print "- Setting permissions"
set_perm_recursive "$MODPATH" 0 0 0755 0644 || abort "! Cannot set the module's permissions"
for f in system/bin/tidyd service.sh uninstall.sh action.sh; do
  set_perm "$MODPATH/$f" 0 2000 0755 u:object_r:system_file:s0 || abort "! Cannot set the permissions of $f"
done

# The phone keeps running: the new daemon takes over at once instead of at the next boot.
if [ -n "$TIDYD_WAS_RUNNING" ] && [ "$BOOTMODE" = true ]; then
  ui_print "- Starting the new daemon"
  sh "$MODPATH/service.sh" || abort "! The new daemon did not start"
else
  ui_print "- The daemon starts at the next boot"
fi
ui_print "- Done"
