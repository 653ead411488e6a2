# logcat: clearing the buffers; fixtures/logcat_no_all plays builds that refuse "-b all".
tool_main() {
  local all= clear= dump= prev=
  local a
  for a in "$@"; do
    [[ $prev == -b && $a == all ]] && all=1
    [[ $a == -c ]] && clear=1
    [[ $a == -d ]] && dump=1
    prev=$a
  done
  if [[ -n $all && -e $FIX/logcat_no_all ]]; then
    echo "logcat: unknown buffer 'all'" >&2
    return 1
  fi
  [[ -n $clear ]] && return 0
  # A dump (or a stream, which must not hang a test) prints the fixture log, if any.
  [[ -r $FIX/logcat ]] && cat "$FIX/logcat"
  return 0
}
