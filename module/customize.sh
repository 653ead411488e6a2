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
TIDYD_DATA_DIR=/data/adb/tidyd
TIDYD_DATA=${TIDYD_ROOT:-}$TIDYD_DATA_DIR
TIDYD_LOCK=$TIDYD_DATA/tidyd.lock

ui_print "- tidyd $TIDYD_VERSION for $TIDYD_ARCH"
if [ "$ARCH" != "$TIDYD_ARCH" ]; then
  case $ARCH in
    arm64) abort "! This zip is for $TIDYD_ARCH devices, this one is arm64: install tidyd-$TIDYD_VERSION-arm64-v8a.zip (nothing was changed)" ;;
    x64) abort "! This zip is for $TIDYD_ARCH devices, this one is x64: install tidyd-$TIDYD_VERSION-x86_64.zip (nothing was changed)" ;;
    *) abort "! tidyd runs on arm64 and x64 devices only, this one is ${ARCH:-unknown} (nothing was changed)" ;;
  esac
fi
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

# The daemon's child (or this shell itself) when this install runs below the daemon: the daemon
# asked for it (APPLY) and answers only once the installer has ended. Nothing otherwise.
tidyd_installer_below() {
  local p=$$ parent n=0
  while [ $n -lt 64 ]; do
    parent=$(sed -n 's/^PPid:[[:space:]]*//p' "${TIDYD_ROOT:-}/proc/$p/status" 2>/dev/null)
    case $parent in ''|0|1) return 1 ;; esac
    [ "$parent" = "$1" ] && { echo "$p"; return 0; }
    p=$parent
    n=$((n + 1))
  done
  return 1
}

# Stops the old daemon (it saves its state on SIGTERM) and waits up to 30 s for it to end.
tidyd_stop() {
  local n=0
  kill -TERM "$1" 2>/dev/null
  while kill -0 "$1" 2>/dev/null; do
    [ $n -lt 60 ] || return 1
    sleep 0.5
    n=$((n + 1))
  done
}

# After an install the daemon itself asked for: once its installer has ended and it has answered,
# the old daemon stops and the new one starts from wherever the manager has put the module.
tidyd_handover() {
  while [ -d "${TIDYD_ROOT:-}/proc/$2" ]; do sleep 0.5; done
  sleep 1
  tidyd_stop "$1" || kill -KILL "$1" 2>/dev/null
  for d in "$MODPATH" "${MODPATH%/modules_update/*}/modules/${MODPATH##*/}"; do
    [ -f "$d/service.sh" ] && exec sh "$d/service.sh"
  done
}

if [ -d "$TIDYD_DATA" ]; then
  ui_print "- Keeping $TIDYD_DATA_DIR/: settings, rules, statistics and recycle bin stay"
else
  ui_print "- Creating $TIDYD_DATA_DIR/"
  mkdir -p "$TIDYD_DATA" || abort "! Cannot create $TIDYD_DATA_DIR"
  set_perm "$TIDYD_DATA" 0 0 0700 || abort "! Cannot set the permissions of $TIDYD_DATA_DIR"
fi

ui_print "- Setting permissions"
set_perm_recursive "$MODPATH" 0 0 0755 0644 || abort "! Cannot set the module's permissions"
for f in system/bin/tidyd service.sh uninstall.sh action.sh; do
  set_perm "$MODPATH/$f" 0 2000 0755 u:object_r:system_file:s0 || abort "! Cannot set the permissions of $f"
done

# An upgrade, with everything else in place: the old daemon saves its state and ends before the
# new one starts; when it does not end, the install fails and the old module stays.
TIDYD_WAS_RUNNING=
TIDYD_HANDOVER=
if TIDYD_OLD_PID=$(tidyd_running_pid); then
  if TIDYD_INSTALLER=$(tidyd_installer_below "$TIDYD_OLD_PID"); then
    TIDYD_HANDOVER=1
  else
    ui_print "- Stopping the running daemon (pid $TIDYD_OLD_PID)"
    tidyd_stop "$TIDYD_OLD_PID" || abort "! The running daemon did not stop within 30 s; the old module stays"
    TIDYD_WAS_RUNNING=1
  fi
fi

# The phone keeps running: the new daemon takes over at once instead of at the next boot.
if [ -n "$TIDYD_HANDOVER" ]; then
  ui_print "- The running daemon (pid $TIDYD_OLD_PID) hands over to the new one once it has answered"
  (tidyd_handover "$TIDYD_OLD_PID" "$TIDYD_INSTALLER") </dev/null >/dev/null 2>&1 &
elif [ -n "$TIDYD_WAS_RUNNING" ] && [ "$BOOTMODE" = true ]; then
  ui_print "- Starting the new daemon"
  sh "$MODPATH/service.sh" || abort "! The new daemon did not start"
else
  ui_print "- The daemon starts at the next boot"
fi
ui_print "- Done"
