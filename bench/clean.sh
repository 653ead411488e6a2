#!/usr/bin/env bash
# Junk cleaning against its peers on one generated workload (a phone-shaped shared-storage tree
# of 205,200 entries, 9 % of them junk, on tmpfs). Every run starts from a fresh copy; the copy is
# not timed. Each figure is the median of CLEAN_BENCH_RUNS runs (7) in milliseconds, with the
# range of all runs beside it.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(dirname "$BENCH_DIR")
BUILD=${TIDYD_BENCH_BUILD:-$REPO/build-bench}
RUNS=${CLEAN_BENCH_RUNS:-7}

source "$BENCH_DIR/lib/driver.bash"
TOOLS=$BUILD/clean-bench
mkdir -p "$TOOLS"
cc -O2 -Wall -o "$TOOLS/clean_gen" "$BENCH_DIR/clean_gen.c"
cc -O2 -Wall -o "$TOOLS/clean_rm" "$BENCH_DIR/clean_rm.c"
build_storage_driver "$TOOLS/clean_driver" "$BENCH_DIR/clean_driver.cpp"

BASE=$(mktemp -d /dev/shm/tidyd-clean-bench.XXXXXX)
trap 'rm -rf "$BASE"' EXIT
W=$BASE/work      # where every run happens (the junk list names paths here)
SRC=$BASE/src     # the pristine tree
META=$BASE/meta
mkdir -p "$META"
"$TOOLS/clean_gen" "$W" "$META" >"$META/shape"
mv "$W" "$SRC"
STORAGE=$W/data/media/0

