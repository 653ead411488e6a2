#!/usr/bin/env bash
# Database optimisation against a blanket `sqlite3 DB 'VACUUM;'` on every database, 4 at a time.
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
c++ -O2 -std=c++20 -I"$REPO/src" -o "$TOOLS/db_driver" "$BENCH_DIR/db_driver.cpp" \
  "$BUILD/libtidyd_dbopt.a" "$BUILD/libtidyd_notify.a" "$BUILD/libtidyd_core.a" \
  "$BUILD/libtidyd_platform.a" -lsqlite3 -lpthread -ldl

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
