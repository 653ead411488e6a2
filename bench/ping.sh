#!/usr/bin/env bash
# Control socket throughput: PING round trips, tidyd against redis-server on a Unix socket (no TCP
# on either side): one connection, 8 connections, and 8 connections each keeping 16 requests in
# flight (pipelined: one read brings many requests, one write should carry their replies).
set -euo pipefail
. "$(dirname "$0")/lib/daemon.bash"

SECONDS_EACH=${PING_SECONDS:-5}

TMP=$(mktemp -d /tmp/tidyd-bench-ping.XXXXXX)
REDIS_PID=
cleanup() {
  stop_daemon
  [[ -n $REDIS_PID ]] && kill "$REDIS_PID" 2>/dev/null && wait "$REDIS_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

command -v redis-server >/dev/null || die "redis-server is not installed"
redis-server --port 0 --unixsocket "$TMP/redis.sock" --save '' --appendonly no \
  --dir "$TMP" --logfile "$TMP/redis.log" &
REDIS_PID=$!
for _ in $(seq 100); do [[ -S $TMP/redis.sock ]] && break; sleep 0.05; done
[[ -S $TMP/redis.sock ]] || die "redis-server did not open its socket"

sim_device "$TMP/device"
start_daemon "$TMP/device"

rps() { sed -n 's/.*rps=\([0-9]*\).*/\1/p'; }

# compare LABEL LOAD-OPTIONS...: the same load on both servers, one after the other.
compare() {
  local label=$1 redis_rps tidyd_rps ratio
  shift
  redis_rps=$("$PING_LOAD" "$@" -t "$SECONDS_EACH" "$TMP/redis.sock" | rps)
  tidyd_rps=$("$PING_LOAD" "$@" -t "$SECONDS_EACH" "$DAEMON_SOCKET" | rps)
  ratio=$(awk -v a="$tidyd_rps" -v b="$redis_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  echo "ping, $label: tidyd $tidyd_rps req/s, redis-server $redis_rps req/s, ratio $ratio"
}

compare "1 connection" -c 1
compare "8 connections" -c 8
compare "8 connections x 16 in flight" -c 8 -p 16

# Memory after an abusive peer: a trusted connection leaves a 64 MiB line unfinished and goes,
# twice; once idle again the daemon should be back near where it started.
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/"$DAEMON_PID"/status; }
sleep 1
rss_before=$(rss_kib)
for _ in 1 2; do "$PING_LOAD" -a $((64 << 20)) "$DAEMON_SOCKET" || die "the abusive peer failed"; done
sleep 1
rss_after=$(rss_kib)
echo "idle RSS after two 64 MiB partial lines: ${rss_after} KiB (${rss_before} KiB before), goal <= 6144 KiB, ratio $(awk -v a="$rss_after" 'BEGIN { printf "%.2f", a / 6144 }')"