# The 100 matching rules as host globs, and as one anchored regular expression for fdfind.
sed "s|^/sdcard/|$STORAGE/|" "$META/rules100.txt" >"$META/globs"
regex=$(sed -e 's/[.]/\\./g' -e 's/[*]/[^\/]*/g' "$META/globs" | paste -sd'|')
find_args=()
while read -r g; do
  ((${#find_args[@]})) && find_args+=(-o)
  find_args+=(-path "$g")
done <"$META/globs"
{
  echo 'set +f'
  while read -r g; do echo "rm -rf $g"; done <"$META/globs"
} >"$META/script.sh"

# A fresh copy for every run, made outside the timing; the previous copy is dropped first, and
# the machine settles (sync, a pause for the kernel to finish freeing it) before the clock starts.
fresh() {
  rm -rf "$W"
  cp -a "$SRC" "$W"
  mkdir -p "$W/data/adb/tidyd"
  cp "$META/$1" "$W/data/adb/tidyd/rules.txt"
  if [[ ${2:-} == recycle ]]; then echo "回收站=1" >"$W/data/adb/tidyd/settings.conf"; fi
  sync
  sleep "${CLEAN_BENCH_SETTLE:-0.5}"
}
# What a run left of the shared storage (the daemon's own directory and the bin's stores, the
# one in shared storage included, aside).
left_print() {
  (cd "$W" && find . \( -path ./data/adb -o -path './data/media/*/Android/.tidyd-recycle' \) -prune -o -print |
    LC_ALL=C sort | md5sum)
}
now_ms() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }

# once NAME RULES [recycle] -- one run on a fresh copy; prints its milliseconds. Every run must
# leave the same shared storage behind; a recycle run must have opened the bin and filled it.
EXPECTED=$(mktemp "$BASE/expected.XXXXXX")
once() {
  local name=$1 rules=$2 mode=${3:-} t0 ms
  fresh "$rules" "$mode"
  case $name in
    tidyd*) ms=$(cd "$W" && TIDYD_ROOT=$W "$TOOLS/clean_driver" /data/adb/tidyd/rules.txt \
                   ${mode:+--recycle} 2>/dev/null) || { echo "FAILED: $name did not run" >&2; exit 1; } ;;
    c)      ms=$("$TOOLS/clean_rm" "$META/junk.list" 2>/dev/null) ;;
    find)   t0=$(now_ms); find "$STORAGE" \( "${find_args[@]}" \) -prune -exec rm -rf {} +
            ms=$((($(now_ms) - t0) / 1000000)) ;;
    fdfind) t0=$(now_ms)
            fdfind --no-ignore --hidden --full-path --prune --regex "^($regex)\$" "$STORAGE" \
              --exec-batch rm -rf
            ms=$((($(now_ms) - t0) / 1000000)) ;;
    script) t0=$(now_ms); bash "$META/script.sh"; ms=$((($(now_ms) - t0) / 1000000)) ;;
  esac
  local print
  print=$(left_print)
  [[ -s $EXPECTED ]] || echo "$print" >"$EXPECTED"
  [[ $print == "$(cat "$EXPECTED")" ]] || echo "WARNING: $name $rules $mode left a different tree" >&2
  if [[ $mode == recycle ]]; then
    local binned
    binned=$(find "$W/data/adb/tidyd/recycle" "$W"/data/media/*/Android/.tidyd-recycle -mindepth 1 2>/dev/null | wc -l)
    ((binned > 0)) || echo "WARNING: the recycle run put nothing into the bin" >&2
  fi
  echo "$ms"
}

# Rounds run every contender once, one after the other, so that a slow spell of the machine
# falls on all of them alike. GNU find takes seconds a run: it is in the first FIND_RUNS rounds.
FIND_RUNS=${CLEAN_BENCH_FIND_RUNS:-3}
declare -A T M S
echo "workload: $(cat "$META/shape"), $(nproc) CPUs, $RUNS runs each ($FIND_RUNS of find)," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= RUNS; r++)); do
  T[ours]+="$(once tidyd rules4400.txt) "
  T[ours100]+="$(once tidyd100 rules100.txt) "
  T[rec]+="$(once tidyd rules4400.txt recycle) "
  T[c]+="$(once c rules4400.txt) "
  T[fd]+="$(once fdfind rules4400.txt) "
  T[sc]+="$(once script rules4400.txt) "
  if ((r <= FIND_RUNS)); then T[f]+="$(once find rules4400.txt) "; fi
done
T[f]+=""
for k in "${!T[@]}"; do
  M[$k]=$(tr ' ' '\n' <<<"${T[$k]}" | awk NF | median)
  S[$k]=$(tr ' ' '\n' <<<"${T[$k]}" | awk NF | spread)
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
line() {  # line LABEL OURS THEIRS LIMIT
  local r
  r=$(ratio "$2" "$3")
  printf '%-46s %8s ms vs %8s ms  ratio %s (limit %s) %s\n' "$1" "$2" "$3" "$r" "$4" \
    "$(awk -v r="$r" -v l="$4" 'BEGIN { print (r <= l ? "ok" : "OVER") }')"
}

line "regular (4400 rules) vs C openat/getdents64" "${M[ours]}" "${M[c]}" 0.5
line "regular vs GNU find -path ... -exec rm -rf +" "${M[ours]}" "${M[f]}" 0.25
line "regular vs fdfind --exec-batch rm -rf" "${M[ours]}" "${M[fd]}" 0.333
line "regular vs shell rm -rf per rule glob" "${M[ours]}" "${M[sc]}" 0.1
hi=${M[ours]} lo=${M[ours100]}
if awk -v a="$lo" -v b="$hi" 'BEGIN { exit !(a > b) }'; then hi=${M[ours100]} lo=${M[ours]}; fi
line "pattern scaling: slower of 100/4400 vs faster" "$hi" "$lo" 1.3
line "recycle bin on vs off" "${M[rec]}" "${M[ours]}" 1.5
echo "ranges (ms): regular ${S[ours]}, 100 rules ${S[ours100]}, bin on ${S[rec]}, C ${S[c]}," \
  "find ${S[f]}, fdfind ${S[fd]}, script ${S[sc]}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
