# Shared by the benchmarks: the optimised build, the load tool, a simulated device and a daemon
# started on it. Sourced, not run (bench/*.sh are the benchmarks; this file sits below them).

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
REPO=$(dirname "$BENCH_DIR")
BUILD=${TIDYD_BENCH_BUILD:-$REPO/build-bench}
TIDYD=$BUILD/tidyd
PING_LOAD=$BUILD/ping_load

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

[[ -x $TIDYD ]] || die "no $TIDYD (run scripts/bench, which builds it)"

# The load tool, rebuilt when its source is newer.
if [[ ! -x $PING_LOAD || $BENCH_DIR/ping_load.c -nt $PING_LOAD ]]; then
  cc -O2 -Wall -o "$PING_LOAD" "$BENCH_DIR/ping_load.c" || die "cannot build ping_load"
fi

# Lays out a fresh simulated device in DIR.
sim_device() {
  local dir=$1
  if [[ -x $REPO/tools/simdevice/simdevice ]]; then
    TIDYD_BINARY_DIR=$BUILD "$REPO/tools/simdevice/simdevice" "$dir" >/dev/null || die "simdevice failed"
  else
    mkdir -p "$dir/data/adb/tidyd" "$dir/dev/socket" "$dir/data/adb/modules/tidyd"
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  die "no free TCP port"
}

# Starts the daemon on the device DIR; sets DAEMON_PID and DAEMON_SOCKET ("@name") and waits until
# the socket answers a ping.
start_daemon() {
  local dir=$1 name
  name=tidyd-bench-$$-$RANDOM
  (cd "$dir" && exec env TIDYD_ROOT="$dir" TIDYD_SOCKET="$name" TIDYD_TCP_PORT="$(free_port)" \
     "$TIDYD" >"$dir/daemon.out" 2>&1) &
  DAEMON_PID=$!
  DAEMON_SOCKET=@$name
  for _ in $(seq 100); do
    if "$PING_LOAD" -c 1 -n 1 "$DAEMON_SOCKET" >/dev/null 2>&1; then return 0; fi
    kill -0 "$DAEMON_PID" 2>/dev/null || die "the daemon exited: $(tail -3 "$dir/daemon.out")"
    sleep 0.1
  done
  stop_daemon
  die "the daemon does not answer on $DAEMON_SOCKET"
}

# SIGTERM, then SIGKILL when it has not ended within 5 s.
stop_daemon() {
  [[ -n ${DAEMON_PID:-} ]] || return 0
  kill -TERM "$DAEMON_PID" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$DAEMON_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$DAEMON_PID" 2>/dev/null || true
  wait "$DAEMON_PID" 2>/dev/null || true
  DAEMON_PID=
}
