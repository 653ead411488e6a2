# Memory management on the real kernel: three test apps in a cgroup v2 subtree of the demo's own,
# frozen in the background, one thawed by a foreground switch and warmed up, then kill mode ends a
# secondary process. Needs root and a cgroup2 mount; everything is removed at the end.
say "memory management: freeze, foreground thaw, warm-up, kill mode"
mem_cg=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
if [ "$(id -u)" -ne 0 ] || [ -z "$mem_cg" ]; then
  echo "  (skipped: needs root and a cgroup2 mount)"
else
  mem_root=$mem_cg/tidyd-demo-$$
  mem_pids=()
  mem_cleanup() {
    for p in "${mem_pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    for g in $(find "$mem_root" -depth -type d 2>/dev/null); do
      echo 0 >"$g/cgroup.freeze" 2>/dev/null || true
      for p in $(cat "$g/cgroup.procs" 2>/dev/null); do echo "$p" >"$mem_cg/cgroup.procs" 2>/dev/null || true; done
      rmdir "$g" 2>/dev/null || true
    done
  }
  trap 'mem_cleanup; cleanup' EXIT
  mkdir -p "$mem_root/apps" "$dev/sys/fs"
  rmdir "$dev/sys/fs/cgroup" 2>/dev/null || true
  ln -sfn "$mem_root" "$dev/sys/fs/cgroup"
  # An app process: NAME under UID at OOM, in apps/uid_UID/pid_PID, as Android places them.
  mem_app() {
    setpriv --reuid="$2" --regid="$2" --clear-groups bash -c "exec -a $1 sleep 100000" &
    local pid=$!
    disown "$pid"
    mem_pids+=("$pid")
    echo "$3" >"/proc/$pid/oom_score_adj"
    mkdir -p "$mem_root/apps/uid_$2/pid_$pid"
    echo "$pid" >"$mem_root/apps/uid_$2/pid_$pid/cgroup.procs"
    eval "$4=$pid"
  }
  mem_state() {  # one line per app: name, pid, the state of its group
    local name pid g
    for pair in "com.demo.mail:$mail" "com.demo.game:$game" "com.demo.news:$news"; do
      name=${pair%%:*} pid=${pair##*:}
      g=$mem_cg$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
      printf '  %-14s pid %-7s %s (%s)\n' "$name" "$pid" "$(grep frozen "$g/cgroup.events")" "${g#$mem_cg/}"
    done
  }
  mem_app com.demo.mail 10301 900 mail
  mem_app com.demo.game 10302 905 game
  mem_app com.demo.news 10303 910 news
  : >"$dev/dev/cpuset/top-app/cgroup.procs"
  show "SECTION_SET suppress 压制方式 冻结"
  show "SECTION_SET suppress 开关 1"
  for _ in $(seq 100); do grep -q "frozen 1" "$mem_root/tidyd_freezer/cgroup.events" 2>/dev/null && break; sleep 0.05; done
  sleep 0.2
  mem_state
  say "warm-up on, then com.demo.mail comes to the foreground"
  show "SECTION_SET optimize 开关 1"
  sleep 0.3
  echo 0 >"/proc/$mail/oom_score_adj"
  echo "$mail" >"$dev/dev/cpuset/top-app/cgroup.procs"
  wait_for "极速唤醒 " "$dev/data/adb/tidyd/feature.log" || true
  for _ in $(seq 100); do grep -q "^0::.*/apps/" "/proc/$mail/cgroup" && break; sleep 0.05; done
  mem_state
  grep -a "进程冻结\|极速唤醒" "$dev/data/adb/tidyd/feature.log" | sed 's/^/  feature.log: /' || true
  say "kill mode with a used-memory threshold of 1 %: a secondary process goes"
  mem_app com.demo.game:push 10302 950 push
  show "SECTION_SET suppress 运存阈值 1"
  sleep 1.1  # a suppression cycle runs at most once a second
  show "SECTION_SET suppress 压制方式 杀死"
  wait_for "进程压制" "$dev/data/adb/tidyd/feature.log" || true
  sleep 0.2
  kill -0 "$push" 2>/dev/null && echo "  com.demo.game:push still runs" || echo "  com.demo.game:push is gone"
  mem_state
  grep -a "进程压制" "$dev/data/adb/tidyd/feature.log" | sed 's/^/  feature.log: /' || true
  grep -a "^process=\|^warmup_" "$dev/data/adb/tidyd/stats" | sed 's/^/  stats: /' || true
  grep -a '^description=' "$dev/data/adb/modules/tidyd/module.prop" | sed 's/^/  module.prop: /' || true
  show "SECTION_SET suppress 开关 0"
  show "SECTION_SET optimize 开关 0"
  sleep 0.3
  mem_cleanup
  trap cleanup EXIT
fi
