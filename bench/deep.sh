#!/usr/bin/env bash
# Empty files and folders, and the five deep-cleaning tasks, against their peers on generated
# workloads on tmpfs (about 200,000 entries each). Every run starts from a fresh copy made outside
# the timing; every contender must leave the same tree. Figures are medians of DEEP_BENCH_RUNS
# runs (5) in milliseconds, with the range beside them.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(dirname "$BENCH_DIR")
BUILD=${TIDYD_BENCH_BUILD:-$REPO/build-bench}
RUNS=${DEEP_BENCH_RUNS:-5}
source "$REPO/scripts/lib.sh"
ensure_packages fd-find findutils python3 >/dev/null || { echo "deep bench: missing packages" >&2; exit 1; }

source "$BENCH_DIR/lib/driver.bash"
TOOLS=$BUILD/deep-bench
mkdir -p "$TOOLS"
cc -O2 -Wall -o "$TOOLS/deep_gen" "$BENCH_DIR/deep_gen.c"
cc -O2 -Wall -o "$TOOLS/deep_empty_rm" "$BENCH_DIR/deep_empty_rm.c"
build_storage_driver "$TOOLS/deep_driver" "$BENCH_DIR/deep_driver.cpp"

BASE=$(mktemp -d /dev/shm/tidyd-deep-bench.XXXXXX)
trap 'rm -rf "$BASE"' EXIT
W=$BASE/work
mkdir -p "$BASE/empty" "$BASE/apps"
"$TOOLS/deep_gen" empty "$BASE/empty/src" >"$BASE/empty.n"
"$TOOLS/deep_gen" apps "$BASE/apps/src" >"$BASE/apps.n"

fresh() { rm -rf "$W"; cp -a "$BASE/$1/src" "$W"; sync; sleep "${DEEP_BENCH_SETTLE:-0.3}"; }
left_print() { (cd "$W" && find . -path ./data/adb -prune -o -print | LC_ALL=C sort | md5sum); }
now_ms() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
line() {  # line LABEL OURS THEIRS LIMIT
  local r
  r=$(ratio "$2" "$3")
  printf '%-44s %8s ms vs %8s ms  ratio %s (limit %s) %s\n' "$1" "$2" "$3" "$r" "$4" \
    "$(awk -v r="$r" -v l="$4" 'BEGIN { print (r <= l ? "ok" : "OVER") }')"
}

# once WORKLOAD CONTENDER [TASK]: one run on a fresh copy; prints its milliseconds and checks the
# tree it left against the first run's of the same workload and task.
declare -A EXPECTED
once() {
  local load=$1 who=$2 task=${3:-empty} t0 ms storage=$W/data/media/0
  fresh "$load"
  case $who in
    ours)   ms=$(cd "$W" && TIDYD_ROOT=$W "$TOOLS/deep_driver" "$task" 2>/dev/null) ;;
    c)      ms=$("$TOOLS/deep_empty_rm" "$storage") ;;
    find)   t0=$(now_ms)
            find "$storage" -mindepth 1 -type f -empty -delete
            find "$storage" -mindepth 1 -depth -type d -empty -delete
            ms=$((($(now_ms) - t0) / 1000000)) ;;
    fdfind) t0=$(now_ms)
            fdfind --no-ignore --hidden --ignore-case --full-path --prune --regex "$(cat "$BASE/$task.re")" \
              "$W/data" --exec-batch rm -rf
            ms=$((($(now_ms) - t0) / 1000000)) ;;
  esac
  local print
  print=$(left_print)
  [[ -n ${EXPECTED[$task]:-} ]] || EXPECTED[$task]=$print
  [[ $print == "${EXPECTED[$task]}" ]] || echo "WARNING: $who left a different tree for $task" >&2
  echo "$ms"
}

TASKS=(wx qq dy app system)
for t in "${TASKS[@]}"; do
  python3 "$BENCH_DIR/deep_regex.py" "$REPO/rules/$t.txt" "$W" >"$BASE/$t.re"
done
echo "workloads: empty $(cat "$BASE/empty.n") entries, apps $(cat "$BASE/apps.n") entries; $(nproc) CPUs," \
  "$RUNS runs each, load average $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A T
for ((r = 1; r <= RUNS; r++)); do
  T[ours]+="$(once empty ours) "
  T[c]+="$(once empty c) "
  T[find]+="$(once empty find) "
  for t in "${TASKS[@]}"; do
    T[ours_$t]+="$(once apps ours "$t") "
    T[fd_$t]+="$(once apps fdfind "$t") "
  done
done
m() { tr ' ' '\n' <<<"${T[$1]}" | awk NF | median; }
s() { tr ' ' '\n' <<<"${T[$1]}" | awk NF | spread; }
line "empty vs find -empty -delete (files, dirs)" "$(m ours)" "$(m find)" 0.5
line "empty vs C getdents64/unlinkat, one thread" "$(m ours)" "$(m c)" 0.5
for t in "${TASKS[@]}"; do line "$t ($(grep -cv '^#' "$REPO/rules/$t.txt") rules) vs fdfind --exec-batch rm -rf" "$(m ours_$t)" "$(m fd_$t)" 0.3; done
ranges="empty $(s ours), C $(s c), find $(s find)"
for t in "${TASKS[@]}"; do ranges+=", $t $(s ours_$t) / fdfind $(s fd_$t)"; done
echo "ranges (ms): $ranges; load average $(cut -d' ' -f1-3 /proc/loadavg)"
