# The recycle bin's stores per encryption domain, a restore that merges into a folder the app made
# again, the rules an exclusion drops, a corrupt store kept aside, and the last-run entries.
sd=$dev/data/media/0
notes=$sd/Android/data/com.example.notes/cache
slog() { grep -a -- "$1" "$dev/data/adb/tidyd/$2" | tail -n 1 | sed "s/^/  $2: /"; }

say "bin: shared storage goes to its own store (a rename, no copy); the rules file names a dropped rule"
mkdir -p "$notes/thumbs"
echo one >"$notes/a.bin"; echo two >"$notes/thumbs/b.bin"
printf '/sdcard/Download/*.part\n' >"$dev/data/adb/tidyd/rules.txt"
show "RUN regular"
wait_for "规则垃圾清理完成" "$dev/data/adb/tidyd/log.md" || true
sleep 0.3
echo "  shared storage's store: $(ls -A "$sd/Android/.tidyd-recycle" 2>/dev/null | tr '\n' ' ')"
slog "规则排除" feature.log

say "the app made its cache folder again: the restore merges, nothing the app wrote is overwritten"
mkdir -p "$notes/thumbs"; echo new >"$notes/thumbs/b.bin"
show "RECYCLE_RESTORE com.example.notes"
echo "  a.bin: $(cat "$notes/a.bin" 2>/dev/null), thumbs/b.bin: $(cat "$notes/thumbs/b.bin")"
show_raw "RECYCLE"

say "a corrupt bin database: the run removes nothing, the file is kept aside, a new store follows"
show "RECYCLE_PURGE com.example.notes"
kill -TERM "$daemon_pid"; wait "$daemon_pid" 2>/dev/null || true
head -c 4096 /dev/urandom >"$dev/data/adb/tidyd/recycle.db"
rm -f "$dev/data/adb/tidyd/recycle.db-wal" "$dev/data/adb/tidyd/recycle.db-shm"
(cd "$dev" && exec "$top/build/tidyd") &
daemon_pid=$!
for _ in $(seq 100); do [ "$(printf 'PING\n' | client 2>/dev/null)" = PONG ] && break; sleep 0.05; done
echo junk >"$notes/c.bin"
show "RUN regular"
wait_for "回收站无法使用" "$dev/data/adb/tidyd/log.md" || true
slog "回收站无法使用" log.md
echo "  c.bin still there: $(cat "$notes/c.bin")"
echo "  kept aside: $(cd "$dev/data/adb/tidyd" && ls recycle.db.broken-* | tr '\n' ' ')"
printf '' >"$dev/data/adb/tidyd/rules.txt"

say "last-run entries the app shows"
grep -a '^last_run_' "$dev/data/adb/tidyd/stats" | sed 's/^/  stats: /'
