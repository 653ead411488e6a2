#!/usr/bin/env bash
# App compilation: what a dex2 run adds per package over the fake compiler's own time, on 200
# apps whose compiles take 0 ms (the progress notification of every package included). The peer is
# the fake compiler itself, run once per package the way the daemon runs it.
set -euo pipefail
. "$(dirname "$0")/lib/daemon.bash"

TMP=$(mktemp -d /dev/shm/tidyd-bench-compile.XXXXXX)
cleanup() {
  stop_daemon
  rm -rf "$TMP"
}
trap cleanup EXIT

dev=$TMP/device
export TIDYD_BINARY_DIR=${TIDYD_BINARY_DIR:-$BUILD}  # where the device's fixed paths were generated
"$REPO/tools/simdevice/simdevice" "$dev" --compile=0 --compile-packages=200 >/dev/null || die "simdevice failed"
# Only the 200 bench apps are user apps.
awk '$1 ~ /^com\.bench\./ || $3 != "user"' "$dev/fixtures/packages" >"$dev/fixtures/packages.new"
mv "$dev/fixtures/packages.new" "$dev/fixtures/packages"
printf '编译模式=speed\n编译应用=app\n' >"$dev/data/adb/tidyd/compile.conf"
start_daemon "$dev"
# The start-up compile of the companion app goes first.
for _ in $(seq 100); do grep -q 'io.tidyd.companion' "$dev/journal" 2>/dev/null && break; sleep 0.05; done
sleep 0.5

python3 - "$dev" "$TIDYD" "$DAEMON_SOCKET" <<'PY'
import os, subprocess, sys, time
dev, tidyd, sock = sys.argv[1:4]
names = [l.split()[0] for l in open(os.path.join(dev, "fixtures/packages")) if l.startswith("com.bench.")]
env = {"PATH": "/system/bin:/system/xbin:/vendor/bin:/product/bin", "ANDROID_DATA": "/data", "ANDROID_ROOT": "/system"}
cmd = os.path.join(dev, "system/bin/cmd")
t0 = time.monotonic()
for n in names:
    subprocess.run([cmd, "package", "compile", "-m", "speed", n], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
fake = time.monotonic() - t0
feature = os.path.join(dev, "data/adb/tidyd/feature.log")
client_env = dict(os.environ, TIDYD_ROOT=dev, TIDYD_SOCKET=sock.lstrip("@"))
t0 = time.monotonic()
out = subprocess.run([tidyd, "client"], input=b"RUN dex2\n", env=client_env, cwd=dev, capture_output=True).stdout
if out != b"QUEUED\n":
    sys.exit("compile: RUN dex2 answered %r" % out)
def text():
    try:
        return open(feature, encoding="utf-8", errors="replace").read()
    except FileNotFoundError:
        return ""
while "模式编译完成" not in text():
    if time.monotonic() - t0 > 600:
        sys.exit("compile: the run did not end within 600 s")
    time.sleep(0.005)
run = time.monotonic() - t0
summary = [l for l in text().splitlines() if "模式编译完成" in l][-1].strip()
per = (run - fake) / len(names) * 1000
print("compile: %d packages of 0 ms compiles: the fake compiler alone %.2f s, the dex2 run %.2f s; "
      "overhead %.1f ms per package (goal: at most 15 ms)" % (len(names), fake, run, per))
print("compile: " + summary.split("] ", 1)[-1])
PY
