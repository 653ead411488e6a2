#!/system/bin/sh
# Run by the root manager when the module is removed: stops the daemon, then removes its data
# directory and the recycle bin's stores in the other encryption domains.
ROOT=${TIDYD_ROOT:-}
DATA=$ROOT/data/adb/tidyd
LOCK=$DATA/tidyd.lock

pid=$(head -n 1 "$LOCK" 2>/dev/null)
case $pid in
  ''|*[!0-9]*) pid= ;;
esac
if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && grep -q tidyd "$ROOT/proc/$pid/cmdline" 2>/dev/null; then
  kill -TERM "$pid"
  n=0
  # It thaws what it froze and puts the F2FS tunables back before it ends.
  while kill -0 "$pid" 2>/dev/null && [ $n -lt 60 ]; do
    sleep 0.5
    n=$((n + 1))
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
fi

# The bin may hold files it made immutable.
for d in "$DATA" "$ROOT"/data/media/*/Android/.tidyd-recycle "$ROOT"/data/misc_ce/*/tidyd-recycle \
         "$ROOT"/data/misc_de/*/tidyd-recycle; do
  [ -e "$d" ] || continue
  chattr -R -i "$d" 2>/dev/null
  rm -rf "$d"
done
exit 0
