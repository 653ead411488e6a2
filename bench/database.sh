#!/usr/bin/env bash
# Database optimisation against a blanket `sqlite3 DB 'VACUUM;'` on every database, 4 at a time.
# Then the exclusive lock time of one full VACUUM on databases of 16, 64 and 256 MiB.
# Workload: 100 phone-shaped app databases of 1 to 100 MiB (bench/db_gen.c), generated once and
# cached under the build directory, keyed by the generator's digest. Every side starts from a
# fresh copy on a disk-backed file system; the copy is not timed. Bytes written are the
# write_bytes of /proc/PID/io of the processes involved; times are the median of DB_BENCH_RUNS
# runs (3).
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(dirname "$BENCH_DIR")
BUILD=${TIDYD_BENCH_BUILD:-$REPO/build-bench}
WORK_PARENT=${DB_BENCH_DIR:-/var/tmp}
RUNS=${DB_BENCH_RUNS:-3}
SQLITE3=$(command -v sqlite3) || { echo "database: no sqlite3" >&2; exit 1; }

if [[ ! -f $BUILD/libtidyd_dbopt.a ]]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDYD_TESTS=OFF >/dev/null
  ninja -C "$BUILD" >/dev/null
fi
TOOLS=$BUILD/db-bench
mkdir -p "$TOOLS"
cc -O2 -Wall -o "$TOOLS/db_gen" "$BENCH_DIR/db_gen.c" -lsqlite3 -lm
cc -O2 -Wall -o "$TOOLS/db_peer" "$BENCH_DIR/db_peer.c"
LIBS=("$BUILD/libtidyd_dbopt.a")
[[ -f $BUILD/libtidyd_sqlite.a ]] && LIBS+=("$BUILD/libtidyd_sqlite.a")
LIBS+=("$BUILD/libtidyd_notify.a" "$BUILD/libtidyd_core.a" "$BUILD/libtidyd_platform.a" -lsqlite3 -lpthread -ldl)
c++ -O2 -std=c++20 -I"$REPO/src" -o "$TOOLS/db_driver" "$BENCH_DIR/db_driver.cpp" "${LIBS[@]}"
c++ -O2 -std=c++20 -I"$REPO/src" -o "$TOOLS/db_lock_driver" "$BENCH_DIR/db_lock_driver.cpp" "${LIBS[@]}"

if [[ $(stat -f -c %T "$WORK_PARENT") == tmpfs ]]; then
  echo "database: $WORK_PARENT is tmpfs; set DB_BENCH_DIR to a disk-backed directory" >&2
  exit 1
fi

# The workload, generated once per version of the generator and of SQLite.
VERSION=$( { sha256sum "$BENCH_DIR/db_gen.c"; "$SQLITE3" -version; } | sha256sum | cut -c1-12)
CACHE=$BUILD/db-bench/workload-$VERSION
if [[ ! -f $CACHE/done ]]; then
  rm -rf "$BUILD"/db-bench/workload-*
  mkdir -p "$CACHE"
  "$TOOLS/db_gen" "$CACHE/tree" >"$CACHE/shape"
  touch "$CACHE/done"
fi

