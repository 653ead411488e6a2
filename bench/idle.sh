#!/usr/bin/env bash
# Idle cost of the daemon on a fresh device: resident memory after start-up has settled, and the
# threads that woke up during 10 quiet seconds.
set -euo pipefail
export LC_ALL=C  # join wants the order the glob gives
. "$(dirname "$0")/lib/daemon.bash"

SETTLE=${IDLE_SETTLE:-2}
QUIET=${IDLE_SECONDS:-10}
RSS_GOAL_KIB=6144

TMP=$(mktemp -d /tmp/tidyd-bench-idle.XXXXXX)
cleanup() {
  stop_daemon
  rm -rf "$TMP"
}
trap cleanup EXIT

# "tid name switches" for every thread of the daemon.
switches() {
  local t
  for t in /proc/"$DAEMON_PID"/task/*; do
    local n s
    n=$(cat "$t/comm" 2>/dev/null) || continue
    s=$(sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "$t/status" 2>/dev/null) || continue
    echo "${t##*/} ${n// /_} $s"
  done
}

sim_device "$TMP/device"
start_daemon "$TMP/device"
sleep "$SETTLE"
rss_kib=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/"$DAEMON_PID"/status)
switches >"$TMP/before"
sleep "$QUIET"
switches >"$TMP/after"

woken=$(join "$TMP/before" "$TMP/after" 2>/dev/null |
  awk '$3 != $5 { printf "%s%s(%s)+%d", sep, $2, $1, $5 - $3; sep = ", " }')
# Threads that appeared meanwhile woke up too.
born=$(join -v 2 "$TMP/before" "$TMP/after" 2>/dev/null | awk '{ printf "%s%s(%s) new", sep, $2, $1; sep = ", " }')
[[ -n $born ]] && woken=${woken:+$woken, }$born
threads=$(wc -l <"$TMP/after")

verdict=$([[ $rss_kib -le $RSS_GOAL_KIB ]] && echo met || echo missed)
echo "idle RSS: ${rss_kib} KiB, goal <= ${RSS_GOAL_KIB} KiB ($verdict), ratio $(awk -v a="$rss_kib" -v b="$RSS_GOAL_KIB" 'BEGIN { printf "%.2f", a / b }')"
echo "idle wake-ups in ${QUIET} s over $threads threads: ${woken:-none} (goal: none)"
