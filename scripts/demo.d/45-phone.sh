# What a phone does that a friendlier device would hide: /data found through its dm device and
# by-name link, its own mount options put back, the F2FS snapshot kept on disk during a run, a
# database with Android's locale table vacuumed, one call to the policy tool, and package states
# read up to the hidden system packages.
say "phone: /data is dm-5 over the userdata partition; /metadata is a second F2FS node"
sed -n 's/^\([0-9]* [0-9]* [0-9:]*\) \/ \/\(data\|metadata\) \([^ ]*\) [^-]*- \([^ ]*\) \([^ ]*\) \(.\{0,60\}\).*/  mountinfo: \1 \/\2 \4 \5 \6…/p' "$dev/fixtures/mountinfo"
echo "  by-name/userdata -> $(readlink "$dev/dev/block/by-name")/userdata -> $(readlink "$dev/dev/block/by-name/userdata")"
echo "  sysfs nodes: $(ls "$dev/sys/fs/f2fs" | tr '\n' ' ')(no dev or dev_name files: $(ls "$dev/sys/fs/f2fs/dm-5" | grep -cx 'dev\|dev_name'))"

say "phone: /data mounted with background_gc=sync,nodiscard; a run that STOP ends puts exactly that back"
phone_node=$dev/sys/fs/f2fs/dm-5
sed -i 's/background_gc=on,nogc_merge,discard,/background_gc=sync,nogc_merge,nodiscard,/' "$dev/fixtures/mountinfo"
data_line() { grep ' /data ' "$dev/fixtures/mountinfo" | tail -1 | cut -d' ' -f6,9- | cut -c1-100; }
echo "  before: $(data_line)"
echo 4096 >"$phone_node/unusable"
echo 512 >"$phone_node/dirty_segments"
show "RUN f2fs"
for _ in $(seq 100); do [ "$(cat "$phone_node/gc_urgent")" = 1 ] && break; sleep 0.05; done
echo "  during: $(data_line)"
echo "  kept on disk during the run: $(grep -c '=' "$dev/data/adb/tidyd/f2fs_snapshot" 2>/dev/null) lines, $(grep '^gc_urgent=' "$dev/data/adb/tidyd/f2fs_snapshot" 2>/dev/null)"
show "STOP"
for _ in $(seq 100); do [ -e "$dev/data/adb/tidyd/f2fs_snapshot" ] || break; sleep 0.05; done
echo "  after:  $(data_line)"
echo "  snapshot file after the run: $([ -e "$dev/data/adb/tidyd/f2fs_snapshot" ] && echo present || echo removed)"

say "phone: an app database with Android's locale table (one row, no INTEGER PRIMARY KEY) is vacuumed"
phone_pages() { sqlite3 "$1" "SELECT page_count || ' pages, ' || freelist_count || ' free' FROM pragma_page_count, pragma_freelist_count"; }
phone_db=$dev/data/data/com.ss.android.ugc.aweme/databases
mkdir -p "$phone_db"
sqlite3 "$phone_db/feed.db" "CREATE TABLE android_metadata (locale TEXT); INSERT INTO android_metadata VALUES('zh_CN');
  CREATE TABLE feed(id INTEGER PRIMARY KEY, body BLOB);
  WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<4000)
  INSERT INTO feed(body) SELECT randomblob(400) FROM c; DELETE FROM feed WHERE id <= 3000;"
echo "  feed.db before: $(phone_pages "$phone_db/feed.db")"
: >"$dev/data/adb/tidyd/feature.log"
show "RUN database"
wait_for "数据库优化完成" "$dev/data/adb/tidyd/feature.log" || true
echo "  feed.db after:  $(phone_pages "$phone_db/feed.db")"

say "phone: the SELinux rules went to the policy tool in one call"
echo "  policy tool calls: $(grep -c '^ksud' "$dev/journal")"

say "phone: package states stop where the dump repeats the system apps in their factory state"
echo "  dump sections for com.android.chrome: $("$dev/system/bin/dumpsys" package packages | grep -c 'Package \[com.android.chrome\]')"
printf '> PACKAGE_STATES\n'
printf 'PACKAGE_STATES\n' | client | tr '\t' ' ' | grep -a 'chrome\|^PKS' | sed 's/^/< /'