W=$(mktemp -d "$WORK_PARENT/tidyd-db-bench.XXXXXX")
trap 'rm -rf "$W"' EXIT
fresh() {
  rm -rf "$W/tree"
  cp -a "$CACHE/tree" "$W/tree"
  sync
}
# Bytes of every file of the databases (main files, journals and logs).
bytes_on_disk() { find "$W/tree/data" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f\n", s}'; }
databases() { find "$W/tree/data" -name '*.db' | sort; }
integrity() {
  local ok=0 n=0 db
  while read -r db; do
    n=$((n + 1))
    [[ $("$SQLITE3" "$db" 'PRAGMA integrity_check;') == ok ]] && ok=$((ok + 1))
  done < <(databases)
  echo "$ok/$n"
}
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
verdict() { awk -v r="$1" -v g="$3" -v op="$2" 'BEGIN {m = (op == ">=" ? r >= g : r <= g); print (m ? "met" : "missed")}'; }

total=$(awk '{s += $2} END {printf "%.0f", s}' "$CACHE/shape")
shape=$(awk '{n[$1]++; s[$1] += $2} END {for (k in n) printf "%s %d (%.0f MiB), ", k, n[k], s[k] / 1048576}' "$CACHE/shape")
echo "workload: 100 databases, $(mib "$total") MiB: ${shape%, }; on $(stat -f -c %T "$WORK_PARENT")"

median() { sort -n | sed -n "$(((RUNS + 1) / 2))p"; }
ours_times=() peer_times=()
# The sides take turns, so a busy moment of the machine does not fall on one side only. The
# reclaimed and written bytes hardly vary; the last run's are shown.
for _ in $(seq "$RUNS"); do
  fresh
  before=$(bytes_on_disk)
  read -r ours_n ms ours_written < <(TIDYD_ROOT=$W/tree "$TOOLS/db_driver")
  ours_times+=("$ms")
  ours_freed=$((before - $(bytes_on_disk)))
  ours_ok=$(integrity)

  fresh
  before=$(bytes_on_disk)
  read -r ms peer_written < <(databases | "$TOOLS/db_peer" 4 "$SQLITE3")
  peer_times+=("$ms")
  peer_freed=$((before - $(bytes_on_disk)))
done
ours_ms=$(printf '%s\n' "${ours_times[@]}" | median)
peer_ms=$(printf '%s\n' "${peer_times[@]}" | median)

r_freed=$((before - $(bytes_on_disk)))

r_freed=$(ratio "$ours_freed" "$peer_freed")
r_time=$(ratio "$ours_ms" "$peer_ms")
r_written=$(ratio "$ours_written" "$peer_written")
echo "database reclaimed: tidyd $(mib "$ours_freed") MiB ($ours_n processed, integrity ok $ours_ok), sqlite3 VACUUM $(mib "$peer_freed") MiB, ratio $r_freed (goal >= 0.90, $(verdict "$r_freed" ">=" 0.90))"
echo "database time (median of $RUNS): tidyd $ours_ms ms, sqlite3 VACUUM x4 $peer_ms ms, ratio $r_time (goal <= 0.40, $(verdict "$r_time" "<=" 0.40))"
echo "database bytes written: tidyd $(mib "$ours_written") MiB, sqlite3 VACUUM $(mib "$peer_written") MiB, ratio $r_written (goal <= 0.40, $(verdict "$r_written" "<=" 0.40))"

# How long a full VACUUM holds the exclusive lock, by database size: the app that owns the
# database waits that long (its busy time-out is often 1 to 2.5 s). Each database holds 70 % live
# rows of 1 KiB and 30 % free pages (the oldest rows purged); the lock runs from BEGIN EXCLUSIVE
# to the close.
lock_db() {
  local db=$1 mib=$2
  "$SQLITE3" "$db" "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; CREATE TABLE android_metadata (locale TEXT);
    INSERT INTO android_metadata VALUES('en_US');
    CREATE TABLE message(id INTEGER PRIMARY KEY, thread INTEGER, body BLOB);
    WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $((mib * 1024)))
    INSERT INTO message(thread, body) SELECT x % 97, randomblob(900) FROM n;
    DELETE FROM message WHERE id <= $((mib * 1024 * 3 / 10));" >/dev/null
}
for mib in 16 64 256; do
  fresh_lock=$W/lock-$mib.db
  rm -f "$fresh_lock"
  lock_db "$fresh_lock" "$mib"
  cp "$fresh_lock" "$fresh_lock.peer"
  sync
  read -r _ ours_lock ours_result < <("$TOOLS/db_lock_driver" "$fresh_lock")
  t0=$(date +%s%N)
  "$SQLITE3" "$fresh_lock.peer" 'VACUUM;'
  peer_lock=$(awk -v a="$t0" -v b="$(date +%s%N)" 'BEGIN {printf "%.1f", (b - a) / 1e6}')
  echo "database lock time $mib MiB: tidyd VACUUM $ours_lock ms ($ours_result), sqlite3 VACUUM $peer_lock ms, ratio $(ratio "$ours_lock" "$peer_lock"); over 1 s: $(awk -v t="$ours_lock" 'BEGIN {print (t > 1000 ? "yes" : "no")}')"
  rm -f "$fresh_lock" "$fresh_lock.peer"
done
