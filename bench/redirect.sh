#!/usr/bin/env bash
# Redirect monitor: the time from a file's last write to its arrival at the target (the settle is
# one second), and how long 10,000 files dropped at once take to arrive after their settle, on
# tmpfs. No peer tool does this job; the figures stand against the one-second settle.
set -euo pipefail
. "$(dirname "$0")/lib/daemon.bash"

TMP=$(mktemp -d /dev/shm/tidyd-bench-redirect.XXXXXX)
cleanup() {
  stop_daemon
  rm -rf "$TMP"
}
trap cleanup EXIT

dev=$TMP/device
sim_device "$dev"
mkdir -p "$dev/data/media/0/Drop"
printf '开关=1\n/sdcard/Drop+/sdcard/Out\n' >"$dev/data/adb/tidyd/redirect.conf"
start_daemon "$dev"
for _ in $(seq 100); do grep -q '重定向✅' "$dev/data/adb/tidyd/feature.log" 2>/dev/null && break; sleep 0.05; done

python3 - "$dev/data/media/0" <<'PY'
import os, sys, time, statistics
root = sys.argv[1]
drop, out = os.path.join(root, "Drop"), os.path.join(root, "Out")
lat = []
for i in range(30):
    name = "one%d.bin" % i
    with open(os.path.join(drop, name), "wb") as f:
        f.write(b"x" * 65536)
    t = time.monotonic()
    while not os.path.exists(os.path.join(out, name)):
        time.sleep(0.002)
    lat.append(time.monotonic() - t)
lat.sort()
print("redirect: last write to arrival, 30 files one at a time: median %.3f s, min %.3f s, max %.3f s (goal: median 1.0-1.3 s)"
      % (statistics.median(lat), lat[0], lat[-1]))
N = 10000
t0 = time.monotonic()
for i in range(N):
    with open(os.path.join(drop, "many%d" % i), "wb") as f:
        f.write(b"y")
last = time.monotonic()
def arrived():
    return sum(1 for n in os.listdir(out) if n.startswith("many"))
while arrived() < N:
    time.sleep(0.01)
done = time.monotonic()
print("redirect: %d files dropped in %.2f s, all arrived %.2f s after the last write, %.2f s after the settle (goal: within 5 s)"
      % (N, last - t0, done - last, done - last - 1.0))
PY
