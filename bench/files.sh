#!/usr/bin/env bash
# The media scan's duplicate report against jdupes and rmlint on one generated media set (5,000
# files, 12 KiB to 8 MiB, 10 % copies, some hard links, on tmpfs, so the cache is warm), and
# file classification of 20,000 files within one file system against a find -exec mv script.
# Each figure is the median of FILES_BENCH_RUNS runs (5) in milliseconds.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(dirname "$BENCH_DIR")
BUILD=${TIDYD_BENCH_BUILD:-$REPO/build-bench}
RUNS=${FILES_BENCH_RUNS:-5}
source "$REPO/scripts/lib.sh"
ensure_packages jdupes rmlint python3 >/dev/null || { echo "files bench: cannot install jdupes, rmlint" >&2; exit 1; }

source "$BENCH_DIR/lib/driver.bash"
TOOLS=$BUILD/files-bench
mkdir -p "$TOOLS"
build_storage_driver "$TOOLS/files_driver" "$BENCH_DIR/files_driver.cpp"
cc -O2 -Wall -o "$TOOLS/files_rename" "$BENCH_DIR/files_rename.c"

BASE=$(mktemp -d /dev/shm/tidyd-files-bench.XXXXXX)
trap 'rm -rf "$BASE"' EXIT
MEDIA=$BASE/media
python3 "$BENCH_DIR/files_gen.py" "$MEDIA"

now_ms() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
line() {  # line LABEL OURS THEIRS LIMIT
  local r
  r=$(ratio "$2" "$3")
  printf '%-46s %8s ms vs %8s ms  ratio %s%s\n' "$1" "$2" "$3" "$r" \
    "$([[ -n $4 ]] && awk -v r="$r" -v l="$4" 'BEGIN { printf " (limit %s) %s", l, (r <= l ? "ok" : "OVER") }')"
}
timed() {  # timed CMD...: milliseconds of the whole command, its output to $BASE/out
  local t0
  t0=$(now_ms)
  "$@" >"$BASE/out" 2>/dev/null
  echo $((($(now_ms) - t0) / 1000000))
}
# Our figure is the work as the daemon does it, timed by the driver itself (like the cleaning
# benchmark's): a task runs inside the running daemon, with no process to start.
driven() {  # driven ARGS...: the driver's own milliseconds, its output to $BASE/out
  "$TOOLS/files_driver" "$@" >"$BASE/out" 2>"$BASE/ms" || { echo "FAILED: files_driver $1" >&2; exit 1; }
  cat "$BASE/ms"
}

# --- Duplicate media ---------------------------------------------------------------------------
cat "$(find "$MEDIA" -type f | head -1)" >/dev/null  # the set was just written: the cache is warm
declare -A T
for ((r = 1; r <= RUNS; r++)); do
  T[ours]+="$(driven scan "$MEDIA") "
  cp "$BASE/out" "$BASE/ours.txt"
  T[jdupes]+="$(timed jdupes -r -q "$MEDIA") "
  cp "$BASE/out" "$BASE/jdupes.txt"
  T[rmlint]+="$(cd "$BASE" && timed rmlint -T df -o fdupes:"$BASE/rmlint.txt" "$MEDIA") "
  rm -f "$BASE/rmlint.json" "$BASE/rmlint.sh"
done
for k in "${!T[@]}"; do T[$k]=$(tr ' ' '\n' <<<"${T[$k]}" | awk NF | median); done
echo "media set: $(find "$MEDIA" -type f | wc -l) files, $(du -sm "$MEDIA" | cut -f1) MiB, $(nproc) CPUs, $RUNS runs each"
line "mediascan DUP vs jdupes -r" "${T[ours]}" "${T[jdupes]}" 0.333
line "mediascan DUP vs rmlint -T df" "${T[ours]}" "${T[rmlint]}" ""
echo "groups vs jdupes: $(python3 "$BENCH_DIR/files_groups.py" "$BASE/ours.txt" "$BASE/jdupes.txt")"
echo "groups vs rmlint: $(python3 "$BENCH_DIR/files_groups.py" "$BASE/ours.txt" "$BASE/rmlint.txt")"
rm -rf "$MEDIA"

# --- Classification within one file system ----------------------------------------------------
DEV=$BASE/dev
S=$DEV/data/media/0/Src
D=$DEV/data/media/0/Sorted
fresh() {
  rm -rf "$DEV"
  mkdir -p "$S" "$D"
  (cd "$S" && seq -f 'IMG_%05g.jpg' 1 20000 | xargs touch)
  sync
}
declare -A G
for ((r = 1; r <= RUNS; r++)); do
  fresh
  G[ours]+="$(TIDYD_ROOT=$DEV driven guilei '/sdcard/Src++/sdcard/Sorted') "
  [[ $(cat "$BASE/out") == 20000 && $(ls "$D" | wc -l) == 20000 ]] || echo "WARNING: guilei moved $(cat "$BASE/out")" >&2
  fresh
  G[find]+="$(timed find "$S" -maxdepth 1 -type f ! -name '.*' -exec mv -n -t "$D" {} +) "
  [[ $(ls "$D" | wc -l) == 20000 ]] || echo "WARNING: find moved $(ls "$D" | wc -l)" >&2
  fresh
  G[floor]+="$("$TOOLS/files_rename" "$S" "$D") "
done
for k in "${!G[@]}"; do G[$k]=$(tr ' ' '\n' <<<"${G[$k]}" | awk NF | median); done
line "guilei 20000 files vs find -exec mv -n -t +" "${G[ours]}" "${G[find]}" 0.5
# Cross-directory renames on one file system take its rename lock one at a time: this is the
# floor no mover can go below while it keeps each move atomic.
line "guilei vs C readdir + renameat2 loop (floor)" "${G[ours]}" "${G[floor]}" ""
