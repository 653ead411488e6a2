# mount, umount. "mount" alone prints fixtures/mounts. "mount -o remount,OPTS POINT" edits the
# last line of POINT in fixtures/mountinfo as the kernel would: the per-mount flags become
# exactly those given (a remount clears the others), the file system's options given replace
# their old form (key=value, X and noX), the rest stay.

# Per-mount flags; the access-time word defaults to relatime.
MOUNT_FLAGS=" ro rw nosuid nodev noexec noatime nodiratime relatime strictatime "

remount_flags() {
  local given=$1 o rw=rw atime=relatime extra=
  for o in ${given//,/ }; do
    case $o in
      ro|rw) rw=$o ;;
      noatime|relatime|strictatime) atime=$o ;;
      nosuid|nodev|noexec|nodiratime) extra+=,$o ;;
    esac
  done
  REPLY=$rw$extra,$atime
}

# The file system's options after a remount with `given`.
remount_super() {
  local old=$1 given=$2 o k out=() kept
  IFS=, read -ra out <<<"$old"
  for o in ${given//,/ }; do
    [[ $o == remount || $o == defaults || $MOUNT_FLAGS == *" $o "* ]] && continue
    k=${o%%=*}
    kept=()
    local e placed=
    for e in "${out[@]}"; do
      if [[ ${e%%=*} == "$k" || $e == "no$k" || "no${e}" == "$k" ]]; then
        [[ -z $placed ]] && kept+=("$o") && placed=1
      else
        kept+=("$e")
      fi
    done
    [[ -z $placed ]] && kept+=("$o")
    out=("${kept[@]}")
  done
  local IFS=,
  REPLY="${out[*]}"
}

mount_remount() {
  local -
  set -f
  local opts=$1 point=$2 table=$FIX/mountinfo
  [[ -w $table ]] || return 0
  local line n=0 last=0 lines=()
  while IFS= read -r line; do
    lines+=("$line")
    n=$((n + 1))
    local f=($line)
    [[ ${f[4]} == "$point" ]] && last=$n
  done <"$table"
  ((last > 0)) || { echo "mount: '$point' not mounted" >&2; return 32; }
  local f=(${lines[last - 1]}) i dash
  for ((i = 6; i < ${#f[@]}; i++)); do [[ ${f[i]} == - ]] && { dash=$i; break; }; done
  [[ -n $dash ]] || return 0
  remount_flags "$opts"
  f[5]=$REPLY
  remount_super "${f[dash + 3]}" "$opts"
  f[dash + 3]=$REPLY
  lines[last - 1]="${f[*]}"
  printf '%s\n' "${lines[@]}" >"$table.new" && mv -f "$table.new" "$table"
}

tool_main() {
  if [[ $SIMDEV_TOOL == mount ]]; then
    [[ $# -eq 0 && -r $FIX/mounts ]] && cat "$FIX/mounts"
    if [[ $# -eq 3 && $1 == -o && $2 == remount* ]]; then
      { flock 8; mount_remount "$2" "$3"; } 8>>"$FIX/.mountinfo.lock"
      return
    fi
  fi
  return 0
}
