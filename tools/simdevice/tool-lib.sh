# Shared part of every fake device tool. The generator writes SIMDEV_ROOT (the device's host
# directory), SIMDEV_TOOL (the tool's name) and the companion constants above this text.

# Host tools only: the caller may have given us the device's own search path.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# Byte semantics for the argument filters and the journal escaping.
export LC_ALL=C
FIX=$SIMDEV_ROOT/fixtures

# One journal field: backslash, tab, line feed and carriage return escaped, so that a line is the
# tool name and its arguments joined by tabs.
journal_escape() {
  local a=${1//\\/\\\\}
  a=${a//$'\t'/\\t}
  a=${a//$'\n'/\\n}
  REPLY=${a//$'\r'/\\r}
}

journal() {
  local line=$SIMDEV_TOOL a
  for a in "$@"; do
    journal_escape "$a"
    line+=$'\t'$REPLY
  done
  # Several tools may run at once (notifications go out from parallel threads).
  { flock 9; printf '%s\n' "$line" >&9; } 9>>"$SIMDEV_ROOT/journal"
}

# Device path -> host path, for the few file arguments the tools write to.
host_path() {
  case $1 in
    /dev/null|/dev/stdout|/dev/stderr) REPLY=$1 ;;
    /*) REPLY=$SIMDEV_ROOT$1 ;;
    *) REPLY=$1 ;;
  esac
}

# Fixture names for this call: the tool, then up to two leading sub-command words, each also
# with "@" and the last argument ("/" written as "_").
fixture_names() {
  local w=$SIMDEV_TOOL last= a n=0
  FIXTURE_NAMES=("$w")
  for a in "$@"; do
    [[ $a == -* || $n -ge 2 ]] && break
    w+=-$a
    FIXTURE_NAMES+=("$w")
    n=$((n + 1))
  done
  (($# > 0)) && last=${!#}
  if [[ -n $last ]]; then
    local k=${#FIXTURE_NAMES[@]} i
    for ((i = 0; i < k; i++)); do FIXTURE_NAMES+=("${FIXTURE_NAMES[i]}@${last//\//_}"); done
  fi
}

# First file of fixtures/KIND/ that names this call; its path in REPLY.
fixture_match() {
  local n
  for n in "${FIXTURE_NAMES[@]}"; do
    [[ -e $FIX/$1/$n ]] && { REPLY=$FIX/$1/$n; return 0; }
  done
  return 1
}

# An integer read from a fixture file, or the default.
fixture_number() {
  local v
  v=$(head -c 64 "$1" 2>/dev/null | tr -d ' \n\r\t')
  [[ $v =~ ^[0-9]+(\.[0-9]+)?$ ]] && REPLY=$v || REPLY=$2
}

# Tools may define on_fail to print what the real tool prints when it fails.
on_fail() { printf '%s: failure requested by fixtures/fail/%s\n' "$SIMDEV_TOOL" "${1##*/}" >&2; }

simdev_run() {
  journal "$@"
  fixture_names "$@"
  if fixture_match delay; then
    fixture_number "$REPLY" 0
    sleep "$REPLY"
  fi
  if fixture_match fail; then
    local f=$REPLY
    fixture_number "$f" 1
    local status=$REPLY
    on_fail "$f" "$@"
    exit "${status%%.*}"
  fi
  tool_main "$@"
}
