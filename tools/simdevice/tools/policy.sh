# The root managers' live policy tools: ksud and apd "sepolicy patch|--live RULE...",
# magiskpolicy "--live RULE...". Accepted rules go to DIR/sepolicy.log, one a line.
tool_main() {
  if [[ $SIMDEV_TOOL == magiskpolicy ]]; then
    [[ $1 == --live ]] || { echo "usage: magiskpolicy --live RULE..." >&2; return 1; }
    shift
  else
    [[ $1 == sepolicy && ( $2 == patch || $2 == --live ) ]] ||
      { echo "usage: $SIMDEV_TOOL sepolicy patch RULE" >&2; return 1; }
    shift 2
  fi
  (($# > 0)) || { echo "$SIMDEV_TOOL: no policy statement" >&2; return 1; }
  local r
  for r in "$@"; do
    [[ -n $r ]] || { echo "$SIMDEV_TOOL: empty policy statement" >&2; return 1; }
  done
  { flock 9; printf '%s\n' "$@" >&9; } 9>>"$SIMDEV_ROOT/sepolicy.log"
}
