# App compilation: RUN dex2 over five user apps, each taking a second in the fake compiler, with the
# live notification's lines as the fake activity manager receives them; then a run ended by STOP.
say "app compilation: RUN dex2 on five apps, the progress notification as it arrives"
cmp_conf=$'编译模式=speed\n编译应用=app\n加速编译=开启\n'
printf 'UPLOAD compile.conf %s\n%s' "$(printf '%s' "$cmp_conf" | wc -c)" "$cmp_conf" | client | sed 's/^/< /'
cp "$dev/fixtures/packages" "$dev/fixtures/packages.demo"
grep -v '^com.netease.cloudmusic ' "$dev/fixtures/packages.demo" >"$dev/fixtures/packages"  # five user apps
printf '* 1.2 ok\n' >"$dev/fixtures/compile"
cmp_props=$dev/dev/__properties__/tidyd
echo 2 >"$cmp_props/dalvik.vm.dex2oat-threads"
# The PROGRESS broadcasts' title and message, printed as the fake activity manager journals them.
cmp_watch() {
  python3 -u - "$dev/journal" "$(wc -c <"$dev/journal")" "$dev/.compile-demo-done" <<'PY'
import os, sys, time
path, pos, done = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(path, encoding="utf-8", errors="replace") as f:
    f.seek(pos)
    while True:
        line = f.readline()
        if not line:
            if os.path.exists(done): break
            time.sleep(0.05)
            continue
        x = line.rstrip("\n").split("\t")
        if x[:2] != ["am", "broadcast"] or "io.tidyd.companion.PROGRESS" not in x: continue
        ex = {x[i + 1]: x[i + 2] for i in range(len(x) - 2) if x[i] == "--es"}
        print("  progress: %s | %s" % (ex.get("title", ""), ex.get("message", "")))
PY
}
cmp_compilers() {  # this device's compiler processes (named dex2oat, started from its fake tools)
  local d
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = dex2oat ] && grep -qa "$dev" "$d/cmdline" 2>/dev/null && echo "${d#/proc/}"
  done
  return 0
}
rm -f "$dev/.compile-demo-done"
cmp_watch &
cmp_watcher=$!
show "RUN dex2"
for _ in $(seq 300); do grep -aq '模式编译完成' "$dev/data/adb/tidyd/feature.log" 2>/dev/null && break; sleep 0.05; done
sleep 0.5
touch "$dev/.compile-demo-done"
wait "$cmp_watcher" 2>/dev/null || true
grep -a '应用编译【' "$dev/data/adb/tidyd/feature.log" | tail -1 | sed 's/^/  feature.log: /'
journal "compile	-m" | tail -5
echo "  compiler threads property: 2 before, $(cat "$cmp_props/dalvik.vm.dex2oat-threads") after (raised while compiling)"

say "a compile stopped with STOP: the compiler is killed with its group, the run says so"
printf '* 60 ok\n' >"$dev/fixtures/compile"
show "RUN dex2"
for _ in $(seq 200); do [ -n "$(cmp_compilers)" ] && break; sleep 0.05; done
echo "  compiling in pid $(cmp_compilers | head -1); daemon's oom_score_adj $(cat /proc/$daemon_pid/oom_score_adj)" \
  "(-1000 where the kernel lets it lower its score); threads property $(cat "$cmp_props/dalvik.vm.dex2oat-threads")"
show "STOP"
for _ in $(seq 200); do grep -aq '模式编译已取消' "$dev/data/adb/tidyd/log.md" "$dev/data/adb/tidyd/crash.md" 2>/dev/null && break; sleep 0.05; done
grep -ah '模式编译已取消' "$dev/data/adb/tidyd/log.md" "$dev/data/adb/tidyd/crash.md" | sed 's/^/  log: /'
echo "  compilers left: $(cmp_compilers | wc -l); daemon's oom_score_adj $(cat /proc/$daemon_pid/oom_score_adj);" \
  "threads property $(cat "$cmp_props/dalvik.vm.dex2oat-threads")"
mv "$dev/fixtures/packages.demo" "$dev/fixtures/packages"
rm -f "$dev/fixtures/compile" "$dev/.compile-demo-done"
