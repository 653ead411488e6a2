#!/system/bin/sh
# Late start: runs the daemon once, in the background, with its output in its data directory.
# The daemon itself waits for the boot to complete and for shared storage.
MODDIR=${0%/*}
DATA=${TIDYD_ROOT:-}/data/adb/tidyd
LOCK=$DATA/tidyd.lock

pid=$(head -n 1 "$LOCK" 2>/dev/null)
case $pid in
  ''|*[!0-9]*) ;;
  *) if kill -0 "$pid" 2>/dev/null && grep -q tidyd "${TIDYD_ROOT:-}/proc/$pid/cmdline" 2>/dev/null; then
       exit 0
     fi ;;
esac

mkdir -p "$DATA" || exit 1
cd "${TIDYD_ROOT:-/}" || exit 1
# A static binary must not meet the platform's libraries through the loader's search path.
unset LD_LIBRARY_PATH LD_PRELOAD
nohup "$MODDIR/system/bin/tidyd" </dev/null >>"$DATA/service.log" 2>&1 &
exit 0
