#!/usr/bin/env bash
# Idle cost of memory management: with suppression on in freeze mode and in kill mode (default
# settings otherwise), the memory thread must not wake while nothing changes, and the daemon's
# resident memory stays within the idle goal.
set -euo pipefail
. "$(dirname "$0")/lib/daemon.bash"

SETTLE=${IDLE_SETTLE:-2}
QUIET=${IDLE_SECONDS:-10}
RSS_GOAL_KIB=6144

TMP=$(mktemp -d /tmp/tidyd-bench-memidle.XXXXXX)
cleanup() {
  stop_daemon
  rm -rf "$TMP"
}
trap cleanup EXIT

# The voluntary context switches of the daemon's thread named NAME ("" when there is none).
switches_of() {
  local t
  for t in /proc/"$DAEMON_PID"/task/*; do
    [[ $(cat "$t/comm" 2>/dev/null) == "$1" ]] || continue
    sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "$t/status"
    return 0
  done
}

for mode in 冻结 杀死; do
  dev=$TMP/$mode
  sim_device "$dev"
  printf '开关=1\n压制方式=%s\n' "$mode" >"$dev/data/adb/tidyd/suppress.conf"
  start_daemon "$dev"
  for _ in $(seq 100); do [[ -n $(switches_of tidyd-memory) ]] && break; sleep 0.05; done
  [[ -n $(switches_of tidyd-memory) ]] || die "no memory thread in $mode mode"
  sleep "$SETTLE"
  rss_kib=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/"$DAEMON_PID"/status)
  before=$(switches_of tidyd-memory)
  sleep "$QUIET"
  after=$(switches_of tidyd-memory)
  stop_daemon
  woke=$((after - before))
  verdict=$([[ $rss_kib -le $RSS_GOAL_KIB ]] && echo met || echo missed)
  echo "memory idle ($mode mode): memory thread wake-ups in ${QUIET} s: $woke (goal: 0, $([[ $woke -eq 0 ]] && echo met || echo missed)); idle RSS ${rss_kib} KiB, goal <= ${RSS_GOAL_KIB} KiB ($verdict)"
done
