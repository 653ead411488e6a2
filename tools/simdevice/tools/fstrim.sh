# fstrim [-v] MOUNTPOINT
tool_main() {
  local target=${!#} verbose=
  [[ " $* " == *" -v "* ]] && verbose=1
  [[ -n $verbose ]] && echo "$target: 0 B (0 bytes) trimmed"
  return 0
}
