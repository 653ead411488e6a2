#!/usr/bin/env bash
# Control socket throughput: PING round trips over 8 connections, tidyd against redis-server on a
# Unix socket (no TCP on either side).
set -euo pipefail
. "$(dirname "$0")/lib/daemon.bash"

CONNS=8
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

rps() { sed -n 's/.*rps=\([0-9]*\).*/\1/p'; }

redis_rps=$("$PING_LOAD" -c "$CONNS" -t "$SECONDS_EACH" "$TMP/redis.sock" | rps)

sim_device "$TMP/device"
start_daemon "$TMP/device"
tidyd_rps=$("$PING_LOAD" -c "$CONNS" -t "$SECONDS_EACH" "$DAEMON_SOCKET" | rps)

ratio=$(awk -v a="$tidyd_rps" -v b="$redis_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "ping, $CONNS connections: tidyd $tidyd_rps req/s, redis-server $redis_rps req/s, ratio $ratio"
