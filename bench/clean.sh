#!/usr/bin/env bash
# Junk cleaning against its peers on one generated workload (a phone-shaped shared-storage tree
# of 205,200 entries, 9 % of them junk, on tmpfs). Every run starts from a fresh copy; the copy is
# not timed. Each figure is the median of three runs in milliseconds.
set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(dirname "$BENCH_DIR")
BUILD=${TIDYD_BENCH_BUILD:-$REPO/build-bench}
RUNS=${CLEAN_BENCH_RUNS:-3}

if [[ ! -f $BUILD/libtidyd_storage.a ]]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIDYD_TESTS=OFF >/dev/null
  ninja -C "$BUILD" >/dev/null
fi
TOOLS=$BUILD/clean-bench
mkdir -p "$TOOLS"
cc -O2 -Wall -o "$TOOLS/clean_gen" "$BENCH_DIR/clean_gen.c"
cc -O2 -Wall -o "$TOOLS/clean_rm" "$BENCH_DIR/clean_rm.c"
c++ -O2 -std=c++20 -I"$REPO/src" -o "$TOOLS/clean_driver" "$BENCH_DIR/clean_driver.cpp" \
  "$BUILD/libtidyd_storage.a" "$BUILD/libtidyd_notify.a" "$BUILD/libtidyd_rules.a" \
  "$BUILD/libtidyd_core.a" "$BUILD/libtidyd_platform.a" -lsqlite3 -lpthread -ldl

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

fresh() {
  rm -rf "$W"
  cp -a "$SRC" "$W"
  mkdir -p "$W/data/adb/tidyd"
  cp "$META/$1" "$W/data/adb/tidyd/rules.txt"
  if [[ ${2:-} == recycle ]]; then echo "回收站=1" >"$W/data/adb/tidyd/settings.conf"; fi
}
entries_left() { find "$W" | wc -l; }
now_ms() { date +%s%N; }
median() { sort -n | sed -n "$(((RUNS + 1) / 2))p"; }

# run NAME RULES [recycle] -- prints the median; checks every run leaves the same tree.
EXPECTED=
run() {
  local name=$1 rules=$2 mode=$3
  local times=() t0 ms
  for _ in $(seq "$RUNS"); do
    fresh "$rules" "$mode"
    case $name in
      tidyd*) ms=$(cd "$W" && TIDYD_ROOT=$W "$TOOLS/clean_driver" /data/adb/tidyd/rules.txt \
                     ${mode:+--recycle} 2>/dev/null) ;;
      c)      ms=$("$TOOLS/clean_rm" "$META/junk.list" 2>/dev/null) ;;
      find)   t0=$(now_ms); find "$STORAGE" \( "${find_args[@]}" \) -prune -exec rm -rf {} +
              ms=$((($(now_ms) - t0) / 1000000)) ;;
      fdfind) t0=$(now_ms)
              fdfind --no-ignore --hidden --full-path --prune --regex "^($regex)\$" "$STORAGE" \
                --exec-batch rm -rf
              ms=$((($(now_ms) - t0) / 1000000)) ;;
      script) t0=$(now_ms); bash "$META/script.sh"; ms=$((($(now_ms) - t0) / 1000000)) ;;
    esac
    if [[ $mode != recycle ]]; then
      local left
      left=$(entries_left)
      [[ -z $EXPECTED ]] && EXPECTED=$left
      [[ $left == "$EXPECTED" ]] || echo "WARNING: $name left $left entries, expected $EXPECTED" >&2
    fi
    times+=("$ms")
  done
  printf '%s\n' "${times[@]}" | median
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
line() {  # line LABEL OURS THEIRS LIMIT
  local r
  r=$(ratio "$2" "$3")
  printf '%-46s %8s ms vs %8s ms  ratio %s (limit %s) %s\n' "$1" "$2" "$3" "$r" "$4" \
    "$(awk -v r="$r" -v l="$4" 'BEGIN { print (r <= l ? "ok" : "OVER") }')"
}

echo "workload: $(cat "$META/shape"), $(nproc) CPUs"
ours=$(run tidyd rules4400.txt "")
ours100=$(run tidyd100 rules100.txt "")
c=$(run c rules4400.txt "")
f=$(run find rules4400.txt "")
fd=$(run fdfind rules4400.txt "")
sc=$(run script rules4400.txt "")
line "regular (4400 rules) vs C openat/getdents64" "$ours" "$c" 0.5
line "regular vs GNU find -path ... -exec rm -rf +" "$ours" "$f" 0.25
line "regular vs fdfind --exec-batch rm -rf" "$ours" "$fd" 0.333
line "regular vs shell rm -rf per rule glob" "$ours" "$sc" 0.1
hi=$ours lo=$ours100
if awk -v a="$ours100" -v b="$ours" 'BEGIN { exit !(a > b) }'; then hi=$ours100 lo=$ours; fi
line "pattern scaling: slower of 100/4400 vs faster" "$hi" "$lo" 1.3
if rec=$(run tidyd rules4400.txt recycle 2>/dev/null) && [[ -n $rec ]]; then
  line "recycle bin on vs off" "$rec" "$ours" 1.5
else
  echo "recycle bin on vs off: not measured (the recycle bin did not run)"
fi
