# The root managers' live policy tools, in the argument forms the real ones take: ksud
# "sepolicy patch STRING" and apd "sepolicy patch|--live STRING" (one string, statements
# separated by ";" or line feeds), magiskpolicy "--live STATEMENT...". Like the real tools they
# exit 0 even when a statement is bad and only say so: a statement that is no policy statement,
# or names a type listed in fixtures/sepolicy_unknown (one a line), is refused with a message.
# Accepted statements go to DIR/sepolicy.log, one a line.

POLICY_WORDS=" allow deny auditallow dontaudit allowxperm auditallowxperm dontauditxperm typeattribute type attribute permissive enforce typetrans typechange typemember genfscon "

policy_statement() {
  local st=$1 w words
  read -ra words <<<"$st"
  ((${#words[@]} > 0)) || return 0
  if [[ $POLICY_WORDS != *" ${words[0]} "* || ${#words[@]} -lt 2 ]]; then
    echo "Syntax error in \"$st\"" >&2
    return 0
  fi
  if [[ -r $FIX/sepolicy_unknown ]]; then
    for w in "${words[@]}"; do
      if grep -qxF -- "$w" "$FIX/sepolicy_unknown"; then
        echo "Unknown type: $w in \"$st\"" >&2
        return 0
      fi
    done
  fi
  { flock 9; printf '%s\n' "$st" >&9; } 9>>"$SIMDEV_ROOT/sepolicy.log"
}

# Every statement of one argument (";" and line feeds separate them).
policy_string() {
  local part
  while IFS= read -r -d ';' part || [[ -n $part ]]; do
    part=${part#"${part%%[![:space:]]*}"}
    part=${part%"${part##*[![:space:]]}"}
    [[ -n $part ]] && policy_statement "$part"
  done <<<"${1//$'\n'/;}"
}

tool_main() {
  # The managers' module installer (tools/module.sh) shares their program.
  if [[ $1 == module || $1 == --install-module ]] && declare -F module_main >/dev/null; then
    module_main "$@"
    return
  fi
  if [[ $SIMDEV_TOOL == magiskpolicy ]]; then
    [[ $1 == --live ]] || { echo "usage: magiskpolicy --live [POLICY_STATEMENT...]" >&2; return 1; }
    shift
  else
    [[ $1 == sepolicy && ( $2 == patch || ( $SIMDEV_TOOL == apd && $2 == --live ) ) ]] ||
      { echo "usage: $SIMDEV_TOOL sepolicy patch <SEPOLICY>" >&2; return 1; }
    shift 2
    (($# == 1)) || { echo "error: unexpected argument '${2-}' found" >&2; return 2; }
  fi
  local a
  for a in "$@"; do policy_string "$a"; done
  return 0
}
